#pragma once
// The adapter's serial frames, both ways, without devices or threads: building an
// outgoing frame (type, length, payload, checksum; sent last byte first, with 0x40 and
// 0x0D escaped, ended by a carriage return) and taking incoming bytes apart into
// checked frames. The link's threads feed it; tests and fuzzers drive it directly.
#include "uMessages.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Adapter frame types.
constexpr uint8_t FrameNetOut = 22; // PC to adapter: one network message
constexpr uint8_t FrameNetIn = 25;  // adapter to PC: one network message from the bus
constexpr uint8_t FrameNoise = 19;  // adapter to PC: the noise level as the last payload byte

constexpr uint8_t FrameEnd = 0x0D;
constexpr uint8_t EscapeByte = 0x40;

// The largest frame the link builds, escaped, with its checksum and terminator.
constexpr size_t FrameBufferBytes = 256;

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

// Builds the frame for FrameType and the Length bytes of Payload in Out, through
// Stack. The number of bytes to write; 0 when the stack or the buffer could not hold
// the frame, which is then not built at all (the stack would lose bytes silently).
size_t BuildFrame(TSmallStack& Stack, uint8_t FrameType, uint8_t Length, const uint8_t* Payload,
                  std::span<uint8_t, FrameBufferBytes> Out);

// What the checked frames turn out to be, as the reader finds them.
class TFrameSink {
public:
    virtual ~TFrameSink() = default;
    // A frame was dropped: the status code that says why.
    virtual void FrameFault(uint8_t StatusCode) = 0;
    virtual void Acknowledged() = 0;
    virtual void Noise(uint8_t Level) = 0;
    // A FrameNetIn frame's message; a payload that Decode refused has been reported
    // through FrameFault already and comes with its zero data bytes.
    virtual void Message(const TLanMsg& Msg) = 0;
};

// Takes the adapter's raw bytes apart: undoes the escapes, and at each carriage return
// checks the frame collected so far and tells the sink what it was.
class TFrameReader {
public:
    void TakeByte(uint8_t Byte, TFrameSink& Sink);
    void ResetFrame();

    // Kept from one read pass to the next, so that a frame, or an escape pair, that
    // arrives in pieces is put together whole.
    bool EscapePending = false;
    TSmallStack RxStack{255};
    uint8_t Payload[20] = {};

private:
    void CheckFrame(TFrameSink& Sink);
};
