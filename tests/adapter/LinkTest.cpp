// Opening, closing and destroying the adapter connection, and frames on the wire.
#include "AdapterFixture.h"
#include <future>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point Start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count();
}

size_t Missing(const std::set<int>& From, const std::set<int>& In) {
    std::vector<int> Diff;
    std::set_difference(From.begin(), From.end(), In.begin(), In.end(), std::back_inserter(Diff));
    return Diff.size();
}

} // namespace

using LinkTest = AdapterFixture;

TEST_F(LinkTest, OpenStartsThreadsConfiguresTheLineAndReportsFound) {
    const std::set<int> Before = ThreadIds();
    EXPECT_FALSE(Inside(*Adapter).Found) << "construction must not open the adapter";
    EXPECT_EQ(Inside(*Adapter).EventLog->Count(), 0);

    OpenAdapter();
    EXPECT_TRUE(Inside(*Adapter).DeviceOpen);
    ASSERT_NE(Inside(*Adapter).StatusThread, nullptr);
    ASSERT_NE(Inside(*Adapter).ReceiveThread, nullptr);
    const std::set<int> Open1 = ThreadIds();
    EXPECT_GE(Missing(Open1, Before), 2u) << "the status and the receive thread run";
    EXPECT_EQ(Peer->ProgramDescriptors(), 1);

    const termios Line = Peer->SlaveLine();
    EXPECT_EQ(cfgetospeed(&Line), B115200);
    EXPECT_EQ(Line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(Line.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(Line.c_cflag & PARENB, 0u);

    // The receive path is live: an acknowledgement on the wire reaches AckEvent.
    Peer->Write(AckWire());
    EXPECT_TRUE(WaitUntil([&] { return Inside(*Adapter).AckEvent->IsSet(); }, 3000));

    EXPECT_EQ(Reports(*Adapter), std::vector<TReport>{Status(10)});
    const double FirstStamp = Inside(*Adapter).EventLog->Entry(0).Stamp;

    // A second Open passes through the closed state: new threads, a new report that
    // the log merges into the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Adapter->Open());
    const std::set<int> Open2 = ThreadIds();
    EXPECT_EQ(Open2.size(), Open1.size());
    EXPECT_GE(Missing(Open1, Open2), 2u) << "the old threads have ended";
    EXPECT_GE(Missing(Open2, Open1), 2u) << "new threads have started";
    EXPECT_EQ(Peer->ProgramDescriptors(), 1);
    ASSERT_EQ(Inside(*Adapter).EventLog->Count(), 1);
    EXPECT_GT(Inside(*Adapter).EventLog->Entry(0).Stamp, FirstStamp) << "the report came again";
}

TEST_F(LinkTest, OpenWithoutAnAdapterFailsQuietly) {
    Peer.reset(); // nothing registered under the name
    const std::set<int> Before = ThreadIds();
    Adapter->SetDescription(AnsiFromUtf8(AdapterName));
    EXPECT_FALSE(Inside(*Adapter).Found);
    EXPECT_FALSE(Adapter->Open());
    EXPECT_FALSE(Inside(*Adapter).DeviceOpen);
    EXPECT_EQ(Inside(*Adapter).StatusThread, nullptr);
    EXPECT_EQ(Inside(*Adapter).ReceiveThread, nullptr);
    EXPECT_EQ(ThreadIds(), Before);
    EXPECT_EQ(Inside(*Adapter).EventLog->Count(), 0);
}

// A close can leave RxReady set (the receive thread stops before it resets it), and
// the next Open starts its receive thread before the line's time-outs are set: that
// thread's first read must still come back, or the next close waits for it for ever.
TEST_F(LinkTest, AReopenWithRxReadyLeftSetStillClosesOnAQuietLine) {
    OpenAdapter();
    for (int Round = 0; Round < 20; ++Round) {
        SCOPED_TRACE(Round);
        Adapter->Close();
        Inside(*Adapter).RxReady->Set();
        ASSERT_TRUE(Adapter->Open());
        SleepMs(5); // the line stays quiet
        auto Closed = std::async(std::launch::async, [this] { Adapter->Close(); });
        if (Closed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "Close hung on a receive thread stuck in its first read";
            std::_Exit(1); // the stuck threads cannot be taken down any other way
        }
        ASSERT_TRUE(Adapter->Open());
    }
}

TEST_F(LinkTest, SetDescriptionWhileOpenReopensByTheNewName) {
    OpenAdapter();
    TPtyPeer Second(Registry, "Second adapter");
    Adapter->SetDescription("Second adapter");
    EXPECT_TRUE(Inside(*Adapter).Found);
    EXPECT_EQ(Peer->ProgramDescriptors(), 0);
    EXPECT_EQ(Second.ProgramDescriptors(), 1);

    Adapter->Send(1, 2, 1, false, true);
    ASSERT_TRUE(Second.WaitFrames(1, 3000));
    EXPECT_EQ(Peer->Frames().size(), 0u);

    Adapter->SetDescription("No such adapter");
    EXPECT_FALSE(Inside(*Adapter).Found);
    EXPECT_EQ(Second.ProgramDescriptors(), 0);
    EXPECT_EQ(Inside(*Adapter).ReceiveThread, nullptr);
}

TEST_F(LinkTest, DestroyingAnOpenAdapterEndsItsThreadsAndDropsQueuedMessages) {
    const std::set<int> Before = ThreadIds();
    OpenAdapter();
    int Handlers = 0;
    Adapter->SetOnPreview([&](TAdapter*, TLanMsg&, bool&) { ++Handlers; });
    Adapter->SetOnMessage([&](TLanMsg&) { ++Handlers; });

    // A message waits in the ring with its window message still queued.
    Peer->Write(NetInWire(MakeMsg(3, 1, 20, {1, 2})));
    ASSERT_TRUE(WaitUntil([&] { return !Inside(*Adapter).RxRing->IsEmpty(); }, 3000));

    Adapter.reset();
    EXPECT_EQ(Peer->ProgramDescriptors(), 0) << "the device is closed";
    EXPECT_EQ(ThreadIds(), Before) << "no thread outlives the adapter";
    DeliverEventsPostedSoFar();
    EXPECT_EQ(Handlers, 0);
}

// ---------------------------------------------------------------------------
// Frames as they leave: payload reversed, escapes, checksum, carriage return.

struct WireRow {
    const char* Name;
    uint8_t Type;
    Bytes Payload;
    Bytes Wire;
};

void PrintTo(const WireRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class FrameWireTest : public AdapterFixture, public ::testing::WithParamInterface<WireRow> {};

TEST_P(FrameWireTest, SendFrameWritesExactlyTheseBytes) {
    const WireRow& Row = GetParam();
    OpenAdapter();
    Inside(*Adapter).SendFrame(Row.Type, static_cast<uint8_t>(Row.Payload.size()),
                               Row.Payload.data());
    ASSERT_TRUE(Peer->WaitFrames(1, 3000));
    const Bytes Got = Peer->Frames()[0];
    EXPECT_EQ(Got, Row.Wire);
    const auto Parsed = ParseWire(Got);
    ASSERT_TRUE(Parsed);
    EXPECT_TRUE(Parsed->EscapesOk && Parsed->SumOk);
    EXPECT_EQ(Parsed->Payload, Row.Payload);
    EXPECT_EQ(Reports(*Adapter), std::vector<TReport>{Status(10)}) << "acknowledged: no report";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameWireTest,
    ::testing::Values(
        WireRow{
            "AnswerToNode2", 22, {0x0C, 0x10, 0x01}, {0x01, 0x10, 0x0C, 0x03, 0x16, 0xCA, 0x0D}},
        WireRow{"AnswerToNode8",
                22,
                {0x0C, 0x40, 0x01},
                {0x01, 0x40, 0x00, 0x0C, 0x03, 0x16, 0x9A, 0x0D}},
        WireRow{"Command5AWithData",
                22,
                {0x08, 0x1B, 0xDA, 0x01, 0xC0, 0xFF},
                {0xFF, 0xC0, 0x01, 0xDA, 0x1B, 0x08, 0x06, 0x16, 0x27, 0x0D}},
        WireRow{"TenDataBytesLength13Escaped",
                22,
                {0x09, 0x1A, 0xD3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD3, 0x1A, 0x09, 0x40, 0xCD, 0x16, 0xE7, 0x0D}},
        WireRow{"FromTheAdapterType25",
                25,
                {0x1C, 0x09, 0x5A, 0x00},
                {0x00, 0x5A, 0x09, 0x1C, 0x04, 0x19, 0x64, 0x0D}},
        WireRow{"LengthZero", 22, {}, {0x00, 0x16, 0xEA, 0x0D}},
        WireRow{"Checksum40Escaped", 22, {0xA9}, {0xA9, 0x01, 0x16, 0x40, 0x00, 0x0D}},
        WireRow{"Checksum0DEscaped", 22, {0xDC}, {0xDC, 0x01, 0x16, 0x40, 0xCD, 0x0D}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct SendRow {
    const char* Name;
    uint8_t Dst;
    bool WantsReply, IsReply;
    Bytes Message;
};

void PrintTo(const SendRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class SendTest : public AdapterFixture, public ::testing::WithParamInterface<SendRow> {};

TEST_P(SendTest, SendCarriesTheHeaderAlone) {
    const SendRow& Row = GetParam();
    OpenAdapter();
    Adapter->Send(1, Row.Dst, 1, Row.WantsReply, Row.IsReply);
    ASSERT_TRUE(Peer->WaitFrames(1, 3000));
    const auto Parsed = ParseWire(Peer->Frames()[0]);
    ASSERT_TRUE(Parsed);
    EXPECT_EQ(Parsed->Type, FrameNetOut);
    EXPECT_EQ(Parsed->Payload, Row.Message);
    EXPECT_FALSE(Inside(*Adapter).AwaitingReply);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SendTest,
    ::testing::Values(SendRow{"Broadcast", 0, false, false, {0x0A, 0x01}},
                      SendRow{"ToNode2", 2, false, true, {0x0C, 0x10, 0x01}},
                      SendRow{"AskingToNode5", 5, true, false, {0x08, 0x28, 0x81}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// The acknowledgement wait.

// The link waits 500 ms for an acknowledgement. A wait that nothing ended lasts that
// long (480 ms at least: 20 ms are left to the clocks' granularity); so a SendFrame that
// returns before 400 ms was ended by the acknowledgement or awaited none, whatever the
// machine's load short of a stall, and one that lasts seconds waited for something else.
TEST_F(LinkTest, SendFrameReturnsOnTheAcknowledgementOrAfterItsTimeOut) {
    OpenAdapter();
    const uint8_t Msg[] = {0x0C, 0x10, 0x01};

    auto Start = Clock::now();
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg);
    EXPECT_LT(MsSince(Start), 400) << "the acknowledgement ends the wait";

    Peer->Silence();
    Start = Clock::now();
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg);
    const int64_t Waited = MsSince(Start);
    EXPECT_GE(Waited, 480);
    EXPECT_LT(Waited, 2000);
    EXPECT_EQ(Reports(*Adapter), std::vector<TReport>{Status(10)})
        << "a lost network frame is left to Request";

    // A frame of another type that goes unacknowledged means the adapter is gone.
    Inside(*Adapter).SendFrame(FrameNetIn, 3, Msg);
    EXPECT_EQ(Reports(*Adapter), (std::vector<TReport>{Status(10), Status(2)}));
    EXPECT_TRUE(Inside(*Adapter).Found) << "the adapter stays open";
}

TEST_F(LinkTest, AnAcknowledgementBeforeTheWriteDoesNotCount) {
    OpenAdapter();
    Peer->Silence();
    Peer->Write(AckWire());
    ASSERT_TRUE(WaitUntil([&] { return Inside(*Adapter).AckEvent->IsSet(); }, 3000));

    const uint8_t Msg[] = {0x0C, 0x10, 0x01};
    const auto Start = Clock::now();
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg);
    EXPECT_GE(MsSince(Start), 480);
}

TEST_F(LinkTest, AWriteToAVanishedDeviceClosesTheAdapterAndTheNextFrameReopensIt) {
    OpenAdapter();
    Peer->CloseMaster();
    const uint8_t Msg[] = {0x0C, 0x10, 0x01};
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg);
    EXPECT_EQ(Reports(*Adapter), (std::vector<TReport>{Status(10), Status(2)}));
    EXPECT_FALSE(Inside(*Adapter).Found);
    EXPECT_FALSE(Inside(*Adapter).DeviceOpen);
    EXPECT_EQ(Inside(*Adapter).ReceiveThread, nullptr);

    // Plugged in again under the same name.
    Peer.reset();
    Peer = std::make_unique<TPtyPeer>(Registry);
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg);
    EXPECT_TRUE(Inside(*Adapter).Found);
    EXPECT_EQ(Reports(*Adapter), (std::vector<TReport>{Status(10), Status(2), Status(10)}));
    ASSERT_TRUE(Peer->WaitFrames(1, 3000));
    EXPECT_EQ(Peer->Frames()[0], (Bytes{0x01, 0x10, 0x0C, 0x03, 0x16, 0xCA, 0x0D}));
}

// ---------------------------------------------------------------------------
// Frames that the byte stack (255 bytes: type, length, payload) or the 256-byte
// output buffer (escaped frame and terminator) cannot hold.

struct SizeRow {
    const char* Name;
    uint8_t Length;
    uint8_t Fill; // every payload byte
    bool Fits;
};

TEST_F(LinkTest, AFrameTheStackOrTheBufferCannotHoldIsNotWrittenAndReported) {
    const SizeRow Rows[] = {
        // 22, 252, 252 zeros, checksum EE, carriage return: exactly 256 bytes.
        {"LargestFrameFillsTheBufferExactly", 252, 0x00, true},
        {"OneMoreByteOverflowsTheBuffer", 253, 0x00, false},
        {"EscapesOverflowTheBuffer", 127, 0x40, false},
        {"StackHoldsTypeLengthAndPayloadOnly", 254, 0x00, false},
        {"LongestLengthByte", 255, 0x01, false},
    };
    OpenAdapter();
    size_t Written = 0;
    for (const SizeRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        Inside(*Adapter).EventLog->ClearAll();
        const Bytes Payload(Row.Length, Row.Fill);
        Inside(*Adapter).SendFrame(FrameNetOut, Row.Length, Payload.data());
        if (!Row.Fits) {
            EXPECT_EQ(Reports(*Adapter), std::vector<TReport>{Status(6)});
            continue;
        }
        ASSERT_TRUE(Peer->WaitFrames(++Written, 3000));
        const Bytes Wire = Peer->Frames().back();
        EXPECT_EQ(Wire.size(), 256u);
        const auto Parsed = ParseWire(Wire);
        ASSERT_TRUE(Parsed);
        EXPECT_TRUE(Parsed->EscapesOk && Parsed->SumOk);
        EXPECT_EQ(Parsed->Payload, Payload);
        EXPECT_TRUE(Reports(*Adapter).empty()) << "written whole and acknowledged";
    }
    // The line keeps the order of writes: once a last frame is there, anything of a
    // refused one would be there before it.
    const uint8_t Last[] = {0x0C, 0x10, 0x02};
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Last);
    ASSERT_TRUE(Peer->WaitFrames(Written + 1, 60000));
    EXPECT_EQ(Peer->Frames().size(), Written + 1) << "nothing of a refused frame on the wire";
    EXPECT_TRUE(Inside(*Adapter).Found);
}

// ---------------------------------------------------------------------------
// Re-entry, short writes, and reports without a log.

TEST_F(LinkTest, SendFrameReenteredFromALogHandlerWritesNothingAndReportsNothing) {
    OpenAdapter();
    Peer->Silence();
    const uint8_t Msg[] = {0x0C, 0x10, 0x01};
    int Handled = 0;
    Inside(*Adapter).EventLog->SetOnAdd([&](TLogger*) {
        ++Handled;
        Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg); // while the outer call reports
    });
    // An unacknowledged frame of another type is reported while SendFrame still runs.
    Inside(*Adapter).SendFrame(FrameNetIn, 3, Msg);
    EXPECT_EQ(Handled, 1) << "the inner call added no entry";
    EXPECT_EQ(Reports(*Adapter), (std::vector<TReport>{Status(10), Status(2)}));
    // The line keeps the order of writes: once a last frame is there, an inner one
    // would be there before it.
    Inside(*Adapter).EventLog->SetOnAdd(nullptr);
    const uint8_t Last[] = {0x0C, 0x10, 0x02};
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Last);
    ASSERT_TRUE(Peer->WaitFrames(2, 60000));
    EXPECT_EQ(Peer->Frames().size(), 2u) << "only the outer frame went out";
    EXPECT_FALSE(Inside(*Adapter).Sending);
}

TEST_F(LinkTest, AShortWriteReportsATransmissionErrorAndKeepsTheDeviceOpen) {
    OpenAdapter();
    Peer->StopTakingBytes();
    const uint8_t Msg[] = {0x0C, 0x10, 0x01};
    Inside(*Adapter).SendFrame(FrameNetOut, 3, Msg);
    // The peer takes nothing and so acknowledges nothing: a wait would have run out.
    EXPECT_EQ(Adapter->Counters().MissedAcks, 0u) << "no acknowledgement is awaited";
    EXPECT_EQ(Reports(*Adapter), (std::vector<TReport>{Status(10), Status(1)}));
    EXPECT_TRUE(Inside(*Adapter).Found);
    EXPECT_TRUE(Inside(*Adapter).DeviceOpen);
    EXPECT_EQ(Peer->ProgramDescriptors(), 1);
}

TEST_F(LinkTest, ReportWithoutAnEventLogDoesNothing) {
    Inside(*Adapter).EventLog.reset();
    Inside(*Adapter).ReportStatus(StatusBadMessage);
    // Every reporting path of the link, without a log to take the reports.
    OpenAdapter(); // reports 10
    Peer->Silence();
    const uint8_t Msg[] = {0x0C, 0x10, 0x01};
    Inside(*Adapter).SendFrame(FrameNetIn, 3, Msg); // reports 2
    uint8_t Reply[LanMaxData] = {};
    Adapter->Request(1, 3, 83, 1, Msg, Reply, 100); // reports 0
    EXPECT_TRUE(Inside(*Adapter).AwaitingReply);
    EXPECT_TRUE(Inside(*Adapter).Found);
}

TEST(SmallStack, IsBoundedAndLastInFirstOut) {
    TSmallStack S(255);
    EXPECT_TRUE(S.Empty);
    EXPECT_EQ(S.Pop(), 0) << "an empty stack gives 0";
    EXPECT_TRUE(S.Empty);
    for (int i = 0; i < 255; ++i)
        S.Push(static_cast<uint8_t>(i));
    S.Push(0xEE); // lost: the stack is full
    EXPECT_EQ(S.Count, 255);
    EXPECT_EQ(S.Pop(), 254);
    S.Push(0x77);
    EXPECT_EQ(S.Pop(), 0x77);
    for (int i = 253; i >= 0; --i)
        ASSERT_EQ(S.Pop(), i);
    EXPECT_TRUE(S.Empty);
}
