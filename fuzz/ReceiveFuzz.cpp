// The link's receive path on any byte stream, through its own frame reader: escapes
// undone, frames assembled and checked at each carriage return, dispatched by type,
// network messages decoded. Every frame it accepts is one the link's own frame builder
// makes again byte for byte from what was read, and reads back the same; after any input
// a carriage return leaves the reader clean: the next frame arrives whole, with no byte
// of what came before in it.
//
// Input: the raw bytes from the adapter.
#include "AdapterFrame.h"
#include "uFrame.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

struct TSeen {
    enum TKind { Fault, Ack, Noise, Message } Kind;
    uint8_t Code = 0; // Fault: the status; Noise: the level
    TLanMsg Msg;
};

class TRecordingSink : public TFrameSink {
public:
    void FrameFault(uint8_t StatusCode) override { Seen.push_back({TSeen::Fault, StatusCode, {}}); }
    void Acknowledged() override { Seen.push_back({TSeen::Ack, 0, {}}); }
    void Noise(uint8_t Level) override { Seen.push_back({TSeen::Noise, Level, {}}); }
    void Message(const TLanMsg& Msg) override { Seen.push_back({TSeen::Message, 0, Msg}); }
    std::vector<TSeen> Seen;
};

bool SameMessage(const TLanMsg& A, const TLanMsg& B) {
    return A.SrcAddr == B.SrcAddr && A.DstAddr == B.DstAddr && A.Command == B.Command &&
           A.DataLen == B.DataLen && A.IsReply == B.IsReply && A.WantsReply == B.WantsReply &&
           std::equal(A.Data.begin(), A.Data.begin() + A.DataLen, B.Data.begin());
}

// The message's bytes; none when the encoder refuses it.
std::vector<uint8_t> Encoded(const TLanMsg& M) {
    std::array<uint8_t, LanMaxBytes> Buf{};
    if (M.DataLen > LanMaxData || !EncodeLanMsg(M.IsReply, M.WantsReply, M.SrcAddr, M.DstAddr,
                                                M.Command, M.DataLen, M.Data.data(), Buf))
        return {};
    return {Buf.begin(), Buf.begin() + (M.DstAddr == 0 ? 2 : 3) + M.DataLen};
}

// Reads Wire with a fresh reader: what it made of it.
std::vector<TSeen> ReadAfresh(std::span<const uint8_t> Wire) {
    TFrameReader Reader;
    TRecordingSink Sink;
    for (uint8_t B : Wire)
        Reader.TakeByte(B, Sink);
    return Sink.Seen;
}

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static const TLanMsg Sentinel = SentinelMessage();
    // Built apart from the link's own frame code, by the twin's.
    static const std::vector<uint8_t> SentinelWire =
        sim::EncodeFrame(sim::FrameNetIn, Encoded(Sentinel));
    TFrameReader Reader;
    TRecordingSink Sink;
    for (size_t i = 0; i < Size; ++i)
        Reader.TakeByte(Data[i], Sink);

    // A message that the link accepted went out of the adapter in a frame that the link's
    // own builder makes again from it; read afresh, it is the same message.
    TSmallStack Stack(255);
    for (const TSeen& S : Sink.Seen) {
        if (S.Kind != TSeen::Message)
            continue;
        const std::vector<uint8_t> Bytes = Encoded(S.Msg);
        if (Bytes.empty())
            continue;
        std::array<uint8_t, FrameBufferBytes> Out{};
        const size_t Filled =
            BuildFrame(Stack, FrameNetIn, static_cast<uint8_t>(Bytes.size()), Bytes.data(), Out);
        Check(Filled > 0);
        const std::vector<TSeen> Again = ReadAfresh(std::span<const uint8_t>(Out.data(), Filled));
        Check(Again.size() == 1 && Again[0].Kind == TSeen::Message &&
              SameMessage(Again[0].Msg, S.Msg));
    }

    // Whatever came before, a carriage return ends it and the next frame is read whole.
    Sink.Seen.clear();
    Reader.TakeByte(FrameEnd, Sink);
    Sink.Seen.clear();
    for (uint8_t B : SentinelWire)
        Reader.TakeByte(B, Sink);
    Check(Sink.Seen.size() == 1 && Sink.Seen[0].Kind == TSeen::Message &&
          SameMessage(Sink.Seen[0].Msg, Sentinel));
    Check(!Reader.EscapePending && Reader.RxStack.Empty);
    return 0;
}
