/*
 * Converts between payloads and wire bytes of the adapter's serial protocol. EncodeFrame builds a
 * frame, passing every byte but the terminator through AppendEscaped. In the other direction Feed
 * undoes the escapes byte by byte, and at a terminator Finish checks what was collected and
 * records a frame or a fault. Both directions compute the checksum with FrameChecksum.
 */
#include "AdapterFrame.h"

namespace sim {

void AppendEscaped(std::vector<uint8_t>& out, uint8_t value) {
    if (value == FrameEscape || value == FrameEnd) {
        out.push_back(FrameEscape);
        // The subtraction wraps: 0x40 goes as 0x40 0x00 and 0x0D as 0x40 0xCD, so neither pair
        // contains the terminator.
        out.push_back(static_cast<uint8_t>(value - FrameEscape));
    } else {
        out.push_back(value);
    }
}

uint8_t FrameChecksum(uint8_t type, std::span<const uint8_t> payload) {
    uint8_t sum = static_cast<uint8_t>(type + payload.size());
    for (uint8_t b : payload)
        sum = static_cast<uint8_t>(sum + b);
    // Type 22 with payload 1, 2 sums to 22 + 2 + 3 = 27, which gives 229.
    return static_cast<uint8_t>(-sum);
}

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload,
                                 uint8_t checksumXor) {
    std::vector<uint8_t> out;
    out.reserve(2 * (payload.size() + 3) + 1);
    for (size_t i = payload.size(); i-- > 0;)
        AppendEscaped(out, payload[i]);
    AppendEscaped(out, static_cast<uint8_t>(payload.size()));
    AppendEscaped(out, type);
    AppendEscaped(out, static_cast<uint8_t>(FrameChecksum(type, payload) ^ checksumXor));
    out.push_back(FrameEnd);
    return out;
}

const char* FrameFaultName(FrameFault fault) {
    switch (fault) {
    case FrameFault::None:
        return "none";
    case FrameFault::TooShort:
        return "too short";
    case FrameFault::Overflow:
        return "too long";
    case FrameFault::LengthMismatch:
        return "length byte differs from the payload";
    case FrameFault::BadLength:
        return "payload not 2..17 bytes";
    case FrameFault::BadChecksum:
        return "bad checksum";
    }
    return "?";
}

FrameAssembler::Outcome FrameAssembler::Feed(uint8_t wireByte) {
    if (wireByte == FrameEnd)
        return Finish();
    // The 0x40 is already stored, so its partner is added to it: 0x40 + 0xCD wraps to 0x0D. This
    // comes before the size limit because completing a pair takes no new room.
    if (EscapePending_ && !Bytes_.empty()) {
        Bytes_.back() = static_cast<uint8_t>(Bytes_.back() + wireByte);
    } else if (Bytes_.size() < MaxFrameBytes) {
        Bytes_.push_back(wireByte);
    } else {
        Overflow_ = true;
    }
    // The raw byte decides, also when it completed a pair: 0x40 0x40 0x00 is 0x80.
    EscapePending_ = wireByte == FrameEscape;
    return Outcome::Pending;
}

FrameAssembler::Outcome FrameAssembler::Finish() {
    const bool overflow = Overflow_;
    std::vector<uint8_t> bytes;
    bytes.swap(Bytes_);
    // Cleared before the checks, so that every outcome leaves the assembler ready for the next
    // frame; the overflow flag is copied first because Reset erases it.
    Reset();
    if (overflow) {
        Fault_ = FrameFault::Overflow;
        return Outcome::Malformed;
    }
    if (bytes.size() < 3) {
        Fault_ = FrameFault::TooShort;
        return Outcome::Malformed;
    }
    const size_t n = bytes.size();
    const uint8_t checksum = bytes[n - 1];
    const uint8_t type = bytes[n - 2];
    const uint8_t length = bytes[n - 3];
    const size_t count = n - 3;
    // Reads the front of bytes backwards: wire bytes B, A, 2, type, checksum give the payload A,
    // B.
    std::vector<uint8_t> payload(bytes.rend() - static_cast<std::ptrdiff_t>(count), bytes.rend());
    if (length != count) {
        Fault_ = FrameFault::LengthMismatch;
        return Outcome::Malformed;
    }
    if (type != FrameNoise && (count < MinPayload || count > MaxPayload)) {
        Fault_ = FrameFault::BadLength;
        return Outcome::Malformed;
    }
    if (FrameChecksum(type, payload) != checksum) {
        Fault_ = FrameFault::BadChecksum;
        return Outcome::Malformed;
    }
    Fault_ = FrameFault::None;
    // Last_ changes only here, so a malformed frame leaves the previous one in place.
    Last_.Type = type;
    Last_.Payload = std::move(payload);
    return Outcome::Frame;
}

void FrameAssembler::Reset() {
    Bytes_.clear();
    EscapePending_ = false;
    Overflow_ = false;
}

} // namespace sim
