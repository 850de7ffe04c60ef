#pragma once
// The one connection to the USB adapter: opening and closing the device, frames
// with acknowledgement, the status and receive threads, requests with reply
// matching, and the main-thread dispatch of received messages.
#include "AnsiText.h"
#include "Event.h"
#include "MessageWindow.h"
#include "Thread.h"
#include "uFTDI_DLL.h"
#include "uMessages.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

class TAdapter;
class TLogger;

// Posted to the adapter's hidden window once for each message put into RxRing.
constexpr uint32_t WM_LANMSG = WM_USER + 100; // 1124

// Adapter frame types.
constexpr uint8_t FrameNetOut = 22; // PC to adapter: one network message
constexpr uint8_t FrameNetIn = 25;  // adapter to PC: one network message from the bus
constexpr uint8_t FrameNoise = 19;  // adapter to PC: the noise level as the last payload byte

// The first data byte of the last broadcast command-7 message taken from an
// adapter's ring, one per dispatching thread: in the window that is the main thread,
// so one for the whole program; a front end that runs each adapter on a thread of
// its own keeps one per adapter, as each adapter is a bus of its own.
extern thread_local uint8_t LastCmd7Byte;

#ifdef DOZ_LINK_SEAMS
// Test builds only: points at which a test may act on the link's own threads, to put
// bytes on the line exactly where a wake-up could once be lost. Null when unused.
struct TLinkSeams {
    // On the receive thread, after each read pass.
    static inline std::atomic<void (*)(TAdapter&)> AfterReadPass{nullptr};
    // On the status thread, after each look at the device status.
    static inline std::atomic<void (*)(TAdapter&)> AfterStatusCheck{nullptr};
    // On the thread that hands a reply over (the receive thread), right after it.
    static inline std::atomic<void (*)(TAdapter&)> AfterHandOver{nullptr};
};
#endif

// A bounded last-in-first-out byte stack; frames are built and taken apart with it.
class TSmallStack {
public:
    explicit TSmallStack(int32_t Capacity);
    void Clear();
    void Push(uint8_t Value); // lost on a full stack
    uint8_t Pop();            // 0 on an empty stack

    int32_t Count = 0;
    std::vector<uint8_t> Buffer; // Buffer[0] is the top
    const int32_t Capacity;
    bool Empty = true;
};

// The status thread: turns the driver's receive notification, or a poll every
// 2000 ms, into RxReady when bytes are waiting.
class TAdaThread : public TThread {
public:
    explicit TAdaThread(TAdapter* Adapter);
    ~TAdaThread() override;
    void Stop() { StopEvent.Set(); }
    void SignalRx();

    TEvent NotifyEvent;      // set by the driver as bytes arrive
    TAdapter* const Adapter; // not owned
    TEvent StopEvent;
    uint32_t RxBytes = 0; // this thread only

protected:
    void Execute() override;
};

// The receive thread: reads the device byte by byte, undoes the escapes and
// dispatches each frame at its carriage return.
class TRcvThread : public TThread {
public:
    explicit TRcvThread(TAdapter* Adapter);
    ~TRcvThread() override;
    void Stop() { StopEvent.Set(); }
    void ReadBytes();
    void ResetFrame();

    TAdapter* const Adapter; // not owned
    TEvent StopEvent;
    // The frame state below belongs to whoever feeds the bytes: this thread in
    // ReadBytes, which runs only while RxReady is set; a test may feed an instance
    // whose RxReady is never set.
    bool EscapePending = false;
    TSmallStack RxStack{255};
    uint8_t Payload[20] = {};

    // Checks and dispatches the frame collected so far (the carriage return was seen).
    void CheckFrame();
    // Takes one raw byte as the read pass does.
    void TakeByte(uint8_t Byte);
    // A decoded network message: handed to the awaiting request, or queued in RxRing
    // with one WM_LANMSG posted, or dropped when the ring is full.
    void Deliver(const TLanMsg& Msg);

protected:
    void Execute() override;
};

class TAdapter {
public:
    using TMessageEvent = std::function<void(TLanMsg& Msg)>;
    using TPreviewEvent = std::function<void(TAdapter* Sender, TLanMsg& Msg, bool& Handled)>;

    TAdapter();
    virtual ~TAdapter();
    TAdapter(const TAdapter&) = delete;
    TAdapter& operator=(const TAdapter&) = delete;

    virtual bool Open();
    virtual void SendFrame(uint8_t FrameType, uint8_t Length, const uint8_t* Payload);
    virtual bool IsReplyTo(const TLanMsg& Msg);

    void Close();
    void SetDescription(const AnsiString& Text);
    // From the next Open on, opens the adapter whose USB serial number is this and
    // whose description is Description; empty (as at construction) opens by Description
    // alone again.
    void SetSerialNumber(const AnsiString& Text) { SerialNumber = Text; }
    void SetOnMessage(TMessageEvent Handler);
    void SetOnPreview(TPreviewEvent Handler);
    void Report(uint8_t Code, const AnsiString& Text);
    // Report with the code's own text, for the codes whose text has no placeholder.
    void ReportStatus(uint8_t Code);
    bool IsUnavailable() const { return !Found; }

    void Request(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command, uint8_t DataLen,
                 const uint8_t* Data, uint8_t* ReplyData, int32_t TimeoutMs);
    void Send(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command, bool WantsReply, bool IsReply);
    void EncodeOrReport(bool IsReply, bool WantsReply, uint8_t SrcAddr, uint8_t DstAddr,
                        uint8_t Command, uint8_t DataLen, const uint8_t* Data,
                        std::span<uint8_t, LanMaxBytes> Buf);
    // The steps of a request that meet the receive thread. ArmRequest (main thread)
    // and HandOver (receive thread) each run whole under ReplyLock; TakeReply (main
    // thread, once ReplyEvent is seen) clears AwaitingReply and copies the reply's
    // 14 data bytes when one was handed over.
    void ArmRequest(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command);
    bool HandOver(const TLanMsg& Msg);
    bool TakeReply(uint8_t* ReplyData);

    bool PopReceived(TLanMsg*& Msg);
    void WndProc(TMessage& Message);

    // Members in the order the connection has always declared them. Unless a
    // comment says otherwise a member belongs to the main thread.
    std::unique_ptr<TMsgList> RxRing; // receive thread produces, main thread consumes (lock-free)
    bool Found = false;
    TMessageEvent OnMessage;
    std::unique_ptr<TLogger> EventLog; // any thread; the log holds its own lock
    TPreviewEvent OnPreview;
    bool Sending = false; // guards SendFrame against re-entry on the main thread
    std::unique_ptr<TMessageWindow> MsgWindow; // posted to by the receive thread
    std::atomic<uint8_t> NoiseLevel{0};        // written by the receive thread, read by Request
    std::unique_ptr<TEvent> AckEvent; // set by the receive thread, reset/waited by SendFrame
    // Set by the receive thread's hand-over and reset by Request's arming, both under
    // ReplyLock; waited on by Request.
    std::unique_ptr<TEvent> ReplyEvent;
    std::unique_ptr<TSmallStack> TxStack;
    std::bitset<256> MuteSet;
    // Written before the threads start and after they end; read by all three meanwhile.
    FT_HANDLE Handle = nullptr;
    AnsiString Description;
    std::unique_ptr<TAdaThread> StatusThread;
    bool DeviceOpen = false;
    std::unique_ptr<TRcvThread> ReceiveThread;
    std::unique_ptr<TEvent> RxReady; // set by the status thread, waited/reset by the receive thread
    // Request and the receive thread: cleared by the arming and set by the hand-over,
    // both under ReplyLock; read by Request after it has seen ReplyEvent. The
    // hand-over stores it after copying the reply, so its load orders the copy's read.
    std::atomic<bool> ReplyReceived{false};
    // Request arms it under ReplyLock and clears it after a wait; the receive
    // thread tests and clears it under ReplyLock.
    std::atomic<bool> AwaitingReply{false};
    // Written by Request (arming) and the hand-over, both under ReplyLock; read by
    // Request only after ReplyEvent.
    std::unique_ptr<TLanMsg> PendingRequest;
    std::mutex ReplyLock;
    // Set only by a front end that picks one of several adapters; the window leaves it empty.
    AnsiString SerialNumber;

    // A reply names no request: the reply to an attempt whose wait ran out may still come
    // and would pass for the answer to a later request of the same kind. Request counts
    // such a reply as owed until LateReplyHorizonMs after that wait, which covers a reply
    // up to about half a second after its request went out; a caller that must not take
    // an owed reply for another request waits until ReplyOwedUntil before sending it.
    static constexpr int32_t LateReplyHorizonMs = 400;
    // Main thread (Request): the end of the horizon of the last unanswered attempt; a
    // default time point while no reply has been owed.
    std::chrono::steady_clock::time_point ReplyOwedUntil{};
    // Main thread (Request): the last Request returned with a reply that it took in its
    // own wait. A reply handed over after that wait ran out clears AwaitingReply but
    // leaves the reply data zero, so AwaitingReply alone cannot tell.
    bool ReplyTaken = false;

protected:
    bool OpenDevice();
    void CloseDevice();
};
