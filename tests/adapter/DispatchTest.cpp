// The main-thread dispatch of received messages, driven the whole way: bytes on the
// wire, the receive thread, the ring, the posted window message, Qt's event loop.
#include "AdapterFixture.h"

#include <chrono>

namespace {

struct Incoming {
    TLanMsg Msg;
    bool PreviewHandles = false;
};

// WantsReply comes before IsReply. In(5, 1, 1, {}, true) is command 1 from node 5 to node 1,
// without data, asking for a reply.
Incoming In(uint8_t Src, uint8_t Dst, uint8_t Cmd, Bytes Data = {}, bool WantsReply = false,
            bool IsReply = false) {
    return {MakeMsg(Src, Dst, Cmd, std::move(Data), WantsReply, IsReply)};
}

// Takes a copy and marks it, so a row can wrap In(...) in place; the test's preview handler then
// sets its Handled flag for that message.
Incoming Handled(Incoming I) {
    I.PreviewHandles = true;
    return I;
}

// The automatic answer to node Node.
Bytes AnswerTo(uint8_t Node) {
    return MessageBytes(MakeMsg(1, Node, 1, {}, false, true));
}

} // namespace

// One table row: messages sent in a single write and what must come of them. Indices absent from
// Delivered are expected to be held back: {1, 3, 4, 5} out of seven messages means that 0, 2 and 6
// do not arrive.
struct DispatchRow {
    const char* Name;
    std::vector<Incoming> Messages;
    std::vector<size_t> Delivered; // indices that reach OnMessage
    std::vector<uint8_t> Answered; // nodes answered automatically, in order
};

// GoogleTest finds this by argument-dependent lookup and then shows the row's name in place of its
// raw bytes.
void PrintTo(const DispatchRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

// Each row gets a fresh adapter and peer, and SetUp puts LastCmd7Byte back to 0, so the outcome of
// a command 7 row does not depend on the rows run before it.
class DispatchTest : public AdapterFixture, public ::testing::WithParamInterface<DispatchRow> {};

TEST_P(DispatchTest, WhatReachesThePreviewTheLogAndTheWire) {
    const DispatchRow& Row = GetParam();
    OpenAdapter();
    std::vector<TLanMsg> Previewed, Delivered;
    Adapter->SetOnPreview([&](TAdapter* Sender, TLanMsg& Msg, bool& Handled) {
        EXPECT_EQ(Sender, Adapter.get());
        EXPECT_FALSE(Handled);
        const size_t i = Previewed.size();
        Previewed.push_back(Msg);
        // Messages are matched to the row by order of arrival. The bounds check keeps a surplus
        // message from reading past the row; the count compared below then reports it.
        Handled = i < Row.Messages.size() && Row.Messages[i].PreviewHandles;
    });
    Adapter->SetOnMessage([&](TLanMsg& Msg) { Delivered.push_back(Msg); });

    Bytes Wire;
    for (const Incoming& I : Row.Messages) {
        const Bytes W = NetInWire(I.Msg);
        Wire.insert(Wire.end(), W.begin(), W.end());
    }
    Peer->Write(Wire);
    // The handlers run from Qt's event loop on this thread, so the wait has to pump events. The
    // answers are collected by the peer's own thread, and the next wait needs no pumping.
    ASSERT_TRUE(WaitUntil([&] { return Previewed.size() >= Row.Messages.size(); }, 5000, true));
    ASSERT_TRUE(Peer->WaitFrames(Row.Answered.size(), 3000));
    // The waits above end as soon as enough has come. Catching up with the receiver gives a
    // surplus preview or delivery time to show before the exact counts are compared.
    WaitReceiverCaughtUp();

    ASSERT_EQ(Previewed.size(), Row.Messages.size()) << "the preview sees every message";
    for (size_t i = 0; i < Previewed.size(); ++i)
        EXPECT_TRUE(SameMessage(Previewed[i], Row.Messages[i].Msg)) << "message " << i;
    ASSERT_EQ(Delivered.size(), Row.Delivered.size());
    for (size_t i = 0; i < Delivered.size(); ++i)
        EXPECT_TRUE(SameMessage(Delivered[i], Row.Messages[Row.Delivered[i]].Msg))
            << "delivery " << i;

    const std::vector<Bytes> Frames = Peer->Frames();
    ASSERT_EQ(Frames.size(), Row.Answered.size());
    for (size_t i = 0; i < Frames.size(); ++i) {
        const auto P = ParseWire(Frames[i]);
        ASSERT_TRUE(P);
        EXPECT_EQ(P->Type, FrameNetOut);
        EXPECT_EQ(P->Payload, AnswerTo(Row.Answered[i]));
    }
}

// In the command 7 row, the second message brings 5 and passes, the third repeats it and is
// dropped, and the fourth repeats it too but passes because it goes to node 1, not 0. In the fixed
// suppressions the first seven messages are dropped, and the last four differ from dropped ones in
// one field: command 4 from node 2 is dropped for node 1 but delivered for node 3. The row names
// become test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatchTest,
    ::testing::Values(
        DispatchRow{"Command1IsAnsweredAndDelivered", {In(5, 1, 1, {}, true)}, {0}, {5}},
        DispatchRow{"AnsweredWhenThePreviewHandlesIt", {Handled(In(5, 1, 1, {}, true))}, {}, {5}},
        DispatchRow{"AnsweredWhateverItsDestinationAndReplyFlag",
                    {In(6, 0, 1, {}, true, true), In(7, 9, 1, {0x33}, true)},
                    {0, 1},
                    {6, 7}},
        DispatchRow{"Command1WithoutAskingIsNotAnswered", {In(5, 1, 1)}, {0}, {}},
        DispatchRow{"Command7RepeatsAreHeldBack",
                    {In(4, 0, 7, {0}), In(4, 0, 7, {5}), In(4, 0, 7, {5}), In(4, 1, 7, {5}),
                     In(4, 0, 7, {6, 1}), In(4, 0, 7, {}), In(4, 0, 7, {0})},
                    // The first, with byte 0, repeats the value at program start; the one
                    // without data reads the first byte its fresh slot holds, 0.
                    {1, 3, 4, 5},
                    {}},
        DispatchRow{"MutedForBroadcastsOnly",
                    {In(4, 0, 6), In(4, 0, 8), In(4, 0, 127), In(4, 3, 6), In(4, 3, 8),
                     In(4, 3, 127), In(4, 0, 9)},
                    {3, 4, 5, 6},
                    {}},
        DispatchRow{"FixedSuppressions",
                    {In(24, 0, 65), In(24, 1, 65), In(2, 1, 4), In(25, 1, 0), In(25, 0, 3),
                     In(25, 5, 112), In(25, 1, 120), In(2, 3, 4), In(24, 1, 66), In(25, 1, 1),
                     In(3, 1, 4)},
                    {7, 8, 9, 10},
                    {}},
        DispatchRow{
            "PreviewHandledStopsDelivery",
            {Handled(In(4, 1, 20)), In(4, 1, 21), Handled(In(4, 0, 7, {3})), In(4, 0, 7, {3})},
            // The handled command 7 still counts as the last one seen.
            {1},
            {}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

using DispatchCases = AdapterFixture;

TEST_F(DispatchCases, OnlyAWindowMessageWithWParam1TakesAMessage) {
    OpenAdapter();
    int Previews = 0;
    Adapter->SetOnPreview([&](TAdapter*, TLanMsg&, bool&) { ++Previews; });

    Peer->Write(NetInWire(MakeMsg(4, 1, 20)));
    // Waits without pumping: the receive thread fills the ring while its window message stays
    // undelivered, so the procedure can be called by hand with the message still waiting.
    ASSERT_TRUE(WaitUntil([&] { return !Inside(*Adapter).RxRing->IsEmpty(); }, 3000));

    TMessage Other{WM_LANMSG, 2, 0, 0};
    Inside(*Adapter).WndProc(Other);
    // Only queued here; it is delivered once events are pumped below.
    Inside(*Adapter).MsgWindow->Post(WM_LANMSG, 0, 0);
    // Result starts at 77, so the 0 expected afterwards shows that the procedure has set it.
    TMessage Foreign{WM_LANMSG + 1, 1, 0, 77};
    Inside(*Adapter).WndProc(Foreign);
    EXPECT_EQ(Foreign.Result, 0) << "the default window procedure's value";
    EXPECT_EQ(Previews, 0);
    EXPECT_FALSE(Inside(*Adapter).RxRing->IsEmpty());

    // The receive thread's own post takes the message; one more finds the ring empty.
    WaitUntil([&] { return Previews >= 1; }, 3000, true);
    Inside(*Adapter).MsgWindow->Post(WM_LANMSG, 1, 0);
    // Delivers the extra post for certain before the count is read, so a preview made from an
    // empty ring would show as 2.
    DeliverEventsPostedSoFar();
    EXPECT_EQ(Previews, 1);
    EXPECT_TRUE(Inside(*Adapter).RxRing->IsEmpty());
}

TEST_F(DispatchCases, DeliveredMessagesGoToTheEventLogByDefault) {
    OpenAdapter();
    Peer->Write(NetInWire(MakeMsg(4, 1, 20, {0x12, 0x34})));
    // Entry 0 is the report made on opening, so the message is the second entry and the count must
    // reach 2.
    ASSERT_TRUE(WaitUntil([&] { return Inside(*Adapter).EventLog->Count() >= 2; }, 3000, true));
    const TLogData E = Inside(*Adapter).EventLog->Entry(1);
    EXPECT_TRUE(SameMessage(E, MakeMsg(4, 1, 20, {0x12, 0x34})));
    // An empty text is what tells a message entry from a status report; Reports relies on it to
    // leave messages out.
    EXPECT_EQ(E.Text.Length, 0);
}
