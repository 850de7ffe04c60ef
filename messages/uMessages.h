#pragma once
// Network messages of the vehicle bus: the message object, its byte format in the
// long and short header forms, and the lock-free ring that carries received
// messages from the receive thread to the main thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

// Up to 14 data bytes after a header of at most 3 bytes.
constexpr int LanMaxData = 14;
constexpr int LanMaxBytes = 17;

class TLanMsg {
public:
    TLanMsg() = default;
    TLanMsg(const TLanMsg&) = default;
    TLanMsg& operator=(const TLanMsg&) = default;
    virtual ~TLanMsg() = default;

    bool IsReply = false;
    bool WantsReply = false;
    uint8_t SrcAddr = 0;
    uint8_t DstAddr = 0; // 0 selects the short header form
    uint8_t Command = 0;
    std::array<uint8_t, LanMaxData> Data{};
    uint8_t DataLen = 0; // 0..14; 15 only after a failed Decode

    // Copies Source; of its data only the first DataLen bytes, so the rest of this
    // message's data stays as it was (slots are reused, and readers rely on that).
    virtual void Assign(const TLanMsg& Source);

    // Fills the message from Len received bytes at the start of Buf. False when the
    // bytes do not make a whole message; the data bytes are then all zero and
    // DataLen is 15, so that copies carry 14 zero bytes.
    bool Decode(std::span<const uint8_t, LanMaxBytes> Buf, uint8_t Len);

    // The first data byte, whatever DataLen says.
    uint8_t FirstDataByte() const { return Data[0]; }

    // True when this received message is the reply to Req.
    bool Answers(const TLanMsg& Req) const;
};

// Encodes a message into Buf (zeroed first). The message is 2 + DataLen bytes long
// when DstAddr is 0 and 3 + DataLen otherwise. False when the form cannot carry
// DataLen bytes; Buf then holds the header bytes written so far and zeros.
// Command is written as given: callers pass 7-bit codes.
bool EncodeLanMsg(bool IsReply, bool WantsReply, uint8_t SrcAddr, uint8_t DstAddr, uint8_t Command,
                  uint8_t DataLen, const uint8_t* Data, std::span<uint8_t, LanMaxBytes> Buf);

// A ring of preallocated messages with one producer and one consumer and no lock.
// One slot always stays free, so it holds at most Capacity - 1 messages.
class TMsgList {
public:
    static constexpr int32_t MaxSlots = 64;

    // Capacity 1..MaxSlots. Above MaxSlots throws std::invalid_argument: the slots
    // would lie past the array. The one creator passes 64.
    explicit TMsgList(int32_t Capacity);
    TMsgList(const TMsgList&) = delete;
    TMsgList& operator=(const TMsgList&) = delete;

    bool IsEmpty() const;
    bool IsFull() const;
    TLanMsg& Item(int32_t Index) { return *Slots[static_cast<size_t>(Index)]; }
    void AdvanceWrite(); // producer, after filling Item(WriteIndex)
    void AdvanceRead();  // consumer, after taking Item(ReadIndex)
    void Advance(int32_t& Index) const { Index = Index + 1 < Capacity ? Index + 1 : 0; }

    std::array<std::unique_ptr<TLanMsg>, MaxSlots> Slots; // fixed after construction
    // Written by the producer only: release after the slot is filled; the consumer
    // loads it with acquire before reading a slot.
    std::atomic<int32_t> WriteIndex{0};
    // Written by the consumer only: release after it is done with a slot; the
    // producer loads it with acquire before reusing one.
    std::atomic<int32_t> ReadIndex{0};
    const int32_t Capacity;
};
