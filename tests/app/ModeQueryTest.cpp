// The operating-mode query's verdict when a reply comes after the request stopped
// waiting for it: no reply data was taken, so the module has not said that it allows an
// update.
#include "LinkInspector.h"
#include "ProgrammingRun.h"
#include "TestApplication.h"
#include "uAdapter.h"
#include "uEventLog.h"

#include <gtest/gtest.h>

namespace {

// An adapter whose frames go nowhere: no reply ever comes in a wait. The only fake
// here, as the moment to show (a hand-over after the last wait ran out and before the
// query reads the outcome) cannot be hit on a real line except by chance.
class TSilentAdapter : public TAdapter {
public:
    bool Open() override {
        Inside(*this).Found = true;
        return true;
    }
    void SendFrame(uint8_t, uint8_t, const uint8_t*) override {}
};

TEST(ModeQuery, AReplyHandedOverAfterTheLastWaitRanOutCountsAsNoReply) {
    EnsureTestApplication(); // the window tests share it

    TSilentAdapter Adapter;
    // The module's answer, "update allowed", handed over the moment the request reports
    // that nobody answered: after its last wait, before it returns. The receive thread
    // hands over under the same lock from any moment, this one included.
    TLanMsg Reply;
    Reply.SrcAddr = ModuleNode;
    Reply.DstAddr = PcNode;
    Reply.Command = CmdModeQuery;
    Reply.IsReply = true;
    Reply.DataLen = 1;
    Reply.Data[0] = 0;
    bool HandedOver = false;
    Inside(Adapter).EventLog->SetOnAdd([&](TLogger*) {
        if (!HandedOver)
            HandedOver = Inside(Adapter).HandOver(Reply);
    });

    EXPECT_EQ(QueryOperatingMode(Adapter), TModeQueryResult::NoReply);
    EXPECT_TRUE(HandedOver);
    EXPECT_FALSE(Inside(Adapter).AwaitingReply.load()); // the late reply did clear it
}

} // namespace
