// The per-thread slot behind the driver layer's last open error: each thread sees its
// own value, and the system frees a thread's value as that thread ends.
#include "ThreadSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex FreedLock;
std::vector<int> Freed; // the values freed so far, under FreedLock

void __stdcall FreeInt(void* Value) {
    std::lock_guard<std::mutex> lock(FreedLock);
    Freed.push_back(*static_cast<int*>(Value));
    delete static_cast<int*>(Value); // NOLINT(cppcoreguidelines-owning-memory): the slot's
}

} // namespace

TEST(ThreadSlot, EachThreadSeesItsOwnValueAndItIsFreedAsTheThreadEnds) {
    TThreadSlot slot(&FreeInt);
    EXPECT_EQ(slot.Get(), nullptr);
    std::vector<std::thread> threads;
    std::vector<char> ownSeen(8); // not vector<bool>: each thread writes its own element
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&slot, &ownSeen, i] {
            const bool emptyAtFirst = slot.Get() == nullptr;
            auto value = std::make_unique<int>(i);
            slot.Set(value.get());
            int* const kept = value.release();
            std::this_thread::yield();
            ownSeen[static_cast<size_t>(i)] = emptyAtFirst && slot.Get() == kept;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(slot.Get(), nullptr) << "the main thread set nothing";
    for (char seen : ownSeen)
        EXPECT_TRUE(seen);
    std::lock_guard<std::mutex> lock(FreedLock);
    std::vector<int> freed = Freed;
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}
