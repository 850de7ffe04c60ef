// The account of owed replies on its own, on made-up time points: whose each reply can be,
// how long each attempt is owed its reply, and when nothing is owed any more.
#include "uReplyLedger.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using TTime = TReplyLedger::TTime;
using TAccount = TReplyLedger::TAccount;

constexpr int ReplyTimeoutMs = 100; // the run's wait for a reply
const TTime T0{};

TTime At(int Ms) {
    return T0 + std::chrono::milliseconds(Ms);
}

// An attempt sent at SentMs whose wait began at once.
void Send(TReplyLedger& Ledger, int SentMs) {
    ASSERT_TRUE(Ledger.Sent(At(SentMs)));
    Ledger.WaitEndsAt(At(SentMs + ReplyTimeoutMs));
}

// The end of the last horizon, in ms from T0; -1 when nothing is owed.
int OwedUntilMs(TReplyLedger& Ledger, int NowMs) {
    const std::optional<TTime> T = Ledger.OwedUntil(At(NowMs));
    return T ? static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(*T - T0).count())
             : -1;
}

TEST(ReplyLedger, AReplyInTheOnlyAttemptsOwnWaitIsItsOwnAndSettlesIt) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    const TAccount A = Ledger.Account(At(20));
    EXPECT_EQ(A.Whose, TAccount::Own);
    EXPECT_FALSE(A.Late);
    EXPECT_EQ(OwedUntilMs(Ledger, 21), -1) << "settled: nothing owed";
    EXPECT_EQ(Ledger.Account(At(22)).Whose, TAccount::NoOne) << "a second copy is nobody's";
}

// Block X: attempt 1 at 0 ms, its wait runs out at 100 ms; attempt 2 at 100 ms. Attempt
// 1's reply comes at 250 ms and ends attempt 2's wait; attempt 2's own is still on its
// way, and the next block must not go out before its horizon is over: 100 + 100 + 400 ms,
// not 100 + 400 ms as when the horizon was counted from attempt 1's wait.
TEST(ReplyLedger, EachAttemptIsOwedItsReplyUntilItsOwnWaitsEndPlusTheHorizon) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    Send(Ledger, 100);
    const TAccount First = Ledger.Account(At(250));
    EXPECT_EQ(First.Whose, TAccount::Any) << "attempt 1's or 2's";
    EXPECT_TRUE(First.Late);
    EXPECT_EQ(OwedUntilMs(Ledger, 260), 200 + TReplyLedger::HorizonMs);
    EXPECT_EQ(Ledger.Account(At(510)).Whose, TAccount::Any);
    EXPECT_EQ(OwedUntilMs(Ledger, 511), 600);
    EXPECT_EQ(OwedUntilMs(Ledger, 601), -1);
}

// Attempt 1's reply is late; attempt 2's comes twice, back to back. Had the copy settled
// attempt 1, nothing would be owed while attempt 1's own reply is still on its way, and it
// would be taken for the next block's answer.
TEST(ReplyLedger, ARepliedCopySettlesNoAttemptWhoseReplyMayStillCome) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    Send(Ledger, 100);
    EXPECT_EQ(Ledger.Account(At(101)).Whose, TAccount::Any);
    EXPECT_EQ(Ledger.Account(At(101)).Whose, TAccount::Any);
    EXPECT_EQ(OwedUntilMs(Ledger, 102), 600);
}

TEST(ReplyLedger, AReplyAfterItsAttemptsWaitSettlesNothingAndAfterEveryHorizonIsNobodys) {
    TReplyLedger Ledger;
    Send(Ledger, 0);
    const TAccount Late = Ledger.Account(At(300));
    EXPECT_EQ(Late.Whose, TAccount::Any);
    EXPECT_TRUE(Late.Late);
    EXPECT_EQ(OwedUntilMs(Ledger, 500), 500);
    EXPECT_EQ(OwedUntilMs(Ledger, 501), -1);
    EXPECT_EQ(Ledger.Account(At(501)).Whose, TAccount::NoOne);
}

// A refusal comes at once and the resend goes at once: every attempt keeps a cover of its
// own, however many refusals come in a row.
TEST(ReplyLedger, RefusalsInARowAfterAnUnansweredAttemptNarrowNoCover) {
    TReplyLedger Ledger;
    Send(Ledger, 0);   // its wait runs out: owed until 500
    Send(Ledger, 100); // refused at once
    EXPECT_EQ(Ledger.Account(At(101)).Whose, TAccount::Any);
    Send(Ledger, 104); // refused at once
    EXPECT_EQ(Ledger.Account(At(105)).Whose, TAccount::Any);
    Send(Ledger, 108);
    EXPECT_EQ(Ledger.Account(At(150)).Whose, TAccount::Any);
    EXPECT_EQ(OwedUntilMs(Ledger, 500), 608) << "the last resend's own horizon";
    EXPECT_EQ(OwedUntilMs(Ledger, 609), -1);
}

TEST(ReplyLedger, AnAttemptIsOwedWithoutEndUntilItsWaitBegins) {
    TReplyLedger Ledger;
    ASSERT_TRUE(Ledger.Sent(At(0))); // the adapter has not acknowledged it yet
    EXPECT_EQ(Ledger.OwedUntil(At(10000)), TTime::max());
    const TAccount A = Ledger.Account(At(10000));
    EXPECT_EQ(A.Whose, TAccount::Own) << "its wait is still to come";
    EXPECT_FALSE(A.Late);
}

TEST(ReplyLedger, AFullLedgerTakesNoMoreUntilAHorizonIsOver) {
    TReplyLedger Ledger;
    for (size_t i = 0; i < TReplyLedger::Capacity; ++i)
        Send(Ledger, static_cast<int>(i));
    EXPECT_TRUE(Ledger.Full(At(100)));
    EXPECT_FALSE(Ledger.Sent(At(100)));
    EXPECT_FALSE(Ledger.Full(At(501))) << "the first attempt's horizon is over";
    EXPECT_FALSE(Ledger.Full(At(1000)));
}

} // namespace
