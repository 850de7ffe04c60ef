#pragma once
// Common ground of the proofs under faults: the real programming run and the real
// adapter link against the in-process device twin (see RunHost.h), with GoogleTest.
#include "RunHost.h"
#include "uAdapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace proof {

// Where the module's memory first differs from the image, and what the twin did to the
// requests for that block and to the few before each of them (whose late or repeated
// replies could have been taken for its answer).
inline std::string MemoryStory(const sim::DeviceTwin& Twin, std::mutex& LogLock,
                               const std::vector<std::string>& Log) {
    const std::vector<uint8_t> Memory = Twin.Memory();
    int First = 0;
    while (First < SendLength && Memory[First] == FirmwareImage[First])
        ++First;
    if (First == SendLength)
        return "memory holds the image";
    const int Block = First / 8 * 8;
    std::string Story = "block " + std::to_string(Block) + " differs; requests for it:";
    const std::vector<uint16_t> Addresses = Twin.RequestAddresses();
    std::vector<size_t> Numbers;
    for (size_t i = 0; i < Addresses.size(); ++i)
        if (Addresses[i] == Block) {
            Numbers.push_back(i + 1);
            Story += " #" + std::to_string(i + 1);
        }
    constexpr size_t Before = 6;
    std::lock_guard Guard(LogLock);
    for (const std::string& Line : Log) {
        size_t N = 0;
        if (std::sscanf(Line.c_str(), "request %zu", &N) != 1)
            continue;
        for (const size_t M : Numbers)
            if (N <= M && N + Before >= M) {
                Story += "; " + Line;
                break;
            }
    }
    return Story;
}

} // namespace proof

// The attempts that no reply settled: only a reply in an attempt's own wait, while no
// other attempt is owed one, settles it; any other (none, a late one, one that may be
// another attempt's) leaves it owed until its horizon is over. Only such an attempt can
// hold the next block back, and the waits it causes are over before the next attempts
// go, so the link may hold blocks back at most this often. Faults leave attempts
// unsettled, and so may a machine too loaded to hand a reply over within its wait: a
// count of what happened, not of what was injected.
inline int64_t UnsettledAttempts(const TLinkCounters& Link) {
    return Link.Attempts - Link.OwnReplies;
}
