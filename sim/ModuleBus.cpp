/*
 * Turns each message the adapter puts on the bus into the frames the module sends back, and builds
 * the unsolicited frames of the other nodes. Carry sorts messages by destination and command and
 * hands a programming request to Program, which applies the fault, writes the block and builds the
 * reply. Attach appends a record to Modules_ and Detach only marks the last one, so memory and
 * counts of earlier modules outlive a swap. Replies and unsolicited traffic share one path to the
 * wire: MakeMessage, EncodeMessage, then EncodeFrame.
 */
#include "ModuleBus.h"

#include "AdapterFrame.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace sim {

namespace {

constexpr uint8_t FloodNode = 5; // the chatty node of the flood option
constexpr uint8_t FloodCommand = 20;

TLanMsg MakeMessage(uint8_t src, uint8_t dst, uint8_t cmd, bool isReply, bool wantsReply,
                    std::initializer_list<uint8_t> data) {
    TLanMsg m;
    m.SrcAddr = src;
    m.DstAddr = dst;
    m.Command = cmd;
    m.IsReply = isReply;
    m.WantsReply = wantsReply;
    m.DataLen = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), m.Data.begin());
    return m;
}

std::vector<uint8_t> ModuleReply(uint8_t command, uint8_t firstByte, uint8_t checksumXor) {
    const TLanMsg reply = MakeMessage(ModuleNode, PcNode, command, true, false, {firstByte});
    return EncodeFrame(FrameNetIn, EncodeMessage(reply), checksumXor);
}

} // namespace

std::vector<uint8_t> EncodeMessage(const TLanMsg& m) {
    std::array<uint8_t, LanMaxBytes> buf{};
    if (!EncodeLanMsg(m.IsReply, m.WantsReply, m.SrcAddr, m.DstAddr, m.Command, m.DataLen,
                      m.Data.data(), buf))
        return {};
    // The codec's result is used only as success or failure here, so the length is worked out
    // again: a broadcast (destination 0) has a 2-byte header, other messages 3. A module reply
    // with one data byte thus gives 3 + 1 = 4 bytes, a one-byte broadcast 3.
    const size_t len = (m.DstAddr == 0 ? 2u : 3u) + m.DataLen;
    return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)};
}

// Reference_ is declared before CompleteLength_ and so is initialized first; the size must come
// from the member, as the parameter has been moved from by then. With neither a length nor a
// reference the result is 0 and no programming ever counts as complete.
ModuleBus::ModuleBus(uint8_t modeByte, std::vector<uint8_t> reference, int completeLength,
                     bool attached)
    : Reference_(std::move(reference)),
      CompleteLength_(
          std::clamp<int>(completeLength > 0 ? completeLength : static_cast<int>(Reference_.size()),
                          0, ModuleMemorySize)) {
    if (attached)
        Attach(modeByte);
}

void ModuleBus::Detach() {
    if (!Modules_.empty())
        Modules_.back().Attached = false;
}

bool ModuleBus::Quiet(int Count) {
    if (!Attached())
        return false;
    // Replaces what is left of an earlier count rather than adding to it.
    QuietQueries_ = Count;
    return true;
}

bool ModuleBus::Attach(uint8_t modeByte) {
    if (Attached())
        return false;
    // Silence asked for the previous module must not carry over to the new one.
    QuietQueries_ = 0;
    ModuleRecord& m = Modules_.emplace_back();
    m.ModeByte = modeByte;
    m.Attached = true;
    // One flag per whole 8-byte block, rounded down: a length of 20 gives 2 flags, and the last 4
    // bytes are not waited for.
    m.Written.assign(static_cast<size_t>(CompleteLength_ / 8), false);
    return true;
}

// The reference may dangle after the next Attach, which can move the records as the vector grows.
const std::vector<uint8_t>& ModuleBus::Memory() const {
    static const std::vector<uint8_t> erased(ModuleMemorySize, 0xFF);
    return Modules_.empty() ? erased : Modules_.back().Memory;
}

std::vector<BusFrame> ModuleBus::Carry(const TLanMsg& msg, const Fault& fault,
                                       TwinCounters& counters) {
    if (msg.DstAddr == ModuleNode) {
        if (msg.Command == CmdProgram && Attached())
            return Program(msg, fault, counters);
        if (!Attached())
            return {}; // no node 3 on the bus
        if (msg.Command == CmdMode) {
            if (QuietQueries_ > 0) {
                // A query swallowed here is not counted in ModeQueries.
                --QuietQueries_;
                return {};
            }
            ++counters.ModeQueries;
            return {BusFrame{ModuleReply(CmdMode, Modules_.back().ModeByte, 0)}};
        }
        return {};
    }
    if (msg.SrcAddr == PcNode && msg.DstAddr == Node2 && msg.Command == CmdAnswer && msg.IsReply)
        ++counters.AutoAnswers;
    return {};
}

bool ModuleBus::MatchesReference(int address, const TLanMsg& msg) const {
    if (Reference_.empty())
        return true;
    // Checked before the comparison so that it stays inside the reference: with 20 bytes, the
    // block at 16 would need 24 and counts as different.
    if (static_cast<size_t>(address) + 8 > Reference_.size())
        return false;
    return std::equal(msg.Data.begin() + 2, msg.Data.begin() + 10, Reference_.begin() + address);
}

std::vector<BusFrame> ModuleBus::Program(const TLanMsg& msg, const Fault& fault,
                                         TwinCounters& counters) {
    // Leaves before any memory or counter changes, so a lost request is not counted as a refusal
    // either.
    if (fault.Kind == FaultKind::NoReply)
        return {};
    // The address comes low byte first: 0x10, 0x02 is 0x0210 = 528, which is block 66.
    const int address = msg.Data[0] | (msg.Data[1] << 8);
    uint8_t result = BlockRefused;
    // Two address bytes and exactly eight data bytes; the alignment lets one flag stand for one
    // block, and the upper bound limits the copy below.
    const bool valid = msg.DataLen == 10 && address % 8 == 0 && address + 8 <= ModuleMemorySize;
    if (fault.Kind != FaultKind::Refuse && valid) {
        ModuleRecord& module = Modules_.back();
        std::copy(msg.Data.begin() + 2, msg.Data.begin() + 10, module.Memory.begin() + address);
        ++counters.BlocksWritten;
        ++module.BlocksWritten;
        // A mismatch is only counted: the block stays written and the answer is still BlockTaken.
        if (!MatchesReference(address, msg)) {
            ++counters.BlockMismatches;
            ++module.BlockMismatches;
        }
        const auto block = static_cast<size_t>(address / 8);
        // A block counts once per pass, and one beyond CompleteLength_ is stored without counting.
        // With a length of 16, writes at 0, 0 and 8 take WrittenCount to 1, 1 and 2, which
        // completes one programming; the flags then start afresh for the next.
        if (block < module.Written.size() && !module.Written[block]) {
            module.Written[block] = true;
            if (++module.WrittenCount == module.Written.size()) {
                ++module.TimesProgrammed;
                module.Written.assign(module.Written.size(), false);
                module.WrittenCount = 0;
            }
        }
        result = BlockTaken;
    } else {
        ++counters.Refusals;
    }
    // Any nonzero pattern breaks the checksum; this one flips several bits.
    const uint8_t spoil = fault.Kind == FaultKind::Corrupt ? 0x5A : 0;
    std::vector<uint8_t> wire = ModuleReply(CmdProgram, result, spoil);
    switch (fault.Kind) {
    case FaultKind::Late:
        return {BusFrame{std::move(wire), true, fault.DelayMs}};
    case FaultKind::Duplicate:
        // Braced initializers run left to right, so the first frame copies wire before the second
        // moves it. With no delay both leave at once.
        return {BusFrame{wire}, BusFrame{std::move(wire), fault.DelayMs > 0, fault.DelayMs}};
    default:
        return {BusFrame{std::move(wire)}};
    }
}

std::vector<uint8_t> ModuleBus::Node2Request(uint16_t number) const {
    return EncodeFrame(FrameNetIn, EncodeMessage(MakeMessage(Node2, PcNode, CmdAnswer, false, true,
                                                             {static_cast<uint8_t>(number),
                                                              static_cast<uint8_t>(number >> 8)})));
}

std::vector<uint8_t> ModuleBus::StatusBroadcast() {
    // A changing first byte, so that the PC's repeat filter lets each one pass.
    ++BroadcastByte_;
    return EncodeFrame(FrameNetIn, EncodeMessage(MakeMessage(Node2, 0, CmdStatus, false, false,
                                                             {BroadcastByte_})));
}

std::vector<uint8_t> ModuleBus::FloodMessage() {
    // Wraps to 0 after 65535; consecutive messages still differ.
    ++FloodSeq_;
    const TLanMsg m =
        MakeMessage(FloodNode, PcNode, FloodCommand, false, false,
                    {static_cast<uint8_t>(FloodSeq_), static_cast<uint8_t>(FloodSeq_ >> 8)});
    return EncodeFrame(FrameNetIn, EncodeMessage(m));
}

} // namespace sim
