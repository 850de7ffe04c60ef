// The receive path on any byte stream, through the receive thread's own code: escapes
// undone, frames assembled and checked at each carriage return, dispatched by type,
// network messages decoded and either handed to an armed request or queued in the
// ring with a post to the hidden window, whose procedure (the main thread's dispatch)
// takes them out again. After any input a carriage return leaves the frame state clean:
// the next frame arrives whole, with no byte of what came before in it.
//
// Input: one control byte (bit 0: a programming request is armed while the bytes
// arrive), then the raw bytes from the adapter.
#include "AdapterFrame.h"
#include "uAdapter.h"

#include <QCoreApplication>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

int Argc = 1;
char Name[] = "receive_fuzz";
char* Argv[] = {Name, nullptr};

// The adapter as the main window owns it, never opened: the test feeds the receive
// thread's code itself, and the thread's own loop waits on an RxReady nobody sets.
struct TWorld {
    QCoreApplication App{Argc, Argv};
    TAdapter Adapter;
    TRcvThread Rcv{&Adapter};
};

// Node 9 to the PC, command 0x42, with bytes that need escaping in its data.
TLanMsg SentinelMessage() {
    TLanMsg M;
    M.SrcAddr = 9;
    M.DstAddr = 1;
    M.Command = 0x42;
    M.DataLen = 9;
    const uint8_t Data[] = {0x40, 0x0D, 0x80, 0x40, 0x00, 0xCD, 0x0D, 0x40, 0x7F};
    std::copy(std::begin(Data), std::end(Data), M.Data.begin());
    return M;
}

std::vector<uint8_t> WireOf(const TLanMsg& M) {
    std::array<uint8_t, LanMaxBytes> Buf{};
    Check(EncodeLanMsg(M.IsReply, M.WantsReply, M.SrcAddr, M.DstAddr, M.Command, M.DataLen,
                       M.Data.data(), Buf));
    return sim::EncodeFrame(sim::FrameNetIn, std::span<const uint8_t>(Buf.data(), 3u + M.DataLen));
}

int RingCount(TAdapter& A) {
    const int32_t W = A.RxRing->WriteIndex.load();
    const int32_t R = A.RxRing->ReadIndex.load();
    return (W - R + A.RxRing->Capacity) % A.RxRing->Capacity;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TWorld World;
    static const TLanMsg Sentinel = SentinelMessage();
    static const std::vector<uint8_t> SentinelWire = WireOf(Sentinel);
    if (Size < 1)
        return 0;
    TAdapter& A = World.Adapter;
    const bool Armed = (Data[0] & 1) != 0;
    if (Armed)
        A.ArmRequest(1, 3, 83);
    for (size_t i = 1; i < Size; ++i)
        World.Rcv.TakeByte(Data[i]);
    Check(RingCount(A) <= 63);
    if (Armed) {
        // A hand-over is whole: the event is set only with the reply copied in.
        const bool Signalled = WaitForEvent(*A.ReplyEvent, 0) == TWaitResult::First;
        Check(Signalled == A.ReplyReceived.load());
        Check(Signalled != A.AwaitingReply.load());
        if (Signalled)
            Check(A.PendingRequest->SrcAddr == 3 && A.PendingRequest->DstAddr == 1 &&
                  A.PendingRequest->Command == 83);
        std::array<uint8_t, LanMaxData> Reply{};
        A.TakeReply(Reply.data());
    }

    // The main thread's dispatch empties the ring, one post per queued message.
    World.Rcv.TakeByte(0x0D);
    QCoreApplication::processEvents();
    Check(A.RxRing->IsEmpty());

    for (uint8_t B : SentinelWire)
        World.Rcv.TakeByte(B);
    Check(RingCount(A) == 1);
    const TLanMsg& Got = A.RxRing->Item(A.RxRing->ReadIndex.load());
    Check(Got.SrcAddr == Sentinel.SrcAddr && Got.DstAddr == Sentinel.DstAddr &&
          Got.Command == Sentinel.Command && Got.DataLen == Sentinel.DataLen &&
          Got.IsReply == Sentinel.IsReply && Got.WantsReply == Sentinel.WantsReply &&
          std::equal(Got.Data.begin(), Got.Data.begin() + Got.DataLen, Sentinel.Data.begin()));
    QCoreApplication::processEvents();
    Check(A.RxRing->IsEmpty());
    return 0;
}
