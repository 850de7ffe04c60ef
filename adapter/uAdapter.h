#pragma once
// The one connection to the USB adapter: opening and closing the device, frames
// with acknowledgement, the status and receive threads, requests with reply
// matching and the account of owed replies, and the main-thread dispatch of
// received messages.
#include "AnsiText.h"
#include "Event.h"
#include "MessageWindow.h"
#include "Thread.h"
#include "uFTDI_DLL.h"
#include "uFrame.h"
#include "uMessages.h"
#include "uReplyLedger.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

class TAdapter;
class TLogger;

// Posted to the adapter's hidden window once for each message put into RxRing.
constexpr uint32_t WM_LANMSG = WM_USER + 100; // 1124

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
    // On the thread that hands a reply over, right after it: the receive thread, or the
    // main thread for a reply held until its frame's acknowledgement wait ran out.
    static inline std::atomic<void (*)(TAdapter&)> AfterHandOver{nullptr};
};
#endif

// How a Request ended.
enum class TExchange : uint8_t {
    NotSent, // the adapter was not open: nothing went out and nothing changed
    NoReply, // no reply ended either attempt's wait
    Replied, // a reply ended the wait, and no other attempt was owed one: it is this one's
    // A reply ended the wait while an earlier attempt of the same request was still owed
    // one: it answers one of them (the same message), but this attempt's own may still
    // come, and the link goes on awaiting every owed reply.
    ReplyOfAnyAttempt,
};

// Whether a reply ended the exchange; its data are then in the caller's reply area.
constexpr bool Answered(TExchange Exchange) {
    return Exchange == TExchange::Replied || Exchange == TExchange::ReplyOfAnyAttempt;
}

// What the link has sent and been answered since it was made.
struct TLinkCounters {
    int64_t Attempts = 0;          // request frames sent, retries included
    int64_t OwnReplies = 0;        // replies that could only be the waiting attempt's
    int64_t AnyAttemptReplies = 0; // replies that ended a wait while another was owed one too
    // Replies that came after their attempt's wait had ended: a late one that ended a
    // retry's wait, or one the link took in while no request was waiting.
    int64_t LateReplies = 0;
    int64_t UnownedReplies = 0; // replies of the request's kind that no attempt was owed
    // Replies that came before the acknowledgement of the frame they would have answered,
    // dropped once it came: an adapter acknowledges a frame once it has taken it, so the
    // frame's own answer comes after that.
    int64_t EarlyReplies = 0;
    int64_t OwedWaits = 0;  // requests held back until no reply was owed
    int64_t MissedAcks = 0; // frames whose acknowledgement did not come in its wait
    int64_t RingDrops = 0;  // messages dropped because 63 already waited in RxRing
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

// The receive thread: reads the device byte by byte and gives each byte to its frame
// reader, which tells it what each checked frame was.
class TRcvThread : public TThread, private TFrameSink {
public:
    explicit TRcvThread(TAdapter* Adapter);
    ~TRcvThread() override;
    void Stop() { StopEvent.Set(); }
    void ReadBytes();
    void ResetFrame() { Frames.ResetFrame(); }
    // Takes one raw byte as the read pass does.
    void TakeByte(uint8_t Byte) { Frames.TakeByte(Byte, *this); }

    TAdapter* const Adapter; // not owned
    TEvent StopEvent;
    // The frame being put together belongs to whoever feeds the bytes: this thread in
    // ReadBytes, which runs only while RxReady is set; a test may feed an instance
    // whose RxReady is never set.
    TFrameReader Frames;

protected:
    void Execute() override;

private:
    void FrameFault(uint8_t StatusCode) override;
    void Acknowledged() override;
    void Noise(uint8_t Level) override;
    // A decoded network message: handed to the awaiting request, counted as an owed
    // reply, or queued in RxRing with one WM_LANMSG posted (dropped when the ring is full).
    void Message(const TLanMsg& Msg) override;
};

class TAdapter {
public:
    using TMessageEvent = std::function<void(TLanMsg& Msg)>;
    using TPreviewEvent = std::function<void(TAdapter* Sender, TLanMsg& Msg, bool& Handled)>;

    TAdapter();
    // A link to the adapter of this description (and serial number, when one is given),
    // not opened yet: the first Open opens it.
    explicit TAdapter(const AnsiString& Description, const AnsiString& SerialNumber = {});
    virtual ~TAdapter();
    TAdapter(const TAdapter&) = delete;
    TAdapter& operator=(const TAdapter&) = delete;

    virtual bool Open();
    void Close();
    void SetDescription(const AnsiString& Text);
    // From the next Open on, opens the adapter whose USB serial number is this and
    // whose description is Description; empty (as at construction) opens by Description
    // alone again.
    void SetSerialNumber(const AnsiString& Text) { SerialNumber = Text; }
    void SetOnMessage(TMessageEvent Handler);
    void SetOnPreview(TPreviewEvent Handler);
    bool IsUnavailable() const { return !Found; }
    // Whether the link is open over a device that the driver answers no more for
    // (unplugged, perhaps plugged in again since): only Close and Open make it usable.
    bool DeviceGone();

    // Sends a message that asks for a reply and waits TimeoutMs for it, twice at most.
    // ReplyData (14 bytes) gets the reply's data when Answered, zeros otherwise (left as
    // it was when NotSent). A request for another message than the one whose replies
    // are still owed first waits until none is: only then is a reply to it its own.
    TExchange Request(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command, uint8_t DataLen,
                      const uint8_t* Data, uint8_t* ReplyData, int32_t TimeoutMs);
    // Sends a message without data and waits for nothing.
    void Send(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command, bool WantsReply, bool IsReply);
    TLinkCounters Counters() const;

protected:
    virtual void SendFrame(uint8_t FrameType, uint8_t Length, const uint8_t* Payload);
    virtual bool IsReplyTo(const TLanMsg& Msg);
    void Report(uint8_t Code, const AnsiString& Text);
    // Report with the code's own text, for the codes whose text has no placeholder.
    void ReportStatus(uint8_t Code);

private:
    friend class TAdaThread;
    friend class TRcvThread;
    // Tests only (tests/support): reads and sets the state below.
    friend struct TLinkInspector;

    void EncodeOrReport(bool IsReply, bool WantsReply, uint8_t SrcAddr, uint8_t DstAddr,
                        uint8_t Command, uint8_t DataLen, const uint8_t* Data,
                        std::span<uint8_t, LanMaxBytes> Buf);
    // The steps of a request that meet the receive thread, each whole under ReplyLock.
    // ArmRequest (main thread) begins an attempt, whose frame's acknowledgement is then
    // awaited; HandOver (receive thread) takes a matching reply in; AckArrived (receive
    // thread) sees an acknowledgement; EndAckWait (main thread, once SendFrame has
    // returned) ends the acknowledgement's wait; TakeReply (main thread, once
    // ReplyEvent is seen) clears AwaitingReply and, when a reply was handed over,
    // copies its 14 data bytes and says how the exchange ended (NoReply: none was).
    void ArmRequest(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command);
    bool HandOver(const TLanMsg& Msg);
    void AckArrived();
    void EndAckWait();
    TExchange TakeReply(uint8_t* ReplyData);
    // Under ReplyLock: a reply that came At, accounted and, when Awaited, handed over.
    // False when it is for the ring.
    bool Judge(const TLanMsg& Msg, TReplyLedger::TTime At, bool Awaited);
    // Main thread: returns once no attempt is owed a reply any more.
    void WaitUntilNothingOwed();
    bool PopReceived(TLanMsg*& Msg);
    void WndProc(TMessage& Message);
    bool OpenDevice();
    void CloseDevice();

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
    mutable std::mutex ReplyLock;
    // Set only by a front end that picks one of several adapters; the window leaves it empty.
    AnsiString SerialNumber;

    // The account of owed replies. Under ReplyLock: Ledger, OwedRequest, ReplyIsOwn,
    // Tally (main thread and receive thread alike; Tally is also read by Counters).
    TReplyLedger Ledger;
    // The request whose attempts are owed replies, as armed: PendingRequest holds the
    // reply once one is handed over, while later replies to the same request are still
    // recognised by this.
    TLanMsg OwedRequest;
    // Set by the hand-over: the reply it handed over could only be the waiting attempt's.
    bool ReplyIsOwn = false;
    TLinkCounters Tally;
    // The acknowledgement of the attempt's frame, under ReplyLock. A reply that comes
    // before it cannot be that frame's answer unless the adapter holds its
    // acknowledgements back: it is held, dropped when the acknowledgement comes, and
    // judged as any reply when the wait for it ends without one.
    bool AckAwaited = false; // armed with each attempt
    bool AckCame = false;    // the attempt's acknowledgement ended that wait
    bool ReplyHeld = false;
    TLanMsg HeldReply;
    TReplyLedger::TTime HeldAt{};
    // Acknowledged attempts in a row whose reply came before their acknowledgement: from
    // RepliesBeforeAcksAsARule on, that is the adapter's order, and its replies are taken
    // as they come until one comes after its acknowledgement again.
    int RepliesBeforeAcks = 0;
    // Set by the receive thread when it accounts a reply; reset and waited on by
    // WaitUntilNothingOwed, the reset under ReplyLock.
    TEvent ReplyAccounted;
    // Main thread: the encoded message of the last request, whose attempts may be owed.
    std::array<uint8_t, LanMaxBytes> OwedMessage{};
    int OwedMessageLength = 0;
};
