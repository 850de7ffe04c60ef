#pragma once
// The far side of the adapter link for the adapter's tests: a pseudo-terminal
// registered in a private virtual-device registry, with the test standing at the
// master side as the USB adapter (tests/support/Wire.h builds and reads its frames).
#include "PtyFixture.h"
#include "Wire.h"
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

inline const char* const AdapterName = "Orvane USB adapter";

// The Qt application object that the hidden window needs; created once per process.
void EnsureQtApp();

// Runs Qt's pending events, then sleeps a little, until Done() or TimeoutMs has passed.
// Pumps nothing when Pump is false (the condition is still polled).
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs, bool Pump = false);

// Runs Qt's pending events up to one posted now: every event posted before the call has
// been delivered (or dropped with its receiver) when it returns, since one thread's
// posted events are delivered in the order they were posted.
void DeliverEventsPostedSoFar();

// One pseudo-terminal registered under a description. A reader thread on the
// master collects every frame the program writes and answers each with what the
// responder gives (by default an acknowledgement), in one write, TurnaroundMs later.
class TPtyPeer {
public:
    using TResponder = std::function<Bytes(const Bytes& Wire, size_t Index)>;

    explicit TPtyPeer(const TPrivateRegistry& Registry,
                      const std::string& Description = AdapterName);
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

    // Its slave side stays open so that the master never sees a hang-up between opens.
    TPty Pty;
    int StopFd = -1;
    std::thread Reader;

    mutable std::mutex Lock; // guards everything below; reader thread and test thread
    mutable std::condition_variable FrameCame;
    std::vector<Bytes> Written;
    TResponder Responder;
};
