/*
 * Checks the LAN message encoder and decoder against hand-written byte sequences, then the copy
 * and reply-matching rules of TLanMsg. The tables of rows drive most tests: a row's fields go
 * through EncodeLanMsg into a fixed LanMaxBytes array, and its wire bytes go through
 * TLanMsg::Decode back into fields. Buffers and messages are filled beforehand with marker bytes
 * such as 0x55, 0xEE or 0xCC, so that a byte left unwritten, or read from beyond the frame, shows
 * up in the comparison. Failing calls are checked as closely as successful ones, because they
 * leave defined partial results behind.
 */
#include "uMessages.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The encoder's arguments in one value. Data.size() also serves as the length argument, so a row
// cannot state a length that differs from its data.
struct Fields {
    bool IsReply, WantsReply;
    uint8_t Src, Dst, Command;
    Bytes Data;
};

// Pads a frame to the full array that Decode takes; fill stands for whatever lies behind the
// received bytes. b must hold at most LanMaxBytes bytes, since the copy does not check.
std::array<uint8_t, LanMaxBytes> Buffer(const Bytes& b, uint8_t fill = 0) {
    std::array<uint8_t, LanMaxBytes> buf;
    buf.fill(fill);
    std::copy(b.begin(), b.end(), buf.begin());
    return buf;
}

// Destination 0 selects the short form, whose header is two bytes because it has no destination
// byte. Its frame carries no length either, so the decoder has to derive that from the received
// size.
size_t EncodedLength(const Fields& f) {
    return (f.Dst == 0 ? 2 : 3) + f.Data.size();
}

// One message in both forms, used in both directions: In must encode to Wire, and Wire must decode
// to In.
struct Example {
    const char* Name;
    Fields In;
    Bytes Wire;
};

// Byte 0 holds the source in its upper five bits, then the reply flag (4), the short-form flag (2)
// and bit 3 of the data length (1). In the long form byte 1 holds the destination in its upper
// five bits and the low three length bits. The command follows, with 0x80 added when a reply is
// wanted. First row: 1 << 3 = 0x08, 3 << 3 | 3 = 0x1B, 0x5A | 0x80 = 0xDA.
const Example Examples[] = {
    {"long form with 3 data bytes",
     {false, true, 1, 3, 0x5A, {0x01, 0xC0, 0xFF}},
     {0x08, 0x1B, 0xDA, 0x01, 0xC0, 0xFF}},
    {"eight data bytes carry bit 3 of the length in byte 0",
     {false, true, 1, 3, 0x10, {0, 1, 2, 3, 4, 5, 6, 7}},
     {0x09, 0x18, 0x90, 0, 1, 2, 3, 4, 5, 6, 7}},
    {"reply without data", {true, false, 1, 3, 1, {}}, {0x0C, 0x18, 0x01}},
    {"short form broadcast", {false, false, 1, 0, 7, {0x05}}, {0x0A, 0x07, 0x05}},
    {"fourteen data bytes",
     {false, false, 2, 31, 0x7F, Bytes(14, 0xAB)},
     [] {
         // 14 is 8 + 6, so byte 0 is 2 << 3 | 1 = 0x11 and byte 1 is 31 << 3 | 6 = 0xFE. The
         // command 0x7F keeps its top bit clear as no reply is wanted.
         Bytes b{0x11, 0xFE, 0x7F};
         b.insert(b.end(), 14, 0xAB);
         return b;
     }()},
};

TEST(Codec, WorkedExamplesEncodeAndDecodeByteForByte) {
    for (const auto& ex : Examples) {
        SCOPED_TRACE(ex.Name);
        std::array<uint8_t, LanMaxBytes> buf;
        buf.fill(0x55);
        ASSERT_TRUE(EncodeLanMsg(ex.In.IsReply, ex.In.WantsReply, ex.In.Src, ex.In.Dst,
                                 ex.In.Command, static_cast<uint8_t>(ex.In.Data.size()),
                                 ex.In.Data.data(), buf));
        // Guards the table itself: a row whose Wire disagrees with its fields in length stops
        // here, before Wire.size() splits the buffer into frame and remainder.
        ASSERT_EQ(EncodedLength(ex.In), ex.Wire.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + ex.Wire.size()), ex.Wire);
        EXPECT_EQ(Bytes(buf.begin() + ex.Wire.size(), buf.end()),
                  Bytes(LanMaxBytes - ex.Wire.size(), 0))
            << "the rest of the buffer is zeroed";

        TLanMsg m;
        // The 0xEE bytes behind the frame must not reach m.Data; the last check of the loop
        // expects zeros there.
        auto in = Buffer(ex.Wire, 0xEE);
        ASSERT_TRUE(m.Decode(in, static_cast<uint8_t>(ex.Wire.size())));
        EXPECT_EQ(m.IsReply, ex.In.IsReply);
        EXPECT_EQ(m.WantsReply, ex.In.WantsReply);
        EXPECT_EQ(m.SrcAddr, ex.In.Src);
        EXPECT_EQ(m.DstAddr, ex.In.Dst);
        EXPECT_EQ(m.Command, ex.In.Command);
        ASSERT_EQ(m.DataLen, ex.In.Data.size());
        EXPECT_EQ(Bytes(m.Data.begin(), m.Data.begin() + m.DataLen), ex.In.Data);
        EXPECT_EQ(Bytes(m.Data.begin() + m.DataLen, m.Data.end()),
                  Bytes(LanMaxData - m.DataLen, 0));
    }
}

TEST(Codec, EncoderFailuresLeaveTheHeaderWrittenSoFar) {
    struct Row {
        const char* Name;
        bool IsReply;
        uint8_t Src, Dst, DataLen;
        Bytes Expected; // the whole 17-byte buffer's leading bytes; the rest are zero
    } rows[] = {
        {"short form with 3 data bytes", true, 1, 0, 3, {0x0E}},
        {"long form with 15 data bytes", false, 1, 3, 15, {0x09, 0x18}},
    };
    // Fifteen bytes cover the largest DataLen in the rows, so the pointer is valid for the whole
    // length passed even though both calls must fail.
    const Bytes data(15, 0x77);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        std::array<uint8_t, LanMaxBytes> buf;
        buf.fill(0x55);
        // The short form stops after byte 0: 1 << 3 | 4 | 2 = 0x0E. The long form has also written
        // the destination, 3 << 3 = 0x18, but not the low length bits, which for 15 would have
        // made it 0x1F. The command 0x53 appears in neither.
        EXPECT_FALSE(
            EncodeLanMsg(r.IsReply, true, r.Src, r.Dst, 0x53, r.DataLen, data.data(), buf));
        Bytes expected = r.Expected;
        expected.resize(LanMaxBytes, 0);
        EXPECT_EQ(Bytes(buf.begin(), buf.end()), expected);
    }
}

TEST(Codec, DecoderFailures) {
    struct Row {
        const char* Name;
        Bytes Wire;
        uint8_t Len;
        uint8_t ExpectedDataLen;
        bool CommandKept; // Command and WantsReply keep their earlier values
    } rows[] = {
        {"long form announcing 15 data bytes", {0x19, 0x1F, 0x90, 1, 2, 3}, 17, 15, true},
        {"short form of 17 bytes",
         [] {
             // 17 received bytes less the two header bytes give 15 data bytes, one too many. The
             // short form has taken the command by then: 0x87 yields command 7 and WantsReply
             // true.
             Bytes b{0x0A, 0x87};
             b.insert(b.end(), 15, 9);
             return b;
         }(),
         17, 15, false},
        {"long form announcing more data than arrived",
         {0x09, 0x1A, 0xD3, 1, 2, 3, 4},
         7,
         15,
         true},
        {"long form of 2 bytes", {0x08, 0x18}, 2, 15, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        TLanMsg m;
        // These earlier values differ from what the rows' command bytes would give. 0x90 and 0xD3,
        // for example, have the top bit set and would turn WantsReply true.
        m.Command = 0x33;
        m.WantsReply = false;
        m.Data.fill(0xCC);
        // Bytes of an earlier frame still lie beyond Len in a reused buffer.
        auto buf = Buffer(r.Wire, 0xEE);
        EXPECT_FALSE(m.Decode(buf, r.Len));
        // A failed decode reports 15 whatever the frame announced: the third row announces 8 + 2 =
        // 10 data bytes, and the last one announces none.
        EXPECT_EQ(m.DataLen, r.ExpectedDataLen);
        EXPECT_EQ(Bytes(m.Data.begin(), m.Data.end()), Bytes(LanMaxData, 0));
        // The source is taken from byte 0 even when the rest of the frame is refused.
        EXPECT_EQ(m.SrcAddr, r.Wire[0] >> 3);
        if (r.CommandKept) {
            EXPECT_EQ(m.Command, 0x33);
            EXPECT_FALSE(m.WantsReply);
        } else {
            EXPECT_EQ(m.Command, 7);
            EXPECT_TRUE(m.WantsReply);
        }
        // With DataLen at 15, Assign overwrites all of the copy's 0xCC bytes, so no older data
        // survives in a reused message.
        TLanMsg copy;
        copy.Data.fill(0xCC);
        copy.Assign(m);
        EXPECT_EQ(Bytes(copy.Data.begin(), copy.Data.end()), Bytes(LanMaxData, 0))
            << "a copy of a failed message carries zero data bytes";
    }
}

TEST(Codec, HeaderEdgeCases) {
    std::array<uint8_t, LanMaxBytes> buf;
    const Bytes data(14, 1);
    struct LengthBits {
        uint8_t DataLen, Byte0Bit0, Byte1LengthBits;
    } lengths[] = {{7, 0, 7}, {8, 1, 0}, {14, 1, 6}};
    // The four length bits are split over two bytes, so 7 to 8 is where the carry moves: 7 is 0
    // and 7, 8 is 1 and 0, 14 is 1 and 6.
    for (const auto& l : lengths) {
        SCOPED_TRACE(int(l.DataLen));
        ASSERT_TRUE(EncodeLanMsg(false, false, 1, 3, 0x53, l.DataLen, data.data(), buf));
        EXPECT_EQ(buf[0] & 1, l.Byte0Bit0);
        EXPECT_EQ(buf[1] & 7, l.Byte1LengthBits);
    }

    // 33 << 3 is 0x108, which leaves 0x08 in a byte, hence source 1. Command 0x85 already has the
    // top bit set, so it decodes as command 5 with a reply wanted although the encoder was told
    // otherwise. A null data pointer goes with length 0.
    ASSERT_TRUE(EncodeLanMsg(false, false, 33, 3, 0x85, 0, nullptr, buf));
    EXPECT_EQ(buf[0] >> 3, 1) << "only the low 5 bits of the source address remain";
    EXPECT_EQ(buf[2], 0x85) << "the command is written unmasked";
    TLanMsg m;
    ASSERT_TRUE(m.Decode(buf, 3));
    EXPECT_EQ(m.Command, 5);
    EXPECT_TRUE(m.WantsReply);

    // Short form: 2 bytes give no data; bit 0 of byte 0 is ignored; up to 14 data bytes.
    for (uint8_t len = 2; len <= 16; ++len) {
        SCOPED_TRACE(int(len));
        Bytes wire{0x0B, 0x07};
        for (uint8_t i = 2; i < len; ++i)
            wire.push_back(i);
        auto in = Buffer(wire, 0xEE);
        TLanMsg s;
        ASSERT_TRUE(s.Decode(in, len));
        EXPECT_EQ(s.DstAddr, 0);
        EXPECT_EQ(s.SrcAddr, 1);
        EXPECT_EQ(s.DataLen, len - 2);
        EXPECT_EQ(Bytes(s.Data.begin(), s.Data.begin() + s.DataLen),
                  Bytes(wire.begin() + 2, wire.end()));
        EXPECT_EQ(Bytes(s.Data.begin() + s.DataLen, s.Data.end()),
                  Bytes(LanMaxData - s.DataLen, 0));
    }

    // Extra bytes beyond a long form's announced length are ignored.
    auto longer = Buffer({0x08, 0x19, 0x5A, 0x42, 0x99, 0x98});
    ASSERT_TRUE(m.Decode(longer, 6));
    EXPECT_EQ(m.DataLen, 1);
    EXPECT_EQ(m.Data[1], 0);
}

TEST(Message, AssignCopiesOnlyDataLenBytesAndFirstDataByteReadsBeyond) {
    TLanMsg five;
    five.DataLen = 5;
    five.Data = {1, 2, 3, 4, 5};
    TLanMsg two;
    two.SrcAddr = 3;
    two.DstAddr = 1;
    two.Command = 83;
    two.IsReply = true;
    two.DataLen = 2;
    // The 7s lie beyond DataLen and must not reach the slot, which keeps 3, 4, 5 from the message
    // assigned before.
    two.Data = {9, 8, 7, 7, 7, 7};

    TLanMsg slot;
    slot.Assign(five);
    slot.Assign(two);
    EXPECT_EQ(slot.SrcAddr, 3);
    EXPECT_EQ(slot.DstAddr, 1);
    EXPECT_EQ(slot.Command, 83);
    EXPECT_TRUE(slot.IsReply);
    EXPECT_FALSE(slot.WantsReply);
    EXPECT_EQ(slot.DataLen, 2);
    EXPECT_EQ(Bytes(slot.Data.begin(), slot.Data.begin() + 6), (Bytes{9, 8, 3, 4, 5, 0}));

    TLanMsg empty;
    empty.DataLen = 0;
    // DataLen 0 copies no data, so the 9 from the previous message stays in place. Callers of
    // FirstDataByte must check DataLen themselves.
    slot.Assign(empty);
    EXPECT_EQ(slot.FirstDataByte(), 9) << "the first data byte is read whatever DataLen says";
}

TEST(Message, Answers) {
    // An answer matches crosswise: its source is the request's destination (3), its destination
    // the request's source (1), and the command is equal. The reply flag counts only if the
    // request wants a reply.
    TLanMsg req;
    req.SrcAddr = 1;
    req.DstAddr = 3;
    req.Command = 83;
    struct Row {
        const char* Name;
        bool ReqWantsReply;
        uint8_t Src, Dst, Command;
        bool IsReply, WantsReply;
        bool Expected;
    } rows[] = {
        {"the reply", true, 3, 1, 83, true, false, true},
        {"reply flag missing while the request wants one", true, 3, 1, 83, false, false, false},
        {"no reply flag needed when the request wants none", false, 3, 1, 83, false, false, true},
        {"the reply's own WantsReply plays no part", true, 3, 1, 83, true, true, true},
        {"other destination", true, 3, 2, 83, true, false, false},
        {"other source", true, 4, 1, 83, true, false, false},
        {"other command", true, 3, 1, 90, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        req.WantsReply = r.ReqWantsReply;
        TLanMsg m;
        m.SrcAddr = r.Src;
        m.DstAddr = r.Dst;
        m.Command = r.Command;
        m.IsReply = r.IsReply;
        m.WantsReply = r.WantsReply;
        m.DataLen = 3;
        m.Data[0] = 0x42; // data never takes part
        EXPECT_EQ(m.Answers(req), r.Expected);
    }
}

} // namespace
