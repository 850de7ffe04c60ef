/*
 * Checks the order, thread and lifetime rules for messages posted to a TMessageWindow whose
 * procedure is a recording lambda. Each test builds an App first, queues messages with Post, then
 * calls processEvents to have them handed over. Variables the lambdas capture by reference are
 * declared before the window, so they outlive it.
 */
#include "MessageWindow.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct App {
    int argc = 1;
    char name[8] = "test";
    char* argv[1] = {name};
    // QCoreApplication refers to argc and argv for its whole life, so they are members declared
    // above it: built first, destroyed last.
    QCoreApplication app{argc, argv};
};

TEST(MessageWindow, PostsFromAnotherThreadArriveOnTheMainThreadInOrder) {
    App app;
    std::vector<uintptr_t> seen;
    bool onMainThread = true;
    const auto mainId = std::this_thread::get_id();
    TMessageWindow window([&](TMessage& m) {
        onMainThread = onMainThread && std::this_thread::get_id() == mainId;
        if (m.Msg == WM_USER + 100)
            seen.push_back(m.WParam);
    });
    std::thread poster([&] {
        for (uintptr_t i = 0; i < 1000; ++i)
            window.Post(WM_USER + 100, i, 0);
    });
    poster.join();
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 1000u);
    for (uintptr_t i = 0; i < 1000; ++i)
        ASSERT_EQ(seen[i], i);
    EXPECT_TRUE(onMainThread);
}

// A procedure may handle events itself (a modal dialog does), and messages posted
// meanwhile are handed over inside it: the order must still be the posting order.
TEST(MessageWindow, AProcedureThatHandlesEventsItselfStillSeesPostingOrder) {
    App app;
    std::vector<uintptr_t> seen;
    TMessageWindow* self = nullptr;
    TMessageWindow window([&](TMessage& m) {
        seen.push_back(m.WParam);
        if (m.WParam == 2) {
            // 3 and 4 are already queued while 2 is being handled, so 100 goes behind them and the
            // nested processEvents must not hand it over first.
            self->Post(WM_USER + 100, 100, 0);
            QCoreApplication::processEvents();
        }
    });
    self = &window;
    for (uintptr_t i = 0; i < 5; ++i)
        window.Post(WM_USER + 100, i, 0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<uintptr_t>{0, 1, 2, 3, 4, 100}));
}

TEST(MessageWindow, MessagesStillQueuedAreDroppedWithTheWindow) {
    App app;
    int handled = 0;
    {
        TMessageWindow window([&](TMessage&) { ++handled; });
        window.Post(WM_USER + 100, 1, 0);
        window.Post(WM_USER + 100, 1, 0);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, 0);
}

} // namespace
