#pragma once
// Tests only: the adapter link's private state and steps, reached through the friend
// declaration in uAdapter.h, for the tests that look at or act on exact points of the
// link. Inside(Link).AwaitingReply is the link's own member, not a copy.
#include "uAdapter.h"
#include "uEventLog.h"

struct TLinkInspector {
    explicit TLinkInspector(TAdapter& A)
        : Link(A), Found(A.Found), DeviceOpen(A.DeviceOpen), Sending(A.Sending), Handle(A.Handle),
          AwaitingReply(A.AwaitingReply), ReplyReceived(A.ReplyReceived), NoiseLevel(A.NoiseLevel),
          RxRing(A.RxRing), EventLog(A.EventLog), ReplyEvent(A.ReplyEvent), AckEvent(A.AckEvent),
          RxReady(A.RxReady), PendingRequest(A.PendingRequest), StatusThread(A.StatusThread),
          ReceiveThread(A.ReceiveThread), MsgWindow(A.MsgWindow) {}

    TAdapter& Link;
    bool& Found;
    bool& DeviceOpen;
    bool& Sending;
    FT_HANDLE& Handle;
    std::atomic<bool>& AwaitingReply;
    std::atomic<bool>& ReplyReceived;
    std::atomic<uint8_t>& NoiseLevel;
    std::unique_ptr<TMsgList>& RxRing;
    std::unique_ptr<TLogger>& EventLog;
    std::unique_ptr<TEvent>& ReplyEvent;
    std::unique_ptr<TEvent>& AckEvent;
    std::unique_ptr<TEvent>& RxReady;
    std::unique_ptr<TLanMsg>& PendingRequest;
    std::unique_ptr<TAdaThread>& StatusThread;
    std::unique_ptr<TRcvThread>& ReceiveThread;
    std::unique_ptr<TMessageWindow>& MsgWindow;

    void ArmRequest(uint8_t Src, uint8_t Dst, uint8_t Command) {
        Link.ArmRequest(Src, Dst, Command);
    }
    TExchange TakeReply(uint8_t* ReplyData) { return Link.TakeReply(ReplyData); }
    void EndAckWait() { Link.EndAckWait(); }
    bool HandOver(const TLanMsg& Msg) { return Link.HandOver(Msg); }
    void WndProc(TMessage& Message) { Link.WndProc(Message); }
    void SendFrame(uint8_t FrameType, uint8_t Length, const uint8_t* Payload) {
        Link.SendFrame(FrameType, Length, Payload);
    }
    void ReportStatus(uint8_t Code) { Link.ReportStatus(Code); }
};

inline TLinkInspector Inside(TAdapter& Link) {
    return TLinkInspector(Link);
}
