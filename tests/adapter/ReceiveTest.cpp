// The receive side: bytes on the wire in, frames checked and dispatched by type.
#include "AdapterFixture.h"
#include "LinkInspector.h"

#include <chrono>
#include <numeric>

namespace {

constexpr uint8_t NoiseBefore = 0x33; // set before each row, to see who changes it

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

} // namespace

struct ReceiveRow {
    const char* Name;
    std::vector<Bytes> Chunks;  // each written on its own, in its own read pass
    std::vector<uint8_t> Codes; // the reports after the open's, in order
    bool Ack;
    uint8_t Noise;
    std::vector<TLanMsg> Ring; // the messages queued, oldest first
};

void PrintTo(const ReceiveRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class ReceiveTest : public AdapterFixture, public ::testing::WithParamInterface<ReceiveRow> {};

TEST_P(ReceiveTest, FramesAreCheckedAndDispatchedByType) {
    const ReceiveRow& Row = GetParam();
    OpenAdapter();
    Peer->Silence();
    Inside(*Adapter).NoiseLevel = NoiseBefore;
    TPostCounter Posts;

    for (size_t i = 0; i < Row.Chunks.size(); ++i) {
        if (i > 0) // let the read pass end (1 ms after its last byte) before the rest comes
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Peer->Write(Row.Chunks[i]);
    }
    const auto LogCount = [&] { return Reports(*Adapter).size() - 1; };
    const bool Reached = WaitUntil(
        [&] {
            return LogCount() >= Row.Codes.size() &&
                   RingContents(*Adapter).size() >= Row.Ring.size() &&
                   Inside(*Adapter).AckEvent->IsSet() == Row.Ack && Inside(*Adapter).NoiseLevel == Row.Noise;
        },
        3000);
    EXPECT_TRUE(Reached);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // anything more would show now

    // Each report is its code with that code's text.
    std::vector<TReport> Expected{Status(10)}; // the open's
    for (uint8_t Code : Row.Codes)
        Expected.push_back(Status(Code));
    EXPECT_EQ(Reports(*Adapter), Expected);
    EXPECT_EQ(Inside(*Adapter).AckEvent->IsSet(), Row.Ack);
    EXPECT_EQ(Inside(*Adapter).NoiseLevel, Row.Noise);
    const std::vector<TLanMsg> Ring = RingContents(*Adapter);
    ASSERT_EQ(Ring.size(), Row.Ring.size());
    for (size_t i = 0; i < Ring.size(); ++i)
        EXPECT_TRUE(SameMessage(Ring[i], Row.Ring[i])) << "ring message " << i;

    // One window message for each queued message, none for a dropped one.
    int Seen = 0;
    Adapter->SetOnPreview([&](TAdapter*, TLanMsg&, bool& Handled) {
        ++Seen;
        Handled = true;
    });
    WaitUntil([&] { return Seen >= static_cast<int>(Row.Ring.size()); }, 3000, true);
    WaitUntil([] { return false; }, 50, true);
    EXPECT_EQ(Posts.Count, static_cast<int>(Row.Ring.size()));
    EXPECT_EQ(Seen, static_cast<int>(Row.Ring.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReceiveTest,
    ::testing::Values(
        ReceiveRow{"MessageQueuedWithOnePost",
                   {{0x00, 0x5A, 0x09, 0x1C, 0x04, 0x19, 0x64, 0x0D}},
                   {},
                   false,
                   0,
                   {MakeMsg(3, 1, 0x5A, {0x00}, false, true)}},
        ReceiveRow{"SplitAcrossReadPasses",
                   {{0x00, 0x5A, 0x09}, {0x1C, 0x04, 0x19, 0x64, 0x0D}},
                   {},
                   false,
                   0,
                   {MakeMsg(3, 1, 0x5A, {0x00}, false, true)}},
        ReceiveRow{"SplitInsideAnEscapePair",
                   SplitInEscape(NetInWire(MakeMsg(3, 1, 0x10, {0x0D, 0x40}, false, true))),
                   {},
                   false,
                   0,
                   {MakeMsg(3, 1, 0x10, {0x0D, 0x40}, false, true)}},
        ReceiveRow{"RawTriple404000IsOneByte80",
                   {EightyAsTriple()},
                   {},
                   false,
                   0,
                   {MakeMsg(3, 1, 0x11, {0x80}, false, true)}},
        ReceiveRow{"NoiseWithLengthOne", {WireFrame(19, {0x2A})}, {}, false, 0x2A, {}},
        ReceiveRow{
            "NoiseTakesItsLastByte", {WireFrame(19, {0x01, 0x02, 0x17})}, {}, false, 0x17, {}},
        ReceiveRow{"NoiseWithLengthZero", {WireFrame(19, {})}, {6}, false, NoiseBefore, {}},
        ReceiveRow{
            "LengthOneRefusedForMessages", {WireFrame(25, {0x1C})}, {6}, false, NoiseBefore, {}},
        ReceiveRow{"LengthOneRefusedForAcks", {WireFrame(23, {0x00})}, {6}, false, NoiseBefore, {}},
        ReceiveRow{"LengthEighteenRefused",
                   {WireFrameRaw(25, 18, Counting(5))},
                   {6},
                   false,
                   NoiseBefore,
                   {}},
        ReceiveRow{"EighteenPayloadBytes",
                   {WireFrameRaw(25, 17, Counting(18))},
                   {8},
                   false,
                   NoiseBefore,
                   {}},
        ReceiveRow{
            "LengthAndOverflowBoth", {WireFrame(25, Counting(18))}, {6, 8}, false, NoiseBefore, {}},
        ReceiveRow{"WrongChecksumChangesNothing",
                   {Concat({WireFrameRaw(25, 4, Reply5A, 1), WireFrameRaw(23, 2, {0, 0}, 1),
                            WireFrameRaw(19, 1, {0x05}, 1)})},
                   {6},
                   false,
                   NoiseBefore,
                   {}},
        ReceiveRow{
            "AcksWhateverTheirPayload", {WireFrame(1, {0xFF, 0x40})}, {}, true, NoiseBefore, {}},
        ReceiveRow{"Ack23", {WireFrame(23, Counting(17))}, {}, true, NoiseBefore, {}},
        ReceiveRow{"Ack33", {WireFrame(33, {0x0D, 0x0D, 0x0D})}, {}, true, NoiseBefore, {}},
        ReceiveRow{"Ack43", {WireFrame(43, Reply5A)}, {}, true, NoiseBefore, {}},
        ReceiveRow{"Ack44", {WireFrame(44, {0, 0})}, {}, true, NoiseBefore, {}},
        ReceiveRow{"OtherTypesIgnored", {WireFrame(50, Reply5A)}, {}, false, NoiseBefore, {}},
        ReceiveRow{"FullRingDropsTheSixtyFourth",
                   {WireOf(SixtyFourMessages())},
                   {},
                   false,
                   0,
                   FirstSixtyThree()},
        ReceiveRow{
            "CountBelowLengthDropped", {WireFrameRaw(25, 5, Reply5A)}, {6}, false, NoiseBefore, {}},
        ReceiveRow{
            "CountAboveLengthDropped", {WireFrameRaw(25, 3, Reply5A)}, {6}, false, NoiseBefore, {}},
        ReceiveRow{"NoiseCountBelowLengthDropped",
                   {WireFrameRaw(19, 3, {0x01, 0x02})},
                   {6},
                   false,
                   NoiseBefore,
                   {}},
        ReceiveRow{"LoneCarriageReturn", {{0x0D}}, {6}, false, NoiseBefore, {}},
        ReceiveRow{"RejectedHeaderStillQueued",
                   {WireFrame(25, {0x19, 0x0F, 0x05})},
                   {6},
                   false,
                   0,
                   {FailedDecode()}}),
    [](const auto& Info) { return std::string(Info.param.Name); });
