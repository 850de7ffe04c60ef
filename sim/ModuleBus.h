#pragma once
// The bus behind the twin's adapter, with the DOZ Iviro module and the other nodes on
// it: network messages in, the frames they cause out. No descriptor, no clock and no
// thread: the twin's I/O loop feeds it, and a test can drive it directly.
#include "DeviceTwin.h"
#include "FaultScript.h"
#include "uMessages.h"

#include <cstdint>
#include <vector>

namespace sim {

// A message's bytes in the long or short form, by the program's own codec; empty when
// the codec refuses it.
std::vector<uint8_t> EncodeMessage(const TLanMsg& m);

// A frame for the PC that a message on the bus caused.
struct BusFrame {
    std::vector<uint8_t> Wire; // the whole frame as the adapter writes it
    bool Deferred = false;     // leaves DelayMs after the request instead of at once
    int DelayMs = 0;
};

class ModuleBus {
public:
    // With attached, a first module goes on the bus with modeByte. completeLength: the
    // bytes from address 0 that a whole programming writes (0: the reference's size).
    ModuleBus(uint8_t modeByte, std::vector<uint8_t> reference, int completeLength = 0,
              bool attached = true);

    // The module is taken off the bus: node 3 answers nothing until one is attached.
    void Detach();
    // A fresh, erased module goes on the bus; false when one is attached already.
    bool Attach(uint8_t modeByte);
    bool Attached() const { return !Modules_.empty() && Modules_.back().Attached; }
    // The attached module answers none of the next Count mode queries, as while it
    // restarts; false when none is attached.
    bool Quiet(int Count);
    // Every module that has been on the bus, in order; the last is the one attached now
    // or, while none is, the last one taken off.
    const std::vector<ModuleRecord>& Modules() const { return Modules_; }

    // A message the adapter put on the bus, with the fault chosen for it: what the
    // module answers. Counts into counters (mode queries, blocks, refusals, the PC's
    // automatic answers); the caller holds what guards them and the memory.
    std::vector<BusFrame> Carry(const TLanMsg& msg, const Fault& fault, TwinCounters& counters);

    // The other nodes' unsolicited traffic, one frame each.
    // Node 2 asks the PC for an answer. Its two data bytes carry number (low byte first),
    // which the PC ignores, so that a test can tell which requests reached the PC.
    std::vector<uint8_t> Node2Request(uint16_t number) const;
    std::vector<uint8_t> StatusBroadcast(); // a command-7 broadcast, its byte changed
    std::vector<uint8_t> FloodMessage();    // the chatty node's next message

    // The memory of the last module (see Modules); erased memory before the first.
    const std::vector<uint8_t>& Memory() const;

private:
    // Whether the block of msg written at address is the reference's there (true
    // without a reference). A block past the reference's end differs from it.
    bool MatchesReference(int address, const TLanMsg& msg) const;
    std::vector<BusFrame> Program(const TLanMsg& msg, const Fault& fault, TwinCounters& counters);

    std::vector<uint8_t> Reference_;
    int CompleteLength_;
    std::vector<ModuleRecord> Modules_;
    uint8_t BroadcastByte_ = 0;
    uint16_t FloodSeq_ = 0;
    int QuietQueries_ = 0; // mode queries the attached module leaves unanswered
};

} // namespace sim
