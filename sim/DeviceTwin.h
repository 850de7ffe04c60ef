#pragma once
// The device twin: the far side of the programmer's serial line. A simulated USB
// adapter on a pseudo-terminal, registered where the D2XX layer looks for devices, with
// the vehicle bus behind it: the DOZ Iviro module at node 3 and, by option, other nodes
// that talk on their own. One I/O thread does all the work; the accessors may be
// called from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FaultScript.h"
#include "uMessages.h"

namespace sim {

// The adapter's line: 115200 baud, 8 data bits, 2 stop bits, no parity: 11 bit times a
// byte with the start bit.
constexpr int64_t LineByteNs = 11LL * 1'000'000'000 / 115200;

constexpr uint8_t PcNode = 1;      // the programmer's own address on the bus
constexpr uint8_t Node2 = 2;       // the node that asks the PC for automatic answers
constexpr uint8_t ModuleNode = 3;  // the DOZ Iviro module
constexpr uint8_t CmdAnswer = 1;   // request for, and the automatic answer to it
constexpr uint8_t CmdStatus = 7;   // the broadcast status message
constexpr uint8_t CmdProgram = 83; // write 8 bytes of program memory
constexpr uint8_t CmdMode = 90;    // operating-mode query
constexpr uint8_t BlockTaken = 8;  // first reply byte that accepts a block
constexpr uint8_t BlockRefused = 0;
constexpr int ModuleMemorySize = 65536;

// One module that has been on the bus, attached now or earlier, and what was done to it.
struct ModuleRecord {
    uint8_t ModeByte = 0; // its reply to the mode query
    std::vector<uint8_t> Memory = std::vector<uint8_t>(ModuleMemorySize, 0xFF); // erased
    uint64_t BlocksWritten = 0;
    uint64_t BlockMismatches = 0; // blocks written that differ from the reference there
    // Times every block of 0..CompleteLength has been written since the last time (or
    // since it was attached): whole programmings, however many resends each took.
    uint64_t TimesProgrammed = 0;
    bool Attached = false;
    std::vector<bool> Written; // per block since the last whole programming
    size_t WrittenCount = 0;
};

struct TwinOptions {
    std::string Description = "Orvane USB adapter";
    // The adapter's USB serial number; empty: registered under the description alone.
    std::string SerialNumber;
    std::string RegistryDir;    // empty: RegistryDir(), where the D2XX layer looks
    uint8_t ModeByte = 0;       // first byte of the mode query's reply; 0 means update allowed
    bool ModuleAttached = true; // false: no module on the bus until AttachModule
    // Bytes from address 0 that a whole programming writes, for the modules' count of
    // whole programmings; 0: the reference's size.
    int CompleteLength = 0;
    // The image the module should end up holding. When set, every block the module
    // writes is compared with it at the block's address as it is written, so a
    // misaddressed or corrupted write is counted at once (BlockMismatches).
    std::vector<uint8_t> Reference;

    // Pacing like a real adapter: every byte takes its 115200 8N2 wire time in both
    // directions, and every USB transfer LatencyMs more. Off: as fast as possible.
    bool Pace = false;
    double LatencyMs = 1.0;
    // How the paced adapter hands received bytes to the PC. Packets: as its FTDI chip
    // does, one USB transfer for the bytes collected until the event character (CR),
    // until 62 bytes, or until its latency timer (LatencyTimerMs after the packet's
    // first byte; the programmer asks for 5 ms) runs out. Bytes: every byte a transfer
    // of its own, the worst case.
    enum class PaceKind { Packets, Bytes };
    PaceKind PaceBy = PaceKind::Packets;
    double LatencyTimerMs = 5.0;
    // The adapter acknowledges a frame only after the replies that the frame caused at
    // once (as one that holds its acknowledgement back until the bus is done); a late
    // reply still comes after it.
    bool AckAfterReply = false;

    // Sees every write to the PC (ToHost) and every read from it, with the monotonic
    // time (ns) of the call; on the I/O thread. Empty: not called.
    std::function<void(bool ToHost, int64_t Ns, std::span<const uint8_t> Bytes)> WireTap;

    FaultScript Faults; // by the number of the command-83 frame, from 1
    RandomFaults Random;

    // After the n-th well-formed frame from the PC (from 1; 0: never) the adapter is
    // pulled out: the frame goes unanswered, the master closes and the link goes away.
    uint64_t UnplugAfterFrame = 0;
    int ReplugAfterMs = -1; // plugged in again (new terminal, same name); <0: never

    int Node2PeriodMs = 0;     // node 2 asks the PC for an answer this often; 0: never
    int BroadcastPeriodMs = 0; // a command-7 broadcast this often; 0: never
    double FloodPerSecond = 0; // unsolicited messages to the PC per second; 0: none
    int NoisePeriodMs = 0;     // a noise report this often; 0: never
    uint8_t NoiseLevel = 0x20;

    // Notable events (unplug, faults, malformed frames), one line each; called on the
    // I/O thread. Empty: not called.
    std::function<void(const std::string&)> Log;
    // Each mode query that reached the bus, and whether the module answered it; called
    // on the I/O thread once the answer (if any) is on its way. Empty: not called.
    std::function<void(bool Answered)> ModeQuerySeen;
};

struct TwinCounters {
    std::array<uint64_t, 256> FramesByType{}; // well-formed frames from the PC
    uint64_t Frames = 0;                      // well-formed frames from the PC, all types
    uint64_t Malformed = 0;                   // dropped: bad checksum, length, overflow
    uint64_t AcksSent = 0;
    uint64_t ProgramRequests = 0; // command-83 frames to the module
    uint64_t BlocksWritten = 0;
    uint64_t BlockMismatches = 0; // blocks written that differ from Reference there
    uint64_t Refusals = 0;        // command-83 replies whose first byte is not 8
    uint64_t ModeQueries = 0;
    uint64_t FaultsInjected = 0;
    uint64_t Node2Requests = 0; // command-1 requests that node 2 sent, numbered from 1
    uint64_t AutoAnswers = 0;   // the PC's answers to them
    uint64_t RepliesSent = 0;   // type-25 frames of the module
    uint64_t Unplugs = 0;
    uint64_t Plugs = 0;     // replugs, not counting the first
    uint64_t HostOpens = 0; // opens of the slave by anyone but the twin
    uint64_t HostCloses = 0;
    uint64_t BytesReceived = 0; // wire bytes from the PC
    uint64_t BytesSent = 0;     // wire bytes to the PC
    uint64_t Transfers = 0;     // writes to the PC (USB transfers when paced)
    uint64_t TxDropped = 0;     // unsolicited frames lost to a full adapter buffer
};

// When the twin really put one of the module's replies to a programming request on the
// wire, by its own clock: a loaded machine fires the twin's timers late, so a reply
// scripted 450 ms late may go out later than the program's cover for it.
struct ReplySend {
    uint64_t Request = 0; // the number of the command-83 frame it answers, from 1
    FaultKind Fault = FaultKind::Answer;
    int Copy = 0;        // 0: the reply; 1: the second copy of a duplicated one
    int64_t FrameNs = 0; // monotonic ns: when the twin had the request's frame whole
    // Monotonic ns: when the write that finished the reply's bytes began (the program
    // cannot have framed it earlier); -1 while on its way, or lost with the adapter.
    int64_t SentNs = -1;
};

class DeviceTwin {
public:
    explicit DeviceTwin(TwinOptions options = {});
    ~DeviceTwin(); // Stop()
    DeviceTwin(const DeviceTwin&) = delete;
    DeviceTwin& operator=(const DeviceTwin&) = delete;

    // Registers the adapter and starts the I/O thread. "" on success, else the reason
    // (e.g. a live twin already holds the name); a failed start leaves nothing behind.
    std::string Start();
    // Ends the I/O thread, removes the link and gives up the name. Idempotent.
    void Stop();
    bool Running() const;

    // Before Start only.
    void SetFaultScript(FaultScript script);

    // The registered link and the terminal it points at; empty while unplugged.
    std::string LinkPath() const;
    std::string SlavePath() const;

    TwinCounters Counters() const;
    std::vector<uint8_t> Memory() const; // the module's 64 KiB program memory
    // The address of every command-83 frame the module got, in order of arrival.
    std::vector<uint16_t> RequestAddresses() const;
    // Monotonic time (ns) at which each of those frames had arrived whole.
    std::vector<int64_t> RequestTimesNs() const;
    // Monotonic time (ns) at which node 2 put each of its requests on the line: entry
    // n - 1 for the request numbered n (the number modulo 65536 is in its data bytes).
    // Its bytes reach the PC's terminal at that time or later.
    std::vector<int64_t> Node2RequestTimesNs() const;
    // Every reply of the module to a programming request and every copy, in the order
    // they were made, with when each went out.
    std::vector<ReplySend> ReplySends() const;
    // Monotonic time (ns) of the last byte from the PC; 0 before the first.
    int64_t LastHostByteNs() const;

    // Waits until at least n command-83 frames have arrived; false on time-out.
    bool WaitForRequests(uint64_t n, int timeoutMs) const;
    // Waits until the counters satisfy done; false on time-out.
    bool WaitUntil(const std::function<bool(const TwinCounters&)>& done, int timeoutMs) const;

    // To the PC, in order with everything else the adapter sends (paced when pacing):
    void SendRawToHost(std::vector<uint8_t> wireBytes);
    void SendFrameToHost(uint8_t type, std::span<const uint8_t> payload);
    void SendMessageToHost(const TLanMsg& msg); // as a type-25 frame

    // Takes the module off the bus: node 3 answers nothing, the adapter stays. Returns
    // false when none was attached.
    bool DetachModule();
    // Puts a fresh, erased module on the bus that answers the mode query with modeByte;
    // false when one is attached already.
    bool AttachModule(uint8_t modeByte);
    // The attached module answers none of the next count mode queries (as while it
    // restarts); false when none is attached.
    bool QuietModule(int count);
    // Every module that has been on the bus, in order (the last: attached now, or the
    // last taken off).
    std::vector<ModuleRecord> Modules() const;

    // Pulls the adapter out / plugs it in again; return once done. Plug: "" or reason.
    void Unplug();
    std::string Plug();

private:
    struct Impl;
    std::unique_ptr<Impl> P;
};

// The end-of-run verdict: what the twin saw, and whether the module now holds the image.
struct TwinVerdict {
    TwinCounters Counters;
    bool MemoryMatches = false; // program memory 0x0000..compared-1 equals the reference
    int FirstMismatch = -1;     // address of the first differing byte, -1 if none
    int Compared = 0;           // bytes compared
    // Per module that has been on the bus, in order; the fields above are the last one's.
    struct Module {
        uint8_t ModeByte = 0;
        bool Attached = false;
        uint64_t BlocksWritten = 0;
        uint64_t BlockMismatches = 0;
        uint64_t TimesProgrammed = 0;
        bool MemoryMatches = false;
        int FirstMismatch = -1;
    };
    std::vector<Module> Modules;
    // When each of the module's replies to a programming request went out (ReplySends);
    // the JSON lists those that faults made late or repeated, and the slowest of the rest.
    std::vector<ReplySend> Replies;
};

// Compares the first `compare` bytes of memory with reference.
TwinVerdict MakeVerdict(const TwinCounters& counters, std::span<const uint8_t> memory,
                        std::span<const uint8_t> reference, int compare);
// The same with every module's: the memory fields are the last module's (the only one's,
// unless modules were swapped).
TwinVerdict MakeVerdict(const TwinCounters& counters, const std::vector<ModuleRecord>& modules,
                        std::span<const uint8_t> reference, int compare);
std::string VerdictLine(const TwinVerdict& verdict);
std::string VerdictJson(const TwinVerdict& verdict);

} // namespace sim
