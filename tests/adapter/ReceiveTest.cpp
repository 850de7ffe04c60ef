// The receive side: bytes on the wire in, frames checked and dispatched by type, first by
// the link's frame reader alone (no device, no thread), then through the receive thread
// reading a pseudo-terminal in read passes, into the ring and the hidden window.
#include "AdapterFixture.h"
#include "LinkInspector.h"
#include "uFrame.h"

#include <chrono>
#include <numeric>
#include <variant>

namespace {

// A type-25 frame's payload: node 3 replying to node 1, command 0x5A, data 00.
const Bytes Reply5A = {0x1C, 0x09, 0x5A, 0x00};

Bytes Concat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& P : Parts)
        Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

Bytes Counting(size_t N) {
    Bytes Out(N);
    std::iota(Out.begin(), Out.end(), uint8_t{1});
    return Out;
}

// The frame of Msg cut right after the first escape byte, so that the pair is split.
std::vector<Bytes> SplitInEscape(const Bytes& Wire) {
    const auto At = std::find(Wire.begin(), Wire.end(), 0x40) + 1;
    return {Bytes(Wire.begin(), At), Bytes(At, Wire.end())};
}

// Message 3 -> 1, command 0x11, data 80, with the 80 sent as the raw triple 40 40 00.
Bytes EightyAsTriple() {
    Bytes Wire = NetInWire(MakeMsg(3, 1, 0x11, {0x80}, false, true));
    EXPECT_EQ(Wire[0], 0x80);
    Wire.erase(Wire.begin());
    Wire.insert(Wire.begin(), {0x40, 0x40, 0x00});
    return Wire;
}

std::vector<TLanMsg> SixtyFourMessages() {
    std::vector<TLanMsg> Out;
    for (int i = 0; i < 64; ++i)
        Out.push_back(MakeMsg(4, 1, 20, {static_cast<uint8_t>(i)}));
    return Out;
}

std::vector<TLanMsg> FirstSixtyThree() {
    std::vector<TLanMsg> All = SixtyFourMessages();
    All.pop_back();
    return All;
}

Bytes WireOf(const std::vector<TLanMsg>& Msgs) {
    Bytes Out;
    for (const TLanMsg& M : Msgs) {
        const Bytes W = NetInWire(M);
        Out.insert(Out.end(), W.begin(), W.end());
    }
    return Out;
}

TLanMsg FailedDecode() {
    TLanMsg M = MakeMsg(3, 1, 0, {});
    M.DataLen = 15; // a long header announcing 15 data bytes: copied with 14 zeros
    return M;
}

// What the reader told its sink, in order.
struct TFault {
    uint8_t Code;
    bool operator==(const TFault&) const = default;
};
struct TAck {
    bool operator==(const TAck&) const = default;
};
struct TNoise {
    uint8_t Level;
    bool operator==(const TNoise&) const = default;
};
struct TMsg {
    TLanMsg Msg;
    bool operator==(const TMsg& Other) const { return SameMessage(Msg, Other.Msg); }
};
using TSeen = std::variant<TFault, TAck, TNoise, TMsg>;

// GoogleTest prints a variant through its alternatives' printers.
void PrintTo(const TFault& F, std::ostream* Os) {
    *Os << "fault " << int(F.Code);
}
void PrintTo(const TAck&, std::ostream* Os) {
    *Os << "ack";
}
void PrintTo(const TNoise& N, std::ostream* Os) {
    *Os << "noise " << int(N.Level);
}
void PrintTo(const TMsg& M, std::ostream* Os) {
    *Os << "message, command " << int(M.Msg.Command);
}

class TRecordingSink : public TFrameSink {
public:
    void FrameFault(uint8_t StatusCode) override { Seen.emplace_back(TFault{StatusCode}); }
    void Acknowledged() override { Seen.emplace_back(TAck{}); }
    void Noise(uint8_t Level) override { Seen.emplace_back(TNoise{Level}); }
    void Message(const TLanMsg& Msg) override { Seen.emplace_back(TMsg{Msg}); }
    std::vector<TSeen> Seen;
};

std::vector<TSeen> Messages(const std::vector<TLanMsg>& Msgs) {
    std::vector<TSeen> Out;
    for (const TLanMsg& M : Msgs)
        Out.emplace_back(TMsg{M});
    return Out;
}

} // namespace

struct ReaderRow {
    const char* Name;
    Bytes Wire;
    std::vector<TSeen> Seen; // what the sink is told, in order
};

void PrintTo(const ReaderRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class FrameReaderTest : public ::testing::TestWithParam<ReaderRow> {};

TEST_P(FrameReaderTest, FramesAreCheckedAndToldByType) {
    const ReaderRow& Row = GetParam();
    TFrameReader Reader;
    TRecordingSink Sink;
    for (uint8_t B : Row.Wire)
        Reader.TakeByte(B, Sink);
    EXPECT_EQ(Sink.Seen, Row.Seen);
    // Whatever the frame was, the next one is read whole and alone.
    Sink.Seen.clear();
    for (uint8_t B : NetInWire(MakeMsg(9, 1, 0x42, {0x40, 0x0D})))
        Reader.TakeByte(B, Sink);
    EXPECT_EQ(Sink.Seen, std::vector<TSeen>{TMsg{MakeMsg(9, 1, 0x42, {0x40, 0x0D})}});
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReaderTest,
    ::testing::Values(
        ReaderRow{"Message",
                  {0x00, 0x5A, 0x09, 0x1C, 0x04, 0x19, 0x64, 0x0D},
                  {TMsg{MakeMsg(3, 1, 0x5A, {0x00}, false, true)}}},
        ReaderRow{"EscapesUndone",
                  NetInWire(MakeMsg(3, 1, 0x10, {0x0D, 0x40}, false, true)),
                  {TMsg{MakeMsg(3, 1, 0x10, {0x0D, 0x40}, false, true)}}},
        ReaderRow{"RawTriple404000IsOneByte80",
                  EightyAsTriple(),
                  {TMsg{MakeMsg(3, 1, 0x11, {0x80}, false, true)}}},
        ReaderRow{"NoiseWithLengthOne", WireFrame(19, {0x2A}), {TNoise{0x2A}}},
        ReaderRow{"NoiseTakesItsLastByte", WireFrame(19, {0x01, 0x02, 0x17}), {TNoise{0x17}}},
        ReaderRow{"NoiseWithLengthZero", WireFrame(19, {}), {TFault{6}}},
        ReaderRow{"LengthOneRefusedForMessages", WireFrame(25, {0x1C}), {TFault{6}}},
        ReaderRow{"LengthOneRefusedForAcks", WireFrame(23, {0x00}), {TFault{6}}},
        ReaderRow{"LengthEighteenRefused", WireFrameRaw(25, 18, Counting(5)), {TFault{6}}},
        ReaderRow{"EighteenPayloadBytes", WireFrameRaw(25, 17, Counting(18)), {TFault{8}}},
        ReaderRow{"LengthAndOverflowBoth", WireFrame(25, Counting(18)), {TFault{6}, TFault{8}}},
        ReaderRow{"WrongChecksumChangesNothing",
                  Concat({WireFrameRaw(25, 4, Reply5A, 1), WireFrameRaw(23, 2, {0, 0}, 1),
                          WireFrameRaw(19, 1, {0x05}, 1)}),
                  {TFault{6}, TFault{6}, TFault{6}}},
        ReaderRow{"AcksWhateverTheirPayload", WireFrame(1, {0xFF, 0x40}), {TAck{}}},
        ReaderRow{"Ack23", WireFrame(23, Counting(17)), {TAck{}}},
        ReaderRow{"Ack33", WireFrame(33, {0x0D, 0x0D, 0x0D}), {TAck{}}},
        ReaderRow{"Ack43", WireFrame(43, Reply5A), {TAck{}}},
        ReaderRow{"Ack44", WireFrame(44, {0, 0}), {TAck{}}},
        ReaderRow{"OtherTypesIgnored", WireFrame(50, Reply5A), {}},
        ReaderRow{"SixtyFourMessagesInARow", WireOf(SixtyFourMessages()),
                  Messages(SixtyFourMessages())},
        ReaderRow{"CountBelowLengthDropped", WireFrameRaw(25, 5, Reply5A), {TFault{6}}},
        ReaderRow{"CountAboveLengthDropped", WireFrameRaw(25, 3, Reply5A), {TFault{6}}},
        ReaderRow{"NoiseCountBelowLengthDropped", WireFrameRaw(19, 3, {0x01, 0x02}), {TFault{6}}},
        ReaderRow{"LoneCarriageReturn", {0x0D}, {TFault{6}}},
        ReaderRow{"RejectedHeaderStillTold",
                  WireFrame(25, {0x19, 0x0F, 0x05}),
                  {TFault{6}, TMsg{FailedDecode()}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The receive thread: frames that arrive over several read passes, and what it does with
// each kind. Every row ends with a noise frame of its own level: once the link shows that
// level, every byte before it has been taken, so the row's verdict waits for nothing else.
constexpr uint8_t NoiseBefore = 0x33; // set before each row
constexpr uint8_t NoiseLast = 0x5E;   // the row's last frame

struct PassRow {
    const char* Name;
    std::vector<Bytes> Chunks;  // each written on its own, so that it comes in a pass of its own
    std::vector<uint8_t> Codes; // the reports after the open's, in order
    bool Ack;
    std::vector<TLanMsg> Ring; // the messages queued, oldest first
    int64_t RingDrops = 0;     // the messages dropped for a full ring, in the link's account
};

void PrintTo(const PassRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class ReceiveTest : public AdapterFixture, public ::testing::WithParamInterface<PassRow> {};

TEST_P(ReceiveTest, ReadPassesQueueMessagesWithOnePostEach) {
    const PassRow& Row = GetParam();
    OpenAdapter();
    Peer->Silence();
    Inside(*Adapter).NoiseLevel = NoiseBefore;
    TPostCounter Posts;

    for (size_t i = 0; i < Row.Chunks.size(); ++i) {
        // Lets the read pass end (1 ms after its last byte) before the rest comes; should
        // a loaded machine merge two chunks, the row reads one pass, still correctly.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Peer->Write(Row.Chunks[i]);
    }
    Peer->Write(WireFrame(19, {NoiseLast}));
    ASSERT_TRUE(WaitUntil([&] { return Inside(*Adapter).NoiseLevel == NoiseLast; }, 5000))
        << "the row's last frame was never taken";

    std::vector<TReport> Expected{Status(10)}; // the open's
    for (uint8_t Code : Row.Codes)
        Expected.push_back(Status(Code));
    EXPECT_EQ(Reports(*Adapter), Expected);
    EXPECT_EQ(Inside(*Adapter).AckEvent->IsSet(), Row.Ack);
    const std::vector<TLanMsg> Ring = RingContents(*Adapter);
    ASSERT_EQ(Ring.size(), Row.Ring.size());
    for (size_t i = 0; i < Ring.size(); ++i)
        EXPECT_TRUE(SameMessage(Ring[i], Row.Ring[i])) << "ring message " << i;
    EXPECT_EQ(Adapter->Counters().RingDrops, Row.RingDrops);

    // One window message for each queued message, none for a dropped one: all were posted
    // before the last frame was taken, and the dispatch takes each out as it handles it.
    int Seen = 0;
    Adapter->SetOnPreview([&](TAdapter*, TLanMsg&, bool& Handled) {
        ++Seen;
        Handled = true;
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(Posts.Count, static_cast<int>(Row.Ring.size()));
    EXPECT_EQ(Seen, static_cast<int>(Row.Ring.size()));
    EXPECT_TRUE(RingContents(*Adapter).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceiveTest,
    ::testing::Values(
        PassRow{"MessageQueuedWithOnePost",
                {{0x00, 0x5A, 0x09, 0x1C, 0x04, 0x19, 0x64, 0x0D}},
                {},
                false,
                {MakeMsg(3, 1, 0x5A, {0x00}, false, true)}},
        PassRow{"SplitAcrossReadPasses",
                {{0x00, 0x5A, 0x09}, {0x1C, 0x04, 0x19, 0x64, 0x0D}},
                {},
                false,
                {MakeMsg(3, 1, 0x5A, {0x00}, false, true)}},
        PassRow{"SplitInsideAnEscapePair",
                SplitInEscape(NetInWire(MakeMsg(3, 1, 0x10, {0x0D, 0x40}, false, true))),
                {},
                false,
                {MakeMsg(3, 1, 0x10, {0x0D, 0x40}, false, true)}},
        PassRow{"AckSetsTheEventAndIsNotQueued", {WireFrame(23, {0, 0})}, {}, true, {}},
        PassRow{"BadFrameReportedAndNotQueued", {WireFrameRaw(25, 4, Reply5A, 1)}, {6}, false, {}},
        PassRow{"FullRingDropsTheSixtyFourth",
                {WireOf(SixtyFourMessages())},
                {},
                false,
                FirstSixtyThree(),
                1}),
    [](const auto& Info) { return std::string(Info.param.Name); });
