#pragma once
// The far side of the adapter link for the adapter's tests: a pseudo-terminal
// registered in a temporary virtual-device registry, with the test standing at the
// master side as the USB adapter, plus the frame helpers that side needs.
#include "uAdapter.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline const char* const AdapterName = "Orvane USB adapter";

// The Qt application object that the hidden window needs; created once per process.
void EnsureQtApp();

// Runs Qt's pending events, then sleeps a little, until Done() or TimeoutMs has passed.
// Pumps nothing when Pump is false (the condition is still polled).
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs, bool Pump = false);

// The wire bytes of an adapter frame: payload last byte first, length, type, checksum,
// each escaped, then the carriage return. Length and checksum may be forced.
Bytes WireFrame(uint8_t Type, const Bytes& Payload);
Bytes WireFrameRaw(uint8_t Type, uint8_t Length, const Bytes& Payload, uint8_t ChecksumDelta = 0);
// An acknowledgement from the adapter (type 23, two bytes that nobody looks at).
Bytes AckWire();

// A frame as the program wrote it, taken apart by the rules of the wire.
struct TWireFrame {
    uint8_t Type = 0;
    uint8_t Length = 0;
    Bytes Payload;          // logical order
    bool SumOk = false;     // type + length + payload + checksum = 0 mod 256
    bool EscapesOk = false; // every 0x40 followed by 0x00 or 0xCD, one bare 0x0D at the end
};
std::optional<TWireFrame> ParseWire(const Bytes& Wire);

// The long or short form bytes of a network message.
Bytes MessageBytes(const TLanMsg& Msg);
TLanMsg MakeMsg(uint8_t Src, uint8_t Dst, uint8_t Cmd, Bytes Data = {}, bool WantsReply = false,
                bool IsReply = false);
// The type-25 frame carrying Msg.
Bytes NetInWire(const TLanMsg& Msg);

// A temporary registry: XDG_RUNTIME_DIR points into a fresh directory for the
// fixture's life, with the d2xx directory (0700) inside it.
class TTempRegistry {
public:
    TTempRegistry();
    ~TTempRegistry();
    TTempRegistry(const TTempRegistry&) = delete;
    TTempRegistry& operator=(const TTempRegistry&) = delete;

    std::string Root;
    std::string Dir; // Root + "/d2xx"
private:
    std::optional<std::string> OldRuntimeDir;
};

// One pseudo-terminal registered under a description. A reader thread on the
// master collects every frame the program writes and answers each with what the
// responder gives (by default an acknowledgement), in one write, TurnaroundMs later.
class TPtyPeer {
public:
    using TResponder = std::function<Bytes(const Bytes& Wire, size_t Index)>;

    explicit TPtyPeer(const TTempRegistry& Registry, const std::string& Description = AdapterName);
    ~TPtyPeer();
    TPtyPeer(const TPtyPeer&) = delete;
    TPtyPeer& operator=(const TPtyPeer&) = delete;

    void Write(const Bytes& Wire); // one write on the master
    // Lets the reader (and so the responder) run like hardware, ahead of ordinary
    // threads, where the system allows real-time threads; otherwise changes nothing.
    void RunLikeHardware();
    void SetResponder(TResponder Responder);
    void Silence() { SetResponder(nullptr); } // answer nothing

    std::vector<Bytes> Frames() const;
    bool WaitFrames(size_t Count, int TimeoutMs) const;

    // The device goes away: the reader stops and the master is closed.
    void CloseMaster();
    // The adapter stops taking bytes: the reader stops, the master stays open, and the
    // line's output buffer is filled up to the last byte, so the program's next write
    // finds no room.
    void StopTakingBytes();
    // Descriptors of this process open on the slave, the peer's own not counted.
    int ProgramDescriptors() const;
    termios SlaveLine() const;

    std::string SlavePath;
    std::string LinkPath;
    static constexpr int TurnaroundMs = 3;

private:
    void ReaderLoop();
    void StopReader();

    int Master = -1;
    int Slave = -1; // kept open so that the master never sees a hang-up between opens
    int StopFd = -1;
    std::thread Reader;

    mutable std::mutex Lock; // guards everything below; reader thread and test thread
    mutable std::condition_variable FrameCame;
    std::vector<Bytes> Written;
    TResponder Responder;
};
