#include "uAdapter.h"

#include "D2xx.h"
#include "Probe.h"
#include "uEventLog.h"
#include "uTypes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

thread_local uint8_t LastCmd7Byte = 0;

#ifdef DOZ_LINK_SEAMS
#define LINK_SEAM(Point, Link)                                                                     \
    do {                                                                                           \
        if (auto* Hook = TLinkSeams::Point.load(std::memory_order_acquire))                        \
            Hook(Link);                                                                            \
    } while (false)
#else
#define LINK_SEAM(Point, Link)                                                                     \
    do {                                                                                           \
    } while (false)
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The adapter's USB line: 115200 baud, 8 data bits, 2 stop bits, no parity, and the
// carriage return that ends every frame as the driver's event character.
constexpr UCHAR LatencyTimerMs = 5;
constexpr ULONG UsbInTransferSize = 640;
constexpr ULONG UsbOutTransferSize = 64;
constexpr ULONG BaudRate = 115200;
// FT_Read comes back after 1 ms with no byte: that is how a read pass ends.
constexpr ULONG ReadTimeoutMs = 1;
constexpr ULONG WriteTimeoutMs = 20;

// How long SendFrame waits for the adapter to acknowledge a frame.
constexpr int AckTimeoutMs = 500;
// How long the status thread waits for a notification before it polls the device.
constexpr int StatusPollMs = 2000;

// Commands whose broadcasts (DstAddr 0) are held back from OnMessage: 6, 8 and 127,
// bit n being bit n mod 8 of byte n div 8.
constexpr std::array<uint8_t, 32> MuteBits = {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};

constexpr int32_t LogCapacity = 10240;
constexpr int32_t RingSlots = 64;
constexpr int32_t StackCapacity = 255;

constexpr uint8_t PcAddr = 1; // this computer's node address on the bus

// A request goes out at most twice: a lost frame or reply is tried once more, and a
// second loss is the node's silence, not the line's.
constexpr int RequestAttempts = 2;

// Acknowledged attempts in a row answered before their acknowledgements, after which
// that is taken for the adapter's order: two, so that one stray reply before an
// acknowledgement cannot switch the rule off for the next attempt.
constexpr int RepliesBeforeAcksAsARule = 2;

} // namespace

// ---------------------------------------------------------------------------
// TAdaThread

TAdaThread::TAdaThread(TAdapter* Adapter) : Adapter(Adapter) {
    SetPriority(TThreadPriority::TimeCritical);
    SetFreeOnTerminate(false);
    Start();
}

TAdaThread::~TAdaThread() {
    // The body uses the events, so it must have ended before they go.
    Stop();
    WaitFor();
}

void TAdaThread::SignalRx() {
    Adapter->RxReady->Set();
}

void TAdaThread::Execute() {
    while (!Terminated()) {
        const TWaitResult Woken = WaitForEither(StopEvent, NotifyEvent, StatusPollMs);
        if (Woken != TWaitResult::Second && Woken != TWaitResult::Timeout)
            break; // stopped, or the wait itself failed
        // Reset before the look, not after it: a notification that comes while the
        // status is read stays set and wakes the next round, instead of being wiped
        // out and leaving its bytes to the next poll.
        NotifyEvent.Reset();
        DWORD TxBytes = 0;
        DWORD EventWord = 0;
        if (FT_GetStatus(Adapter->Handle, &RxBytes, &TxBytes, &EventWord) == FT_OK &&
            EventWord == FT_EVENT_RXCHAR && RxBytes > 0) {
            try {
                SignalRx();
            } catch (...) {
            }
        }
        LINK_SEAM(AfterStatusCheck, *Adapter);
    }
}

// ---------------------------------------------------------------------------
// TRcvThread

TRcvThread::TRcvThread(TAdapter* Adapter) : Adapter(Adapter) {
    SetPriority(TThreadPriority::TimeCritical);
    SetFreeOnTerminate(false);
    Start();
}

TRcvThread::~TRcvThread() {
    Stop();
    WaitFor();
}

void TRcvThread::Execute() {
    while (!Terminated()) {
        if (WaitForEither(StopEvent, *Adapter->RxReady, InfiniteMs) != TWaitResult::Second)
            break;
        // Before the pass, not after it: bytes that arrive once the pass's last read has
        // come back empty set RxReady again and get a pass of their own, instead of
        // waiting for the next arrival or the status thread's poll.
        Adapter->RxReady->Reset();
        try {
            ReadBytes();
        } catch (...) {
        }
        LINK_SEAM(AfterReadPass, *Adapter);
    }
}

void TRcvThread::ReadBytes() {
    for (;;) {
        // Checked before every read, so that a close does not wait for a busy line.
        if (StopEvent.IsSet())
            return;
        uint8_t Byte = 0;
        DWORD Got = 0;
        if (FT_Read(Adapter->Handle, &Byte, 1, &Got) != FT_OK || Got == 0)
            return; // a partial frame stays in the reader for the next pass
        TakeByte(Byte);
    }
}

void TRcvThread::FrameFault(uint8_t StatusCode) {
    Adapter->ReportStatus(StatusCode);
}

void TRcvThread::Acknowledged() {
    // The account first: SendFrame goes on once the event is set, and Request then
    // looks at what the acknowledgement decided.
    Adapter->AckArrived();
    Adapter->AckEvent->Set();
}

void TRcvThread::Noise(uint8_t Level) {
    Adapter->NoiseLevel.store(Level, std::memory_order_relaxed);
}

void TRcvThread::Message(const TLanMsg& Msg) {
    Adapter->NoiseLevel.store(0, std::memory_order_relaxed);
    if (Adapter->HandOver(Msg))
        return;
    TMsgList& Ring = *Adapter->RxRing;
    if (Ring.IsFull()) {
        // 63 messages wait already: dropped without a word, but counted, so that what
        // never reached the dispatch can be told apart from what the link lost.
        std::lock_guard<std::mutex> Lock(Adapter->ReplyLock);
        ++Adapter->Tally.RingDrops;
        return;
    }
    Ring.Item(Ring.WriteIndex.load(std::memory_order_relaxed)).Assign(Msg);
    Ring.AdvanceWrite();
    Adapter->MsgWindow->Post(WM_LANMSG, 1, 0);
}

// ---------------------------------------------------------------------------
// TAdapter: construction, opening and closing

TAdapter::TAdapter() {
    RxRing = std::make_unique<TMsgList>(RingSlots);
    EventLog = std::make_unique<TLogger>(LogCapacity);
    SetOnMessage([Log = EventLog.get()](TLanMsg& Msg) { Log->AddMessage(Msg); });
    MsgWindow = std::make_unique<TMessageWindow>([this](TMessage& Message) { WndProc(Message); });
    PendingRequest = std::make_unique<TLanMsg>();
    AckEvent = std::make_unique<TEvent>();
    ReplyEvent = std::make_unique<TEvent>();
    RxReady = std::make_unique<TEvent>();
    TxStack = std::make_unique<TSmallStack>(StackCapacity);
    for (size_t Bit = 0; Bit < MuteSet.size(); ++Bit)
        MuteSet[Bit] = (MuteBits[Bit / 8] >> (Bit % 8)) & 1;
}

TAdapter::TAdapter(const AnsiString& Description, const AnsiString& SerialNumber) : TAdapter() {
    this->Description = Description;
    this->SerialNumber = SerialNumber;
}

TAdapter::~TAdapter() {
    // No handler may run while the parts it would reach are being taken down.
    SetOnPreview(nullptr);
    SetOnMessage(nullptr);
    // The threads end before the handle closes and before anything they touch goes.
    CloseDevice();
    // Drops the messages still posted to the window: none is handled from here on.
    MsgWindow.reset();
    EventLog.reset();
    RxRing.reset();
    PendingRequest.reset();
    AckEvent.reset();
    ReplyEvent.reset();
    RxReady.reset();
    TxStack.reset();
}

bool TAdapter::Open() {
    if (Found)
        Close();
    Found = OpenDevice();
    if (Found)
        ReportStatus(StatusAdapterFound);
    return Found;
}

void TAdapter::Close() {
    if (!Found)
        return;
    CloseDevice();
    Found = false;
}

bool TAdapter::DeviceGone() {
    DWORD Rx = 0, Tx = 0, Event = 0;
    return Found && FT_GetStatus(Handle, &Rx, &Tx, &Event) != FT_OK;
}

void TAdapter::SetDescription(const AnsiString& Text) {
    Close();
    Description = Text;
    Open();
}

void TAdapter::SetOnMessage(TMessageEvent Handler) {
    OnMessage = std::move(Handler);
}

void TAdapter::SetOnPreview(TPreviewEvent Handler) {
    OnPreview = std::move(Handler);
}

void TAdapter::Report(uint8_t Code, const AnsiString& Text) {
    if (EventLog)
        EventLog->AddText(Text, Code);
}

void TAdapter::ReportStatus(uint8_t Code) {
    Report(Code, StatusTexts[Code]);
}

bool TAdapter::OpenDevice() {
    if (DeviceOpen)
        CloseDevice();
    // By serial number, only a device of this description too: another kind of device may
    // carry the same number, and must never be opened, configured or written to.
    DeviceOpen =
        SerialNumber.empty()
            ? FT_OpenEx(Description.c_str(), FT_OPEN_BY_DESCRIPTION, &Handle) == FT_OK
            : OpenBySerialNumber(SerialNumber.c_str(), Description.c_str(), &Handle) == FT_OK;
    if (!DeviceOpen)
        return false;
    // The threads exist before the driver is told to notify, so no arrival is missed.
    try {
        StatusThread = std::make_unique<TAdaThread>(this);
        ReceiveThread = std::make_unique<TRcvThread>(this);
    } catch (...) {
        // Out of threads or descriptors: the adapter counts as not found, as failures
        // here are reported by results, never thrown at the window.
        StatusThread.reset();
        ReceiveThread.reset();
        FT_Close(Handle);
        DeviceOpen = false;
        return false;
    }
    // Statuses ignored: a device that refuses a setting still counts as open.
    FT_SetLatencyTimer(Handle, LatencyTimerMs);
    FT_SetUSBParameters(Handle, UsbInTransferSize, UsbOutTransferSize);
    FT_SetBaudRate(Handle, BaudRate);
    FT_SetChars(Handle, FrameEnd, 1, 0, 0);
    FT_SetDataCharacteristics(Handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE);
    FT_SetTimeouts(Handle, ReadTimeoutMs, WriteTimeoutMs);
    FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &StatusThread->NotifyEvent);
    FT_Purge(Handle, FT_PURGE_RX);
    return true;
}

void TAdapter::CloseDevice() {
    if (!DeviceOpen)
        return;
    FT_SetEventNotification(Handle, 0, &StatusThread->NotifyEvent);
    StatusThread.reset();  // stops it and waits for its end
    ReceiveThread.reset(); // likewise; both use the handle
    FT_Close(Handle);
    DeviceOpen = false;
}

// ---------------------------------------------------------------------------
// TAdapter: frames

void TAdapter::SendFrame(uint8_t FrameType, uint8_t Length, const uint8_t* Payload) {
    if (Sending)
        return;
    // A frame that the byte stack or the output buffer cannot hold is not built at all:
    // the stack would lose bytes silently and the buffer would be overrun.
    uint8_t Out[FrameBufferBytes];
    const size_t Filled = BuildFrame(*TxStack, FrameType, Length, Payload, Out);
    if (Filled == 0) {
        ReportStatus(StatusBadMessage);
        return;
    }
    if (!Found && !Open())
        return;
    Sending = true;
    struct TSendingGuard {
        bool& Flag;
        ~TSendingGuard() { Flag = false; }
    } Guard{Sending};

    // Reset before the write, not after it: an acknowledgement that came earlier is not
    // this frame's and goes with the reset, while this frame's own, however soon the
    // adapter sends it, cannot arrive before the write and so is never thrown away
    // (which would cost the full wait below).
    AckEvent->Reset();
    DWORD Written = 0;
    const FT_STATUS Status = FT_Write(Handle, Out, static_cast<DWORD>(Filled), &Written);
    DOZ_PROBE(FrameWritten);
    SleepMs(0);
    if (Status == FT_IO_ERROR) {
        ReportStatus(StatusAdapterFault);
        Close();
        return;
    }
    if (Written != Filled) {
        ReportStatus(StatusSendFailed);
        return;
    }
    if (WaitForEvent(*AckEvent, AckTimeoutMs) == TWaitResult::First)
        return;
    {
        std::lock_guard<std::mutex> Lock(ReplyLock);
        ++Tally.MissedAcks;
    }
    // A lost network frame is Request's to retry; any other frame should always be
    // acknowledged by the adapter itself.
    if (FrameType != FrameNetOut)
        ReportStatus(StatusAdapterFault);
}

// ---------------------------------------------------------------------------
// TAdapter: requests and the account of owed replies

bool TAdapter::IsReplyTo(const TLanMsg& Msg) {
    return Msg.Answers(*PendingRequest);
}

void TAdapter::EncodeOrReport(bool IsReply, bool WantsReply, uint8_t SrcAddr, uint8_t DstAddr,
                              uint8_t Command, uint8_t DataLen, const uint8_t* Data,
                              std::span<uint8_t, LanMaxBytes> Buf) {
    if (!EncodeLanMsg(IsReply, WantsReply, SrcAddr, DstAddr, Command, DataLen, Data, Buf))
        ReportStatus(StatusBadMessage);
}

void TAdapter::ArmRequest(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command) {
    std::lock_guard<std::mutex> Lock(ReplyLock);
    PendingRequest->SrcAddr = SrcAddr;
    PendingRequest->DstAddr = DstAddr;
    PendingRequest->Command = Command;
    OwedRequest.SrcAddr = SrcAddr;
    OwedRequest.DstAddr = DstAddr;
    OwedRequest.Command = Command;
    OwedRequest.WantsReply = PendingRequest->WantsReply; // what the reply rule looks at
    // Request has made room (WaitUntilNothingOwed) before it arms.
    Ledger.Sent(Clock::now());
    ++Tally.Attempts;
    AwaitingReply = true;
    ReplyEvent->Reset();
    ReplyReceived = false;
    ReplyIsOwn = false;
    AckAwaited = true;
    AckCame = false;
    ReplyHeld = false; // EndAckWait has judged any reply held for the attempt before
}

bool TAdapter::HandOver(const TLanMsg& Msg) {
    std::lock_guard<std::mutex> Lock(ReplyLock);
    const bool Awaited = AwaitingReply && IsReplyTo(Msg);
    if (Awaited && AckAwaited && RepliesBeforeAcks < RepliesBeforeAcksAsARule) {
        // The adapter acknowledges a frame once it has taken it, and the module answers
        // only after that frame has crossed the bus: a reply before the acknowledgement
        // is another frame's, or a copy. Held until the acknowledgement says so; should
        // none come, it may be the answer after all (EndAckWait).
        if (ReplyHeld) {
            ++Tally.EarlyReplies; // one held is enough to judge by: a second one is dropped
            return true;
        }
        HeldReply.Assign(Msg);
        HeldAt = Clock::now();
        ReplyHeld = true;
        return true;
    }
    if (Awaited && AckCame)
        RepliesBeforeAcks = 0; // answered after its acknowledgement: the usual order
    return Judge(Msg, Clock::now(), Awaited);
}

bool TAdapter::Judge(const TLanMsg& Msg, TReplyLedger::TTime At, bool Awaited) {
    if (!Awaited && (Tally.Attempts == 0 || !Msg.Answers(OwedRequest)))
        return false; // not a reply to what was asked: for the ring like any message
    const TReplyLedger::TAccount Account = Ledger.Account(At);
    if (Account.Whose == TReplyLedger::TAccount::NoOne) {
        ++Tally.UnownedReplies;
        if (!Awaited)
            return false;
    } else {
        Tally.LateReplies += Account.Late ? 1 : 0;
        ReplyAccounted.Set();
        if (!Awaited)
            return true; // owed to an attempt whose request gave up: queued for nobody
    }
    PendingRequest->Assign(Msg);
    AwaitingReply = false;
    ReplyIsOwn = Account.Whose == TReplyLedger::TAccount::Own;
    ReplyReceived = true; // after the copy: Request reads the copy once it sees this
    ReplyEvent->Set();
    DOZ_PROBE(HandedOver);
    LINK_SEAM(AfterHandOver, *this);
    return true;
}

void TAdapter::AckArrived() {
    std::lock_guard<std::mutex> Lock(ReplyLock);
    if (!AckAwaited)
        return; // another frame's, or one that came after its wait
    AckAwaited = false;
    AckCame = true;
    if (!ReplyHeld)
        return;
    ReplyHeld = false;
    ++Tally.EarlyReplies;
    RepliesBeforeAcks = std::min(RepliesBeforeAcks + 1, RepliesBeforeAcksAsARule);
}

void TAdapter::EndAckWait() {
    std::lock_guard<std::mutex> Lock(ReplyLock);
    if (!AckAwaited)
        return;
    AckAwaited = false;
    if (!ReplyHeld)
        return;
    // No acknowledgement came (lost, or later than its wait): nothing says the held reply
    // is not the frame's answer, so it counts as it would have when it came.
    ReplyHeld = false;
    Judge(HeldReply, HeldAt, AwaitingReply && IsReplyTo(HeldReply));
}

TExchange TAdapter::TakeReply(uint8_t* ReplyData) {
    // Under the lock: the reply and whose it is are read as one hand-over left them.
    std::lock_guard<std::mutex> Lock(ReplyLock);
    AwaitingReply = false;
    if (!ReplyReceived)
        return TExchange::NoReply;
    std::copy_n(PendingRequest->Data.begin(), LanMaxData, ReplyData);
    if (ReplyIsOwn) {
        ++Tally.OwnReplies;
        return TExchange::Replied;
    }
    ++Tally.AnyAttemptReplies;
    return TExchange::ReplyOfAnyAttempt;
}

void TAdapter::WaitUntilNothingOwed() {
    for (bool First = true;; First = false) {
        Clock::time_point Until;
        {
            std::lock_guard<std::mutex> Lock(ReplyLock);
            const std::optional<Clock::time_point> Owed = Ledger.OwedUntil(Clock::now());
            if (!Owed)
                return;
            Until = *Owed;
            ReplyAccounted.Reset();
            Tally.OwedWaits += First ? 1 : 0;
        }
        // Against the steady clock, rounded up, and looked at again after the wait: a wait
        // that ends early (as a system timer may) only goes round once more. A horizon is
        // always set by the time a request begins; the cap only keeps a wrong one from
        // holding the link for ever.
        constexpr int64_t LongestOwedMs =
            AckTimeoutMs + 1000 + TReplyLedger::HorizonMs; // a wait of up to a second
        const int64_t Left =
            std::chrono::ceil<std::chrono::milliseconds>(
                std::min(Until - Clock::now(),
                         Clock::duration(std::chrono::milliseconds(LongestOwedMs))))
                .count();
        WaitForEvent(ReplyAccounted, static_cast<int>(std::max<int64_t>(Left, 1)));
    }
}

TExchange TAdapter::Request(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command, uint8_t DataLen,
                            const uint8_t* Data, uint8_t* ReplyData, int32_t TimeoutMs) {
    if (IsUnavailable())
        return TExchange::NotSent;
    // More data than the encoding buffer holds would have SendFrame read past it: such a
    // message is refused whole. Up to the buffer's size, a refused message still goes out
    // as the encoder left it; the report says why.
    const int FrameLength = (DstAddr == 0 ? 2 : 3) + DataLen;
    if (FrameLength > LanMaxBytes) {
        ReportStatus(StatusBadMessage);
        return TExchange::NotSent;
    }
    std::array<uint8_t, LanMaxBytes> Buf;
    EncodeOrReport(false, true, SrcAddr, DstAddr, Command, DataLen, Data, Buf);
    std::fill_n(ReplyData, LanMaxData, 0);
    // A reply names no request. While an earlier message's attempts may still be
    // answered, a reply could be theirs: this message goes out once none is owed. The
    // same message again (a resend) goes at once, as any reply to it is an answer to it.
    const auto Message = std::span(Buf).first(static_cast<size_t>(FrameLength));
    if (FrameLength != OwedMessageLength ||
        !std::equal(Message.begin(), Message.end(), OwedMessage.begin())) {
        WaitUntilNothingOwed();
        std::copy(Message.begin(), Message.end(), OwedMessage.begin());
        OwedMessageLength = FrameLength;
    }

    int Attempts = RequestAttempts;
    while (Attempts != 0) {
        bool Full = false;
        {
            std::lock_guard<std::mutex> Lock(ReplyLock);
            Full = Ledger.Full(Clock::now());
        }
        if (Full)
            WaitUntilNothingOwed();
        ArmRequest(SrcAddr, DstAddr, Command);
        bool Sent = true;
        try {
            SendFrame(FrameNetOut, static_cast<uint8_t>(FrameLength), Buf.data());
        } catch (...) {
            Sent = false;
            if (Attempts > 0)
                --Attempts;
            if (Attempts == 0)
                Report(StatusSendFailed,
                       FormatReport(StatusTexts[StatusSendFailed], NodeName(DstAddr)));
        }
        EndAckWait();
        {
            // The frame may have gone out even when sending failed: its reply is owed
            // as any other's, from when its wait would end.
            std::lock_guard<std::mutex> Lock(ReplyLock);
            Ledger.WaitEndsAt(Clock::now() + std::chrono::milliseconds(TimeoutMs));
        }
        if (!Sent && Attempts > 0)
            continue;
        const bool Signalled = WaitForEvent(*ReplyEvent, TimeoutMs) == TWaitResult::First;
        DOZ_PROBE(RunWakes);
        if (Attempts > 0)
            --Attempts;
        if (Signalled) {
            if (const TExchange Taken = TakeReply(ReplyData); Answered(Taken))
                return Taken;
            // Woken without a reply: the line is too noisy to trust.
            Report(StatusNoisy,
                   FormatReport(StatusTexts[StatusNoisy],
                                std::to_string(NoiseLevel.load(std::memory_order_relaxed))));
        }
        if (Attempts > 0)
            continue;
        Report(StatusNoReply, FormatReport(StatusTexts[StatusNoReply], NodeName(DstAddr)));
        return TExchange::NoReply;
    }
    return TExchange::NoReply;
}

TLinkCounters TAdapter::Counters() const {
    std::lock_guard<std::mutex> Lock(ReplyLock);
    return Tally;
}

void TAdapter::Send(uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command, bool WantsReply,
                    bool IsReply) {
    if (IsUnavailable())
        return;
    std::array<uint8_t, LanMaxBytes> Buf;
    EncodeOrReport(IsReply, WantsReply, SrcAddr, DstAddr, Command, 0, nullptr, Buf);
    SendFrame(FrameNetOut, DstAddr == 0 ? 2 : 3, Buf.data());
}

// ---------------------------------------------------------------------------
// TAdapter: dispatch of received messages on the main thread

bool TAdapter::PopReceived(TLanMsg*& Msg) {
    if (RxRing->IsEmpty())
        return false;
    // The slot itself: the receive thread leaves it alone until the next take.
    Msg = &RxRing->Item(RxRing->ReadIndex.load(std::memory_order_relaxed));
    RxRing->AdvanceRead();
    return true;
}

void TAdapter::WndProc(TMessage& Message) {
    if (Message.Msg != WM_LANMSG) {
        Message.Result = TMessageWindow::DefWindowProc(Message);
        return;
    }
    if (Message.WParam != 1)
        return;
    bool Handled = false;
    TLanMsg* Msg = nullptr;
    if (!PopReceived(Msg))
        return;

    // Nodes ask the PC whether it is there; it answers whatever becomes of the message.
    if (Msg->Command == 1 && Msg->WantsReply)
        Send(PcAddr, Msg->SrcAddr, 1, false, true);

    // Broadcast command 7 repeats itself; only a change of its first byte is news.
    bool Deliver = true;
    if (Msg->DstAddr == 0 && Msg->Command == 7) {
        if (Msg->FirstDataByte() == LastCmd7Byte)
            Deliver = false;
        LastCmd7Byte = Msg->FirstDataByte();
    }

    if (OnPreview) {
        OnPreview(this, *Msg, Handled);
        if (Handled)
            return;
    }
    if (Msg->DstAddr == 0 && MuteSet.test(Msg->Command))
        return;
    // Chatter of the main module, the CAN module and the tag transceiver that the log
    // has never kept.
    if (Msg->SrcAddr == 24 && Msg->Command == 65)
        return;
    if (Msg->SrcAddr == 2 && Msg->DstAddr == 1 && Msg->Command == 4)
        return;
    if (Msg->SrcAddr == 25 &&
        (Msg->Command == 0 || Msg->Command == 3 || Msg->Command == 112 || Msg->Command == 120))
        return;
    if (OnMessage && Deliver)
        OnMessage(*Msg);
}
