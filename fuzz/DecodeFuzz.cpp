// Decode of any bytes with any length byte: never reads or writes out of bounds, never
// yields more than 14 data bytes, and whatever it accepts in a form the encoder can
// produce encodes back to the same bytes. Input: the length byte, then the message
// bytes (zeros fill the rest of the 17-byte buffer, as a cleared receive buffer would).
#include "uMessages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1)
        return 0;
    const uint8_t Len = Data[0];
    std::array<uint8_t, LanMaxBytes> Buf{};
    std::memcpy(Buf.data(), Data + 1, std::min(Size - 1, Buf.size()));

    TLanMsg Msg;
    Msg.Command = 0x55; // kept by a failed long-form decode
    const bool Ok = Msg.Decode(Buf, Len);
    Check(Msg.SrcAddr == Buf[0] >> 3);
    Check(Msg.IsReply == ((Buf[0] & 0x04) != 0));
    if (!Ok) {
        Check(Msg.DataLen > LanMaxData);
        Check(std::all_of(Msg.Data.begin(), Msg.Data.end(), [](uint8_t B) { return B == 0; }));
        // Any copy of a failed message stays within the 14 data bytes.
        TLanMsg Copy;
        Copy.Assign(Msg);
        return 0;
    }
    Check(Msg.DataLen <= LanMaxData);
    Check(Msg.Command <= 0x7F);

    const bool Short = (Buf[0] & 0x02) != 0;
    std::array<uint8_t, LanMaxBytes> Out{};
    const bool Encodable = Short ? Msg.DataLen <= 2 : Msg.DstAddr != 0;
    const bool Encoded = EncodeLanMsg(Msg.IsReply, Msg.WantsReply, Msg.SrcAddr, Msg.DstAddr,
                                      Msg.Command, Msg.DataLen, Msg.Data.data(), Out);
    // The encoder picks the form by DstAddr: the short one takes at most 2 data bytes.
    Check(Encoded == (Msg.DstAddr != 0 || Msg.DataLen <= 2));
    if (Encodable) {
        std::array<uint8_t, LanMaxBytes> In = Buf;
        if (Short)
            In[0] &= static_cast<uint8_t>(~0x01); // ignored by Decode, 0 from the encoder
        const size_t Bytes = (Short ? 2u : 3u) + Msg.DataLen;
        Check(
            std::equal(Out.begin(), Out.begin() + static_cast<std::ptrdiff_t>(Bytes), In.begin()));
    }

    // A copy carries the same message.
    TLanMsg Copy;
    Copy.Assign(Msg);
    Check(Copy.SrcAddr == Msg.SrcAddr && Copy.DstAddr == Msg.DstAddr &&
          Copy.Command == Msg.Command && Copy.DataLen == Msg.DataLen &&
          Copy.IsReply == Msg.IsReply && Copy.WantsReply == Msg.WantsReply);
    Check(std::equal(Msg.Data.begin(), Msg.Data.begin() + Msg.DataLen, Copy.Data.begin()));
    Check(Copy.FirstDataByte() == Msg.Data[0]);
    return 0;
}
