/*
 * Builds adapter frames byte by byte and takes them apart again. NetInWire turns a message into
 * bytes with MessageBytes and frames them; WireFrameRaw does the framing for every builder.
 * ParseWire undoes it and reports bad escapes or a bad sum as flags, returning nothing only when
 * the final 0x0D is absent or fewer than three unescaped bytes remain.
 */
#include "Wire.h"

#include <algorithm>

namespace {

void PutEscaped(Bytes& Out, uint8_t B) {
    // 0x0D - 0x40 wraps to 0xCD and 0x40 gives 0x00, so a bare 0x0D can only be the terminator.
    if (B == 0x40 || B == 0x0D) {
        Out.push_back(0x40);
        Out.push_back(static_cast<uint8_t>(B - 0x40));
    } else {
        Out.push_back(B);
    }
}

} // namespace

Bytes WireFrameRaw(uint8_t Type, uint8_t Length, const Bytes& Payload, uint8_t ChecksumDelta) {
    uint8_t Sum = static_cast<uint8_t>(Type + Length);
    for (uint8_t B : Payload)
        Sum = static_cast<uint8_t>(Sum + B);
    Bytes Out;
    for (auto It = Payload.rbegin(); It != Payload.rend(); ++It)
        PutEscaped(Out, *It);
    PutEscaped(Out, Length);
    PutEscaped(Out, Type);
    // With a ChecksumDelta of 0 the unescaped bytes sum to 0 mod 256: an acknowledgement adds up
    // to 23 + 2 = 25, so its checksum is 0xE7.
    PutEscaped(Out, static_cast<uint8_t>(-Sum + ChecksumDelta));
    Out.push_back(0x0D);
    return Out;
}

Bytes WireFrame(uint8_t Type, const Bytes& Payload) {
    return WireFrameRaw(Type, static_cast<uint8_t>(Payload.size()), Payload);
}

Bytes AckWire() {
    return WireFrame(WireAckType, {0x00, 0x00});
}

std::optional<TWireFrame> ParseWire(const Bytes& Wire) {
    if (Wire.empty() || Wire.back() != 0x0D)
        return std::nullopt;
    TWireFrame F;
    F.EscapesOk = true;
    Bytes Plain;
    for (size_t i = 0; i + 1 < Wire.size(); ++i) {
        if (Wire[i] == 0x0D)
            F.EscapesOk = false;
        if (Wire[i] == 0x40) {
            // An escape followed only by the frame's last byte has lost its second half.
            if (i + 2 >= Wire.size() || (Wire[i + 1] != 0x00 && Wire[i + 1] != 0xCD))
                F.EscapesOk = false;
            if (i + 2 < Wire.size()) {
                Plain.push_back(static_cast<uint8_t>(0x40 + Wire[i + 1]));
                ++i;
                continue;
            }
        }
        Plain.push_back(Wire[i]);
    }
    if (Plain.size() < 3)
        return std::nullopt;
    const uint8_t Checksum = Plain.back();
    F.Type = Plain[Plain.size() - 2];
    F.Length = Plain[Plain.size() - 3];
    // Skipping checksum, type and length from the back leaves the payload, and reading backwards
    // restores its logical order.
    F.Payload.assign(Plain.rbegin() + 3, Plain.rend());
    uint8_t Sum = static_cast<uint8_t>(Checksum + F.Type + F.Length);
    for (uint8_t B : F.Payload)
        Sum = static_cast<uint8_t>(Sum + B);
    F.SumOk = Sum == 0;
    return F;
}

Bytes MessageBytes(const TLanMsg& Msg) {
    Bytes Out;
    const uint8_t Head0 = static_cast<uint8_t>((Msg.SrcAddr << 3) | (Msg.IsReply ? 0x04 : 0));
    const uint8_t Cmd = static_cast<uint8_t>(Msg.Command | (Msg.WantsReply ? 0x80 : 0));
    if (Msg.DstAddr == 0) {
        Out = {static_cast<uint8_t>(Head0 | 0x02), Cmd};
    } else {
        // Eight data bytes set the head's low bit and leave the three length bits 0; seven give 0
        // and 7.
        Out = {static_cast<uint8_t>(Head0 | (Msg.DataLen > 7 ? 1 : 0)),
               static_cast<uint8_t>((Msg.DstAddr << 3) | (Msg.DataLen & 7)), Cmd};
    }
    Out.insert(Out.end(), Msg.Data.begin(), Msg.Data.begin() + Msg.DataLen);
    return Out;
}

TLanMsg MakeMsg(uint8_t Src, uint8_t Dst, uint8_t Cmd, Bytes Data, bool WantsReply, bool IsReply) {
    TLanMsg M;
    M.SrcAddr = Src;
    M.DstAddr = Dst;
    M.Command = Cmd;
    M.WantsReply = WantsReply;
    M.IsReply = IsReply;
    M.DataLen = static_cast<uint8_t>(Data.size());
    std::copy(Data.begin(), Data.end(), M.Data.begin());
    return M;
}

Bytes NetInWire(const TLanMsg& Msg) {
    return WireFrame(WireNetInType, MessageBytes(Msg));
}
