#pragma once
// The wire as a test sees it, written apart from both the program's frame code and the
// twin's so that a mistake the two share still shows: adapter frames built and taken
// apart byte by byte, and network messages built field by field.
#include "uMessages.h"

#include <cstdint>
#include <optional>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr uint8_t WireAckType = 23;   // adapter to PC: the last frame was taken
constexpr uint8_t WireNetInType = 25; // adapter to PC: one network message from the bus

// The wire bytes of an adapter frame: payload last byte first, length, type, checksum,
// each escaped, then the carriage return. Length and checksum may be forced.
Bytes WireFrame(uint8_t Type, const Bytes& Payload);
Bytes WireFrameRaw(uint8_t Type, uint8_t Length, const Bytes& Payload, uint8_t ChecksumDelta = 0);
// An acknowledgement from the adapter (two bytes that nobody looks at).
Bytes AckWire();

// A frame as written to the wire, taken apart by the rules of the wire.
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
// The network-in frame carrying Msg.
Bytes NetInWire(const TLanMsg& Msg);
