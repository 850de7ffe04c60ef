// The adapter-side frame codec against frames whose wire bytes are known.
#include <gtest/gtest.h>

#include "AdapterFrame.h"

using sim::FrameAssembler;
using sim::FrameFault;
using Bytes = std::vector<uint8_t>;

namespace {

// Only the outcome of the last byte counts, so wire should hold one run ending in its terminator.
// The result is empty for anything but a frame, which is why callers check last as well; an empty
// wire leaves it Pending.
Bytes Feed(FrameAssembler& a, const Bytes& wire, FrameAssembler::Outcome& last) {
    last = FrameAssembler::Outcome::Pending;
    for (uint8_t b : wire)
        last = a.Feed(b);
    return last == FrameAssembler::Outcome::Frame ? a.Last().Payload : Bytes{};
}

} // namespace

// On the wire come the payload in reverse, its length, the type, a checksum and 0x0D. The checksum
// brings the sum to zero modulo 256: 01+10+0C+03+16 is 0x36, so it is 0xCA. Inside a frame 0x40
// goes as 40 00 and 0x0D as 40 CD; each pair adds up to the byte it stands for, and the length
// counts payload bytes before escaping.
TEST(AdapterFrame, KnownFramesGoOnTheWireAndComeBack) {
    struct Row {
        const char* name;
        uint8_t type;
        Bytes payload;
        Bytes wire;
    };
    const Row rows[] = {
        {"automatic answer to node 2",
         22,
         {0x0C, 0x10, 0x01},
         {0x01, 0x10, 0x0C, 0x03, 0x16, 0xCA, 0x0D}},
        {"0x40 in the payload",
         22,
         {0x0C, 0x40, 0x01},
         {0x01, 0x40, 0x00, 0x0C, 0x03, 0x16, 0x9A, 0x0D}},
        {"mode query",
         22,
         {0x08, 0x1B, 0xDA, 0x01, 0xC0, 0xFF},
         {0xFF, 0xC0, 0x01, 0xDA, 0x1B, 0x08, 0x06, 0x16, 0x27, 0x0D}},
        {"length 13 escaped",
         22,
         {0x09, 0x1A, 0xD3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xD3, 0x1A, 0x09, 0x40, 0xCD, 0x16, 0xE7, 0x0D}},
        {"module's reply",
         25,
         {0x1C, 0x09, 0x5A, 0x00},
         {0x00, 0x5A, 0x09, 0x1C, 0x04, 0x19, 0x64, 0x0D}},
        {"acknowledgement", 23, {0x16, 0x0D}, {0x40, 0xCD, 0x16, 0x02, 0x17, 0xC4, 0x0D}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sim::EncodeFrame(row.type, row.payload), row.wire);
        FrameAssembler a;
        FrameAssembler::Outcome outcome;
        EXPECT_EQ(Feed(a, row.wire, outcome), row.payload);
        ASSERT_EQ(outcome, FrameAssembler::Outcome::Frame);
        EXPECT_EQ(a.Last().Type, row.type);
    }
}

TEST(AdapterFrame, AssemblerJudgesEveryTerminatedRun) {
    const Bytes good = sim::EncodeFrame(22, Bytes{0x0C, 0x10, 0x01});
    Bytes badChecksum = good;
    // The last byte is the terminator, so the checksum sits just before it. It turns from 0xCA
    // into 0xCB, which needs no escape, so the run still ends where it did.
    badChecksum[badChecksum.size() - 2] ^= 0x01;
    Bytes overflow(300, 0x01);
    overflow.push_back(0x0D);
    struct Row {
        const char* name;
        Bytes wire;
        FrameFault fault; // None: a frame
        Bytes payload;
    };
    // The allowed length depends on the type: one payload byte is refused for type 22 but accepted
    // for type 19. The two-byte run is too short even though 0x16 and 0xEA add up to zero.
    const Row rows[] = {
        {"good", good, FrameFault::None, {0x0C, 0x10, 0x01}},
        {"bad checksum", badChecksum, FrameFault::BadChecksum, {}},
        // Length byte 4 over three payload bytes; the checksum fits the bytes sent.
        {"length mismatch",
         {0x01, 0x10, 0x0C, 0x04, 0x16, 0xC9, 0x0D},
         FrameFault::LengthMismatch,
         {}},
        {"one payload byte", sim::EncodeFrame(22, Bytes{0x0C}), FrameFault::BadLength, {}},
        {"eighteen payload bytes",
         sim::EncodeFrame(22, Bytes(18, 0x11)),
         FrameFault::BadLength,
         {}},
        {"noise with one byte", sim::EncodeFrame(19, Bytes{0x33}), FrameFault::None, {0x33}},
        {"bare terminator", {0x0D}, FrameFault::TooShort, {}},
        {"two bytes", {0x16, 0xEA, 0x0D}, FrameFault::TooShort, {}},
        {"too long", overflow, FrameFault::Overflow, {}},
        // 0x40 0x40 0x00 is 0x80: the second 0x40 completes a pair and opens another.
        {"escape chain",
         {0x01, 0x40, 0x40, 0x00, 0x02, 0x16, 0x67, 0x0D},
         FrameFault::None,
         {0x80, 0x01}},
    };
    FrameAssembler a; // one assembler throughout: nothing of a run survives its terminator
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameAssembler::Outcome outcome;
        const Bytes payload = Feed(a, row.wire, outcome);
        if (row.fault == FrameFault::None) {
            ASSERT_EQ(outcome, FrameAssembler::Outcome::Frame)
                << sim::FrameFaultName(a.LastFault());
            EXPECT_EQ(payload, row.payload);
        } else {
            ASSERT_EQ(outcome, FrameAssembler::Outcome::Malformed);
            EXPECT_EQ(a.LastFault(), row.fault);
        }
    }
}

TEST(AdapterFrame, EscapedFramesCarryNoBareTerminatorAndOnlyTwoPairs) {
    // Every byte value in every position, the checksum included.
    for (int v = 0; v < 256; ++v) {
        // With length 4 the sum is 0x150 + v, so the checksum is 0xB0 - v modulo 256 and takes
        // each value once. It needs escaping itself at v = 0xA3, where it is 0x0D, and at v =
        // 0x70, where it is 0x40.
        const Bytes payload{static_cast<uint8_t>(v), 0x40, 0x0D, static_cast<uint8_t>(255 - v)};
        const Bytes wire = sim::EncodeFrame(static_cast<uint8_t>(v), payload);
        SCOPED_TRACE(v);
        // The bound leaves out the final byte, the one place where a bare 0x0D belongs.
        for (size_t i = 0; i + 1 < wire.size(); ++i) {
            ASSERT_NE(wire[i], 0x0D);
            if (wire[i] == 0x40) {
                ASSERT_TRUE(wire[i + 1] == 0x00 || wire[i + 1] == 0xCD);
                // Steps over the second half of the pair, so the next check starts on a fresh
                // byte.
                ++i;
            }
        }
        FrameAssembler a;
        FrameAssembler::Outcome outcome;
        EXPECT_EQ(Feed(a, wire, outcome), payload);
    }
}
