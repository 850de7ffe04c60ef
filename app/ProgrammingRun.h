#pragma once
// One programming run of the DOZ Iviro module, and the operating-mode query:
// the protocol side of the programmer, kept apart from the window so that any
// front end (the main window, a terminal) drives the very same steps.
#include "AnsiText.h"

#include <cstdint>
#include <string>

class TAdapter;

// What a run needs from the front end that shows it. Everything is called on the
// thread that runs the run: the window's main thread, or the thread that a terminal
// front end gives each adapter (with the adapter created on that thread, so that its
// received messages are dispatched there).
class TRunHost {
public:
    virtual ~TRunHost() = default;

    virtual void ClearLog() = 0;
    virtual void ClearPercentage() = 0;
    // Appends one line to the log box.
    virtual void LogLine(const AnsiString& Text) = 0;
    // Shows the log box's new lines now, although the run keeps the thread busy.
    virtual void RepaintLog() = 0;
    virtual void EnableModeQuery(bool Enabled) = 0;
    virtual void SetProgressMax(int32_t Max) = 0;
    virtual void ShowProgress(int32_t Position, const AnsiString& Percentage) = 0;
    // Handles whatever the user and the connection have queued meanwhile.
    virtual void ProcessEvents() = 0;
    virtual bool StopRequested() const = 0;
    virtual void ClearStopRequest() = 0;
    // Each returns when it is over.
    virtual void Tone(unsigned FrequencyHz, unsigned DurationMs) = 0;
    virtual void Sleep(unsigned Ms) = 0;
};

enum class TRunEnd {
    NotOpened,          // no adapter
    StoppedBeforeStart, // a stop request came before the first block
    Stopped,            // a stop request came between blocks
    Succeeded,
    Failed // five requests in a row for one block went unanswered
};

// The module's programming protocol.
constexpr uint8_t PcNode = 1;        // the PC's own node address on the bus
constexpr uint8_t ModuleNode = 3;    // the DOZ Iviro module's node address
constexpr uint8_t CmdProgram = 83;   // one 8-byte block: 2 address bytes and the bytes
constexpr uint8_t CmdModeQuery = 90; // the module's operating mode
constexpr uint8_t BlockAccepted = 8; // first reply byte when the module took the block
constexpr int32_t BlockBytes = 8;
constexpr int32_t PacketBytes = 2 + BlockBytes;
constexpr int32_t RequestTimeoutMs = 100;
constexpr int32_t MaxAttempts = 5; // unanswered requests in a row for one block

// What a run did on the wire, for the journal. Counted from what the run sees anyway;
// counting changes none of its steps or waits.
struct TRunStats {
    int64_t BlocksSent = 0; // programming requests that went out (one block each)
    int64_t Resends = 0;    // of those, requests for a block this run had sent before
    int64_t Misses = 0;     // requests the run counted as unanswered
    int64_t Refusals = 0;   // replies whose first byte was not BlockAccepted
    // Exchanges after which the run went back to a block before the one just answered
    // (a reply after one or more misses).
    int64_t Rewinds = 0;
    // Replies that came after their attempt's wait had ended, each counted to the attempt
    // it answered (the link's account, see TAdapter::Request).
    int64_t LateReplies = 0;
    // The address the run had reached (its progress) when a stop ended it between blocks.
    int32_t StoppedAt = 0;
};

// The line a front end prints when a stop ended a run between blocks: where it stopped,
// and that the module, holding part of the image, must be programmed again.
std::string StoppedRunLine(int32_t StoppedAt);

// Sends the built-in image from address 0 to SendLength, block by block, with the
// resends and rewinds the module's protocol calls for, and tells Host what to show.
// Stats, when given, is filled from zero.
TRunEnd RunProgramming(TAdapter& Adapter, TRunHost& Host, TRunStats* Stats = nullptr);

// Outcome of the operating-mode query.
enum class TModeQueryResult {
    NotOpened,
    NoReply,
    UpdateAllowed, // first reply byte 0
    Updating       // any other first reply byte
};

TModeQueryResult QueryOperatingMode(TAdapter& Adapter);

// What the window's log, doz-flash and the station say of a mode the module answered
// with (UpdateAllowed or Updating).
AnsiString ModeQueryText(TModeQueryResult Mode);

// The share of the image sent up to Address, as the window shows it: 4 significant
// digits, trailing zeros dropped, Separator as the decimal separator, then "%".
AnsiString PercentText(int32_t Address, const AnsiString& Separator);

// The 10 bytes of a programming request for the block at Address (0 <= Address < SendLength).
void BuildPacket(int32_t Address, uint8_t (&Packet)[PacketBytes]);
