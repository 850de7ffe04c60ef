#pragma once
// The adapter's side of the serial frame protocol: frames as the adapter sends them to
// the PC, and the assembly of the frames that the PC sends. Both directions share one
// wire format: the payload last byte first, then length, type and checksum, each byte
// escaped, then an unescaped carriage return.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// Frame types of the adapter's protocol.
constexpr uint8_t FrameNetOut = 22; // PC to adapter: one network message for the bus
constexpr uint8_t FrameAck = 23;    // adapter to PC: the last frame was taken
constexpr uint8_t FrameNoise = 19;  // adapter to PC: the bus noise level as the last byte
constexpr uint8_t FrameNetIn = 25;  // adapter to PC: one network message from the bus

constexpr uint8_t FrameEnd = 0x0D;    // ends every frame and never appears inside one
constexpr uint8_t FrameEscape = 0x40; // 0x40 and 0x0D go as 0x40, (value - 0x40) mod 256

// Payload sizes a frame of any type but noise must have to be taken.
constexpr size_t MinPayload = 2;
constexpr size_t MaxPayload = 17;
// The adapter collects at most this many unescaped bytes before a terminator.
constexpr size_t MaxFrameBytes = 255;

// Appends one byte with the escape rule applied.
void AppendEscaped(std::vector<uint8_t>& out, uint8_t value);

// The checksum that makes type + length + payload + checksum = 0 (mod 256).
uint8_t FrameChecksum(uint8_t type, std::span<const uint8_t> payload);

// The wire bytes of one frame. A nonzero checksumXor spoils the checksum on purpose,
// for a frame that the line corrupted.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload,
                                 uint8_t checksumXor = 0);

struct Frame {
    uint8_t Type = 0;
    std::vector<uint8_t> Payload; // logical order; its size equals the length byte
};

// Why a terminated run of bytes is not a frame.
enum class FrameFault {
    None,
    TooShort,       // fewer than three bytes (length, type, checksum) before the terminator
    Overflow,       // more than MaxFrameBytes bytes before the terminator
    LengthMismatch, // the length byte differs from the number of payload bytes
    BadLength,      // the payload is not 2..17 bytes (noise frames excepted)
    BadChecksum,
};
const char* FrameFaultName(FrameFault fault);

// Takes wire bytes one at a time and yields a frame or a fault at each terminator.
class FrameAssembler {
public:
    enum class Outcome { Pending, Frame, Malformed };

    Outcome Feed(uint8_t wireByte);
    // Valid after Feed returned Frame.
    const Frame& Last() const { return Last_; }
    // Valid after Feed returned Malformed.
    FrameFault LastFault() const { return Fault_; }
    // Forgets a partly received frame (a new line after a replug).
    void Reset();

private:
    Outcome Finish();

    std::vector<uint8_t> Bytes_; // unescaped, in wire order
    bool EscapePending_ = false; // the last raw byte was 0x40
    bool Overflow_ = false;
    Frame Last_;
    FrameFault Fault_ = FrameFault::None;
};

} // namespace sim
