// The bus behind the twin's adapter, driven without a terminal: a message in, the
// module's frames out, read back with the tests' own wire code.
#include <gtest/gtest.h>

#include "ModuleBus.h"
#include "Wire.h"

#include <string>

namespace {

// The data of a programming message: the address, low byte first, then eight bytes counting up
// from seed. Block(0x0010, 0x30) gives 10 00 30 31 32 33 34 35 36 37.
Bytes Block(uint16_t address, uint8_t seed) {
    Bytes data{static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
    for (uint8_t i = 0; i < 8; ++i)
        data.push_back(static_cast<uint8_t>(seed + i));
    return data;
}

// The seeds used here, 0x10, 0x30 and 0x40, never produce 0xFF, so a written byte can be told from
// an erased one. Keep that in mind when choosing another.
TLanMsg ProgramMsg(uint16_t address, uint8_t seed = 0x10) {
    return MakeMsg(sim::PcNode, sim::ModuleNode, sim::CmdProgram, Block(address, seed), true);
}

// The message a frame for the PC carries; nullopt when the frame is not a sound one.
std::optional<TLanMsg> Carried(const Bytes& wire) {
    const auto frame = ParseWire(wire);
    // A wrong checksum, a bad escape or another frame type all give nullopt. The row with the
    // corrupted reply relies on this.
    if (!frame || !frame->SumOk || !frame->EscapesOk || frame->Type != WireNetInType)
        return std::nullopt;
    // Decode gets a full-size buffer and the used length beside it, so the payload is copied into
    // a zeroed array first.
    std::array<uint8_t, LanMaxBytes> buf{};
    std::copy(frame->Payload.begin(), frame->Payload.end(), buf.begin());
    TLanMsg m;
    if (!m.Decode(buf, static_cast<uint8_t>(frame->Payload.size())))
        return std::nullopt;
    return m;
}

// One message, the fault applied to it and what must come of both. Rows are filled by position, so
// a new field belongs at the end with a default; a row may stop early when the remaining defaults
// fit.
struct Row {
    std::string Name;
    TLanMsg Msg;
    sim::Fault Fault;
    size_t Frames;         // frames for the PC
    bool Sound = true;     // each one a well-formed reply of the module
    uint8_t FirstByte = 0; // its first data byte
    bool Deferred = false; // held back by the fault's delay
    uint64_t Written = 0;  // BlocksWritten
    uint64_t Refused = 0;  // Refusals
    uint64_t Mode = 0;     // ModeQueries
    uint64_t Answers = 0;  // AutoAnswers
};

// Addresses must be multiples of 8: 0x0010 passes and 0x0011 is refused, while 0xFFF8 is the last
// block, ending at 0xFFFF. Late, Corrupt and Duplicate change only the reply, so the block is
// written once; NoReply and Refuse leave the memory alone.
const std::vector<Row> Rows = {
    {"ProgramTaken", ProgramMsg(0x0010), {}, 1, true, sim::BlockTaken, false, 1, 0},
    {"ProgramMisalignedRefused", ProgramMsg(0x0011), {}, 1, true, sim::BlockRefused, false, 0, 1},
    {"ProgramShortRefused",
     MakeMsg(sim::PcNode, sim::ModuleNode, sim::CmdProgram, {0x10, 0x00, 1, 2}, true),
     {},
     1,
     true,
     sim::BlockRefused,
     false,
     0,
     1},
    {"ProgramLastBlockTaken", ProgramMsg(0xFFF8), {}, 1, true, sim::BlockTaken, false, 1, 0},
    {"FaultNoReplyWritesNothing", ProgramMsg(0x0010), {sim::FaultKind::NoReply}, 0},
    {"FaultRefuse",
     ProgramMsg(0x0010),
     {sim::FaultKind::Refuse},
     1,
     true,
     sim::BlockRefused,
     false,
     0,
     1},
    {"FaultLateIsDeferred",
     ProgramMsg(0x0010),
     {sim::FaultKind::Late, 250},
     1,
     true,
     sim::BlockTaken,
     true,
     1,
     0},
    {"FaultCorruptBreaksTheChecksum",
     ProgramMsg(0x0010),
     {sim::FaultKind::Corrupt},
     1,
     false,
     0,
     false,
     1,
     0},
    {"FaultDuplicateAnswersTwice",
     ProgramMsg(0x0010),
     {sim::FaultKind::Duplicate},
     2,
     true,
     sim::BlockTaken,
     false,
     1,
     0},
    {"ModeQuery",
     MakeMsg(sim::PcNode, sim::ModuleNode, sim::CmdMode, {0x01, 0xC0, 0xFF}, true),
     {},
     1,
     true,
     0x5C,
     false,
     0,
     0,
     1},
    {"PcAnswersNode2",
     MakeMsg(sim::PcNode, sim::Node2, sim::CmdAnswer, {}, false, true),
     {},
     0,
     true,
     0,
     false,
     0,
     0,
     0,
     1},
    {"OtherCommandToTheModuleUnanswered",
     MakeMsg(sim::PcNode, sim::ModuleNode, 40, {1}, true),
     {},
     0},
};

TEST(ModuleBus, EachMessageAndFaultGivesTheModulesFramesAndCounts) {
    for (const Row& row : Rows) {
        SCOPED_TRACE(row.Name);
        // A new bus and new counters for each row, so the counts and the memory come from this one
        // message.
        sim::ModuleBus bus(0x5C, {});
        sim::TwinCounters counters;
        const std::vector<sim::BusFrame> out = bus.Carry(row.Msg, row.Fault, counters);
        // A failed ASSERT ends the whole test, later rows included; SCOPED_TRACE names the row
        // where it stopped.
        ASSERT_EQ(out.size(), row.Frames);
        for (const sim::BusFrame& frame : out) {
            EXPECT_EQ(frame.Deferred, row.Deferred);
            if (row.Deferred) {
                EXPECT_EQ(frame.DelayMs, row.Fault.DelayMs);
            }
            const auto reply = Carried(frame.Wire);
            ASSERT_EQ(reply.has_value(), row.Sound);
            // A frame that is meant to be broken has no message to look at; its count and delay
            // have been checked already.
            if (!reply)
                continue;
            EXPECT_EQ(reply->SrcAddr, sim::ModuleNode);
            EXPECT_EQ(reply->DstAddr, sim::PcNode);
            EXPECT_EQ(reply->Command, row.Msg.Command);
            EXPECT_TRUE(reply->IsReply);
            EXPECT_EQ(reply->Data[0], row.FirstByte);
        }
        EXPECT_EQ(counters.BlocksWritten, row.Written);
        EXPECT_EQ(counters.Refusals, row.Refused);
        EXPECT_EQ(counters.ModeQueries, row.Mode);
        EXPECT_EQ(counters.AutoAnswers, row.Answers);
        const uint16_t address = static_cast<uint16_t>(row.Msg.Data[0] | (row.Msg.Data[1] << 8));
        // The sum is an int, so 0xFFF8 + 8 is 0x10000 and does not wrap to 0; the last block is
        // checked like the others.
        if (row.Msg.Command == sim::CmdProgram && address + 8 <= sim::ModuleMemorySize) {
            const bool written = row.Written == 1;
            const std::vector<uint8_t>& memory = bus.Memory();
            // The first data byte is 0x10 in these rows, so anything but 0xFF means that the block
            // was written. Refused and unanswered requests must leave the byte erased.
            EXPECT_EQ(memory[address] != 0xFF, written);
            if (written) {
                // Data bytes 0 and 1 are the address, 2 to 9 the block itself.
                EXPECT_TRUE(std::equal(row.Msg.Data.begin() + 2, row.Msg.Data.begin() + 10,
                                       memory.begin() + address));
            }
        }
    }
}

TEST(ModuleBus, BlocksThatDifferFromTheReferenceAreCountedAsWritten) {
    std::vector<uint8_t> reference(sim::ModuleMemorySize, 0xFF);
    const TLanMsg same = ProgramMsg(0x0100, 0x30);
    // Only the block at 0x0100 is put into the reference; 0x0108 stays erased there. The same data
    // sent to both addresses therefore matches once and differs once, and both are still written.
    std::copy(same.Data.begin() + 2, same.Data.begin() + 10, reference.begin() + 0x0100);
    sim::ModuleBus bus(0, reference);
    sim::TwinCounters counters;
    bus.Carry(same, {}, counters);
    bus.Carry(ProgramMsg(0x0108, 0x30), {}, counters);
    EXPECT_EQ(counters.BlocksWritten, 2u);
    EXPECT_EQ(counters.BlockMismatches, 1u);
}

TEST(ModuleBus, OtherNodesSpeakInSoundFramesAndBroadcastsNeverRepeat) {
    sim::ModuleBus bus(0, {});
    const auto request = Carried(bus.Node2Request(0x1234));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->SrcAddr, sim::Node2);
    EXPECT_EQ(request->DstAddr, sim::PcNode);
    EXPECT_EQ(request->Command, sim::CmdAnswer);
    EXPECT_TRUE(request->WantsReply);
    EXPECT_EQ(request->DataLen, 2);
    EXPECT_EQ(request->Data[0], 0x34) << "its number, low byte first";
    EXPECT_EQ(request->Data[1], 0x12);
    uint8_t last = 0;
    // More rounds than a byte has values, so the step where it wraps is covered too. Only
    // neighbours are compared, since 256 values can't stay distinct over 300 messages.
    for (int i = 0; i < 300; ++i) {
        const auto broadcast = Carried(bus.StatusBroadcast());
        ASSERT_TRUE(broadcast);
        EXPECT_EQ(broadcast->DstAddr, 0);
        EXPECT_EQ(broadcast->Command, sim::CmdStatus);
        if (i > 0) {
            EXPECT_NE(broadcast->Data[0], last);
        }
        last = broadcast->Data[0];
    }
    const auto first = Carried(bus.FloodMessage());
    const auto second = Carried(bus.FloodMessage());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->DstAddr, sim::PcNode);
    EXPECT_NE(first->Data[0], second->Data[0]);
}

} // namespace

TEST(ModuleBus, SwappedModulesStartErasedAndEachCountsItsWholeProgrammings) {
    // A two-block image: a whole programming writes 0x0000 and 0x0008.
    std::vector<uint8_t> reference(16, 0xFF);
    // Together these two cover the 16 bytes of the reference, so a module holding both matches it.
    const TLanMsg first = ProgramMsg(0x0000, 0x30), second = ProgramMsg(0x0008, 0x40);
    std::copy(first.Data.begin() + 2, first.Data.begin() + 10, reference.begin());
    std::copy(second.Data.begin() + 2, second.Data.begin() + 10, reference.begin() + 8);
    sim::ModuleBus bus(0x11, reference);
    sim::TwinCounters counters;
    const TLanMsg query =
        MakeMsg(sim::PcNode, sim::ModuleNode, sim::CmdMode, {1, 0xC0, 0xFF}, true);
    // Programmed, with the first block written twice (a resend): one whole programming;
    // then once more.
    for (const TLanMsg* m : {&first, &first, &second, &first, &second})
        EXPECT_EQ(bus.Carry(*m, {}, counters).size(), 1u);

    bus.Detach();
    EXPECT_FALSE(bus.Attached());
    // A message carried without a module gives no frame and must not count: the totals below stay
    // at five blocks for the first module and six in all.
    EXPECT_TRUE(bus.Carry(query, {}, counters).empty());
    EXPECT_TRUE(bus.Carry(first, {}, counters).empty());
    EXPECT_EQ(bus.Memory()[0], first.Data[2]) << "the last module's memory until the next";

    ASSERT_TRUE(bus.Attach(0x22));
    // Refused while a module is attached. The mode reply below, 0x22 and not 0x33, shows that the
    // attached one was left as it was.
    EXPECT_FALSE(bus.Attach(0x33));
    // A new module begins erased over its whole memory and takes nothing over from the one before
    // it.
    EXPECT_EQ(bus.Memory(), std::vector<uint8_t>(sim::ModuleMemorySize, 0xFF));
    const std::vector<sim::BusFrame> reply = bus.Carry(query, {}, counters);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(Carried(reply[0].Wire)->Data[0], 0x22);
    bus.Carry(second, {}, counters);

    // Records stay in the order of attaching, and a detached module keeps its own.
    const std::vector<sim::ModuleRecord>& modules = bus.Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].ModeByte, 0x11);
    EXPECT_EQ(modules[0].BlocksWritten, 5u);
    // The blocks came as first, first, second, first, second. The third completes one programming
    // and the fifth another; the resent block adds to BlocksWritten but not to this count.
    EXPECT_EQ(modules[0].TimesProgrammed, 2u);
    EXPECT_FALSE(modules[0].Attached);
    EXPECT_EQ(modules[1].BlocksWritten, 1u);
    EXPECT_EQ(modules[1].TimesProgrammed, 0u);
    EXPECT_TRUE(modules[1].Attached);
    // Five blocks of the first module and one of the second: these counters run on across a swap,
    // while each record counts only its own module.
    EXPECT_EQ(counters.BlocksWritten, 6u);

    const sim::TwinVerdict v = sim::MakeVerdict(counters, modules, reference, 16);
    ASSERT_EQ(v.Modules.size(), 2u);
    // The first module is judged by its own memory even though it is gone. The second got only the
    // block at 0x0008, so its bytes 0 to 7 are still 0xFF and differ from the reference.
    EXPECT_TRUE(v.Modules[0].MemoryMatches);
    EXPECT_FALSE(v.Modules[1].MemoryMatches);
    EXPECT_FALSE(v.MemoryMatches) << "the top-level fields are the last module's";
    EXPECT_NE(sim::VerdictLine(v).find("modules: 1 programmed 2 times, 2 not programmed"),
              std::string::npos)
        << sim::VerdictLine(v);
}

TEST(ModuleBus, WithoutAModuleNodeThreeIsSilentUntilOneIsAttached) {
    // The last argument starts the bus with no module, so no record exists until Attach makes the
    // first.
    sim::ModuleBus bus(0, {}, 0, false);
    sim::TwinCounters counters;
    EXPECT_TRUE(bus.Modules().empty());
    EXPECT_TRUE(bus.Carry(ProgramMsg(0), {}, counters).empty());
    ASSERT_TRUE(bus.Attach(5));
    // The same message that went unanswered above now gets its one reply, so the module's absence
    // alone was the cause.
    EXPECT_EQ(bus.Carry(ProgramMsg(0), {}, counters).size(), 1u);
    EXPECT_EQ(bus.Modules().size(), 1u);
}
