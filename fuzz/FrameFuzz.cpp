// The twin's frame reader on any byte stream: every frame it yields has a payload the
// protocol allows and encodes back to a frame it reads the same; after any garbage a
// carriage return leaves it clean, so the next frame arrives whole and unmixed.
#include "AdapterFrame.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

// A frame with escapes in its payload, its length and its checksum positions.
const std::vector<uint8_t> SentinelPayload = {0x40, 0x0D, 0x80, 0x0C, 0x10, 0x01, 0x40,
                                              0x0D, 0x00, 0xFF, 0x41, 0x3F, 0xCD};

sim::Frame ReadOne(const std::vector<uint8_t>& Wire) {
    sim::FrameAssembler A;
    sim::Frame Got;
    int Frames = 0;
    for (uint8_t B : Wire) {
        const auto Outcome = A.Feed(B);
        Check(Outcome != sim::FrameAssembler::Outcome::Malformed);
        if (Outcome == sim::FrameAssembler::Outcome::Frame) {
            Got = A.Last();
            ++Frames;
        }
    }
    Check(Frames == 1);
    return Got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    sim::FrameAssembler A;
    for (size_t i = 0; i < Size; ++i) {
        switch (A.Feed(Data[i])) {
        case sim::FrameAssembler::Outcome::Pending:
            break;
        case sim::FrameAssembler::Outcome::Malformed:
            Check(A.LastFault() != sim::FrameFault::None);
            break;
        case sim::FrameAssembler::Outcome::Frame: {
            const sim::Frame& F = A.Last();
            Check(F.Payload.size() <= sim::MaxFrameBytes - 3);
            if (F.Type != sim::FrameNoise)
                Check(F.Payload.size() >= sim::MinPayload && F.Payload.size() <= sim::MaxPayload);
            const sim::Frame Again = ReadOne(sim::EncodeFrame(F.Type, F.Payload));
            Check(Again.Type == F.Type && Again.Payload == F.Payload);
            break;
        }
        }
    }
    // Whatever came before, a carriage return ends it and the next frame is read whole.
    A.Feed(sim::FrameEnd);
    std::vector<uint8_t> Wire = sim::EncodeFrame(sim::FrameNetIn, SentinelPayload);
    sim::Frame Got;
    int Frames = 0;
    for (uint8_t B : Wire)
        if (A.Feed(B) == sim::FrameAssembler::Outcome::Frame) {
            Got = A.Last();
            ++Frames;
        }
    Check(Frames == 1 && Got.Type == sim::FrameNetIn && Got.Payload == SentinelPayload);
    return 0;
}
