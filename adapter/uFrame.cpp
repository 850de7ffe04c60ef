#include "uFrame.h"

#include "Probe.h"
#include "uTypes.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint8_t MinNetPayload = 2;  // the short header alone
constexpr uint8_t MaxNetPayload = 17; // a long header and 14 data bytes

// Adapter to PC: the acknowledgements. Their payload is not examined: any of them ends
// SendFrame's wait for the frame it has just written.
constexpr std::array<uint8_t, 5> FrameAcks = {1, 23, 33, 43, 44};

bool IsAckType(uint8_t Type) {
    return std::find(FrameAcks.begin(), FrameAcks.end(), Type) != FrameAcks.end();
}

size_t EscapedSize(uint8_t Byte) {
    return Byte == EscapeByte || Byte == FrameEnd ? 2 : 1;
}

// Whether the stack holds type, length and payload, and the buffer the escaped frame
// with its checksum and terminator.
bool FrameFits(const TSmallStack& Stack, uint8_t FrameType, uint8_t Length,
               const uint8_t* Payload) {
    if (2 + int{Length} > Stack.Capacity)
        return false;
    uint8_t Sum = static_cast<uint8_t>(FrameType + Length);
    size_t Size = EscapedSize(FrameType) + EscapedSize(Length) + 1; // 1: the terminator
    for (int i = 0; i < Length; ++i) {
        Sum = static_cast<uint8_t>(Sum + Payload[i]);
        Size += EscapedSize(Payload[i]);
    }
    Size += EscapedSize(static_cast<uint8_t>(-Sum));
    return Size <= FrameBufferBytes;
}

} // namespace

// ---------------------------------------------------------------------------
// TSmallStack

TSmallStack::TSmallStack(int32_t Capacity)
    : Buffer(static_cast<size_t>(Capacity)), Capacity(Capacity) {}

void TSmallStack::Clear() {
    Count = 0;
    Empty = true;
}

void TSmallStack::Push(uint8_t Value) {
    if (Count >= Capacity)
        return;
    std::copy_backward(Buffer.begin(), Buffer.begin() + Count, Buffer.begin() + Count + 1);
    Buffer[0] = Value;
    ++Count;
    Empty = false;
}

uint8_t TSmallStack::Pop() {
    if (Count < 1)
        return 0;
    const uint8_t Value = Buffer[0];
    --Count;
    std::copy(Buffer.begin() + 1, Buffer.begin() + Count + 1, Buffer.begin());
    Empty = Count == 0;
    return Value;
}

// ---------------------------------------------------------------------------
// Outgoing frames

size_t BuildFrame(TSmallStack& Stack, uint8_t FrameType, uint8_t Length, const uint8_t* Payload,
                  std::span<uint8_t, FrameBufferBytes> Out) {
    if (!FrameFits(Stack, FrameType, Length, Payload))
        return 0;
    Stack.Clear();
    uint8_t Sum = 0;
    Stack.Push(FrameType);
    Stack.Push(Length);
    for (int i = 0; i < Length; ++i) {
        Stack.Push(Payload[i]);
        Sum = static_cast<uint8_t>(Sum + Payload[i]);
    }
    Sum = static_cast<uint8_t>(Sum + Length + FrameType);
    const uint8_t Checksum = static_cast<uint8_t>(-Sum);

    // FrameFits has checked that the escaped frame and its terminator fit.
    size_t Filled = 0;
    auto Put = [&](uint8_t Byte) {
        if (Byte == EscapeByte || Byte == FrameEnd) {
            Out[Filled++] = EscapeByte;
            Out[Filled++] = static_cast<uint8_t>(Byte - EscapeByte);
        } else {
            Out[Filled++] = Byte;
        }
    };
    // The stack gives the payload last byte first, then length and type.
    while (!Stack.Empty)
        Put(Stack.Pop());
    Put(Checksum);
    Out[Filled++] = FrameEnd;
    return Filled;
}

// ---------------------------------------------------------------------------
// Incoming frames

void TFrameReader::ResetFrame() {
    EscapePending = false;
    RxStack.Clear();
}

void TFrameReader::TakeByte(uint8_t Byte, TFrameSink& Sink) {
    if (Byte == FrameEnd) {
        CheckFrame(Sink);
        return;
    }
    if (EscapePending) {
        const uint8_t Top = RxStack.Pop();
        RxStack.Push(static_cast<uint8_t>(Top + Byte));
    } else {
        RxStack.Push(Byte);
    }
    // The raw byte decides, also when it completed a pair: 40 40 00 is one byte 80.
    EscapePending = Byte == EscapeByte;
}

void TFrameReader::CheckFrame(TFrameSink& Sink) {
    // The frame went out last byte first, so the stack gives checksum, type, length
    // and then the payload in its logical order.
    const uint8_t Checksum = RxStack.Pop();
    const uint8_t Type = RxStack.Pop();
    const uint8_t Length = RxStack.Pop();
    uint8_t Sum = static_cast<uint8_t>(Checksum + Type + Length);
    bool Invalid = false;
    if ((Length < MinNetPayload || Length > MaxNetPayload) && Type != FrameNoise) {
        Invalid = true;
        Sink.FrameFault(StatusBadMessage);
    }
    int Count = 0;
    while (!RxStack.Empty) {
        if (Count >= MaxNetPayload) {
            Invalid = true;
            ResetFrame();
            Sink.FrameFault(StatusTooLong);
        } else {
            const uint8_t Byte = RxStack.Pop();
            Sum = static_cast<uint8_t>(Sum + Byte);
            Payload[Count++] = Byte;
        }
    }
    if (Invalid)
        return; // the length test alone leaves EscapePending as it was
    // A payload that does not fill its length byte exactly would let Decode or the
    // noise read take bytes of an earlier frame as this one's.
    if (Count != Length || (Type == FrameNoise && Length == 0)) {
        ResetFrame();
        Sink.FrameFault(StatusBadMessage);
        return;
    }
    if (Sum != 0) {
        ResetFrame();
        Sink.FrameFault(StatusBadMessage);
        return;
    }
    ResetFrame();

    if (IsAckType(Type)) {
        DOZ_PROBE(AckIn);
        Sink.Acknowledged();
    } else if (Type == FrameNoise) {
        Sink.Noise(Payload[Length - 1]);
    } else if (Type == FrameNetIn) {
        DOZ_PROBE(ReplyIn);
        TLanMsg Msg;
        if (!Msg.Decode(std::span<const uint8_t, LanMaxBytes>(Payload, LanMaxBytes), Length))
            Sink.FrameFault(StatusBadMessage);
        Sink.Message(Msg);
    }
}
