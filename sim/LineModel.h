#pragma once
// The adapter's line as the twin models it, with no descriptor: bytes from the PC held
// until their wire time is over, and bytes for the PC gathered into the USB transfers
// that carry them. Paced, each byte takes its wire time, the chip packs bytes as its
// FTDI chip does and every transfer one USB latency more; unpaced, all is at once.
// Used by the twin's I/O thread alone.
#include "DeviceTwin.h"

#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace sim {

class LineModel {
public:
    explicit LineModel(const TwinOptions& options);

    // Bytes for the PC from time t on. False when an unsolicited frame finds the
    // adapter's buffer full: it is lost, as the chip would lose it.
    bool ToHost(const std::vector<uint8_t>& bytes, int64_t t, bool unsolicited);
    // Bytes the PC wrote at now: each is due once it has come through the adapter.
    void FromHost(std::span<const uint8_t> bytes, int64_t now);

    // The next byte from the PC and when it is due; Never when none waits.
    int64_t NextRxAt() const { return RxDue.empty() ? Never : RxDue.front().second; }
    std::pair<uint8_t, int64_t> TakeRx();
    // When the next transfer may reach the PC; Never when none waits.
    int64_t NextTxAt() const { return Tx.empty() ? Never : Tx.front().DeliverAt; }
    // The unwritten part of the transfer due by now; empty when none is due. The chip
    // starts a new packet from here on.
    std::span<const uint8_t> DueTx(int64_t now);
    // n more bytes of the due transfer were written; true when that finished it.
    bool Written(size_t n);

    // The adapter goes: what waits in either direction is lost, and its line is idle.
    void Reset();
    // What waits for the PC is lost (the terminal refused it).
    void DropTx();

    static constexpr int64_t Never = INT64_MAX;

private:
    struct Transfer {
        std::vector<uint8_t> Bytes;
        int64_t DeliverAt;    // when the PC may see it
        bool Open = false;    // the chip may still add bytes (paced packets only)
        int64_t ClosesAt = 0; // while open: when the chip's latency timer runs out
    };
    void ChipTake(uint8_t b, int64_t at);

    const bool Pace;
    const TwinOptions::PaceKind PaceBy;
    const int64_t LatencyNs;
    const int64_t LatencyTimerNs;
    std::deque<std::pair<uint8_t, int64_t>> RxDue; // bytes and when their wire time is over
    std::deque<Transfer> Tx;
    size_t TxOffset = 0;  // bytes of Tx.front() already written
    size_t TxQueued = 0;  // bytes in Tx
    int64_t TxFreeAt = 0; // when the adapter's transmitter is idle (paced)
    int64_t RxFreeAt = 0; // when its receiver is idle (paced)
};

} // namespace sim
