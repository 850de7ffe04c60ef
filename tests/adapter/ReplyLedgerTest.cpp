// The account of owed replies on its own, on made-up time points: whom each reply is
// counted to, how long each attempt is owed its reply, and when nothing is owed any more.
#include "uReplyLedger.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using TTime = TReplyLedger::TTime;
using TAccount = TReplyLedger::TAccount;

constexpr int TimeoutMs = 100; // the run's wait for a reply
const TTime T0{};

TTime At(int Ms) {
    return T0 + std::chrono::milliseconds(Ms);
}

// An attempt sent at SentMs whose wait began at once.
void Send(TReplyLedger& Ledger, int SentMs) {
    ASSERT_TRUE(Ledger.Sent(At(SentMs)));
    Ledger.WaitEndsAt(At(SentMs + TimeoutMs));
}

int Ms(std::optional<TTime> T) {
    return T ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*T - T0)
                                    .count())
             : -1;
}

TEST(ReplyLedger, AReplyInTheOnlyAttemptsWaitIsItsOwn) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    const TAccount A = Ledger.Account(At(20));
    EXPECT_EQ(A.Whose, TAccount::Newest);
    EXPECT_FALSE(A.Late);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(21))), -1) << "settled: nothing owed";
}

// Block X: attempt 1 at 0 ms, its wait runs out at 100 ms; attempt 2 at 100 ms. Attempt
// 1's reply comes at 250 ms and is taken in attempt 2's wait; attempt 2's own is still
// on its way, and the next block must not go out before it is in or its horizon is over:
// 100 + 100 + 400 ms, not 100 + 400 ms as when the horizon was counted from attempt 1.
TEST(ReplyLedger, EachAttemptIsOwedItsReplyUntilItsOwnWaitsEndPlusTheHorizon) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    Send(Ledger, 100);
    const TAccount First = Ledger.Account(At(250));
    EXPECT_EQ(First.Whose, TAccount::Older) << "attempt 1's, while attempt 2 is owed";
    EXPECT_TRUE(First.Late);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(260))), 200 + TReplyLedger::HorizonMs);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(599))), 600) << "410 ms after attempt 2 went out";
    const TAccount Second = Ledger.Account(At(510));
    EXPECT_EQ(Second.Whose, TAccount::Newest);
    EXPECT_TRUE(Second.Late);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(511))), -1);
}

TEST(ReplyLedger, AReplyAfterEveryHorizonIsNobodys) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(500))), 500);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(501))), -1);
    EXPECT_EQ(Ledger.Account(At(501)).Whose, TAccount::NoOne);
}

// A refusal settles its attempt and the resend goes at once: every attempt keeps a cover
// of its own, however many refusals come in a row.
TEST(ReplyLedger, RefusalsInARowEachSettleOneAttemptAndNarrowNoCover) {
    TReplyLedger Ledger;
    Send(Ledger, 0);  // its wait runs out: owed until 500
    Send(Ledger, 100); // refused at once
    EXPECT_EQ(Ledger.Account(At(101)).Whose, TAccount::Older); // counted to attempt 1
    Send(Ledger, 104); // refused at once
    EXPECT_EQ(Ledger.Account(At(105)).Whose, TAccount::Older); // to attempt 2
    Send(Ledger, 108);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(110))), 608) << "attempts 3 and 4 still owed";
    EXPECT_EQ(Ledger.Account(At(150)).Whose, TAccount::Older);
    EXPECT_EQ(Ledger.Account(At(520)).Whose, TAccount::Newest);
    EXPECT_EQ(Ms(Ledger.OwedUntil(At(521))), -1);
}

TEST(ReplyLedger, AnAttemptIsOwedWithoutEndUntilItsWaitBegins) {
    TReplyLedger Ledger;
    ASSERT_TRUE(Ledger.Sent(At(0))); // the adapter has not acknowledged it yet
    EXPECT_EQ(Ledger.OwedUntil(At(10000)), TTime::max());
    const TAccount A = Ledger.Account(At(10000));
    EXPECT_EQ(A.Whose, TAccount::Newest);
    EXPECT_FALSE(A.Late) << "its wait has not ended";
}

TEST(ReplyLedger, AFullLedgerTakesNoMoreUntilAnAttemptIsSettledOrOver) {
    TReplyLedger Ledger;
    for (size_t i = 0; i < TReplyLedger::Capacity; ++i)
        Send(Ledger, static_cast<int>(i));
    EXPECT_TRUE(Ledger.Full(At(50)));
    EXPECT_FALSE(Ledger.Sent(At(50)));
    EXPECT_EQ(Ledger.Account(At(60)).Whose, TAccount::Older);
    EXPECT_FALSE(Ledger.Full(At(60)));
    EXPECT_FALSE(Ledger.Full(At(1000))) << "every horizon is over";
}

} // namespace
