/*
 * Translates bus messages between objects and bytes, and moves the indexes of the ring that hands
 * them between two threads. Decode and EncodeLanMsg share one layout, in which a flag in the first
 * byte tells the short header from the long one. The producer checks IsFull, fills the slot at
 * WriteIndex and calls AdvanceWrite; the consumer checks IsEmpty, takes the slot at ReadIndex and
 * calls AdvanceRead.
 */
#include "uMessages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void TLanMsg::Assign(const TLanMsg& Source) {
    SrcAddr = Source.SrcAddr;
    DstAddr = Source.DstAddr;
    Command = Source.Command;
    DataLen = Source.DataLen;
    // The limit matters after a failed Decode, when DataLen 15 would run past the 14-byte array.
    std::copy_n(Source.Data.begin(), std::min<int>(DataLen, LanMaxData), Data.begin());
    IsReply = Source.IsReply;
    WantsReply = Source.WantsReply;
}

bool TLanMsg::Decode(std::span<const uint8_t, LanMaxBytes> Buf, uint8_t Len) {
    Data.fill(0);
    // The address sits in the top five bits, the flags below it: 0x2C is source 5 with the reply
    // flag set.
    SrcAddr = Buf[0] >> 3;
    IsReply = (Buf[0] & 0x04) != 0;
    if (Buf[0] & 0x02) {
        // Short form: no destination, and the length is whatever arrived.
        DstAddr = 0;
        Command = Buf[1] & 0x7F;
        WantsReply = (Buf[1] & 0x80) != 0;
        // A Len of 1 wraps to 255, which the next check refuses.
        DataLen = static_cast<uint8_t>(Len - 2);
        if (DataLen > LanMaxData)
            return false;
        std::copy_n(Buf.begin() + 2, DataLen, Data.begin());
        return true;
    }
    DstAddr = Buf[1] >> 3;
    DataLen = Buf[1] & 0x07;
    // The length's fourth bit travels in the first byte: 14 arrives as 6 plus this flag. Only 15
    // can exceed the limit.
    if (Buf[0] & 0x01)
        DataLen |= 0x08;
    if (DataLen > LanMaxData)
        return false;
    if (Len < 3 + DataLen) {
        // The header announces more than arrived: taking the rest from the buffer
        // would pass off bytes of an earlier frame as this message's data. Fail the
        // way an impossible length fails, so that every copy carries zero data bytes
        // and no earlier reply's bytes survive in a reused message.
        DataLen = LanMaxData + 1;
        return false;
    }
    Command = Buf[2] & 0x7F;
    WantsReply = (Buf[2] & 0x80) != 0;
    std::copy_n(Buf.begin() + 3, DataLen, Data.begin());
    return true;
}

// A reply has the request's addresses swapped. The reply flag is demanded only if the request
// asked for a reply.
bool TLanMsg::Answers(const TLanMsg& Req) const {
    return SrcAddr == Req.DstAddr && DstAddr == Req.SrcAddr && Command == Req.Command &&
           (!Req.WantsReply || IsReply);
}

bool EncodeLanMsg(bool IsReply, bool WantsReply, uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command,
                  uint8_t DataLen, const uint8_t* Data, std::span<uint8_t, LanMaxBytes> Buf) {
    std::fill(Buf.begin(), Buf.end(), 0);
    Buf[0] = static_cast<uint8_t>(SrcAddr << 3);
    if (IsReply)
        Buf[0] |= 0x04;
    if (DstAddr == 0) {
        Buf[0] |= 0x02;
        if (DataLen > 2)
            return false;
        Buf[1] = Command;
        if (WantsReply)
            Buf[1] |= 0x80;
        if (DataLen > 0)
            std::memcpy(&Buf[2], Data, DataLen);
        return true;
    }
    // A length of 10 sets this flag and leaves 2 for the low bits of the second byte.
    if (DataLen > 7)
        Buf[0] |= 0x01;
    Buf[1] = static_cast<uint8_t>(DstAddr << 3);
    if (DataLen > LanMaxData)
        return false;
    Buf[1] |= DataLen & 0x07;
    Buf[2] = Command;
    if (WantsReply)
        Buf[2] |= 0x80;
    if (DataLen > 0)
        std::memcpy(&Buf[3], Data, DataLen);
    return true;
}

TMsgList::TMsgList(int32_t Capacity) : Capacity(Capacity) {
    if (Capacity > MaxSlots)
        throw std::invalid_argument("a message ring has at most 64 slots");
    // Slots from Capacity upwards stay null, so Item must only get indexes below it.
    for (int32_t i = 0; i < Capacity; ++i)
        Slots[static_cast<size_t>(i)] = std::make_unique<TLanMsg>();
}

bool TMsgList::IsEmpty() const {
    return ReadIndex.load(std::memory_order_acquire) == WriteIndex.load(std::memory_order_acquire);
}

bool TMsgList::IsFull() const {
    // Only the producer changes WriteIndex, so it may read it relaxed. With 64 slots, write 63 and
    // read 0, next wraps to 0 and the ring is full at 63 messages.
    int32_t next = WriteIndex.load(std::memory_order_relaxed);
    Advance(next);
    return next == ReadIndex.load(std::memory_order_acquire);
}

void TMsgList::AdvanceWrite() {
    int32_t next = WriteIndex.load(std::memory_order_relaxed);
    Advance(next);
    WriteIndex.store(next, std::memory_order_release);
}

void TMsgList::AdvanceRead() {
    int32_t next = ReadIndex.load(std::memory_order_relaxed);
    Advance(next);
    ReadIndex.store(next, std::memory_order_release);
}
