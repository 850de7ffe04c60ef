#include "LineModel.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr int64_t MsNs = 1'000'000;
// Frames that nobody asked for wait at most this long for the line (paced), or this
// many bytes wait for the PC to read (unpaced); beyond that the adapter's buffer is
// full and it loses them, as the chip would.
constexpr int64_t TxBacklogLimitNs = 1000 * MsNs;
constexpr size_t TxBacklogLimitBytes = size_t{64} * 1024;
// The adapter chip's receive buffer goes to the PC at the latest when it holds this many
// bytes (a 64-byte USB packet less its two status bytes) or when this byte arrives.
constexpr size_t ChipPacketBytes = 62;
constexpr uint8_t ChipEventChar = 0x0D;

} // namespace

LineModel::LineModel(const TwinOptions& options)
    : Pace(options.Pace), PaceBy(options.PaceBy), LatencyNs(std::llround(options.LatencyMs * 1e6)),
      LatencyTimerNs(std::llround(options.LatencyTimerMs * 1e6)) {}

bool LineModel::ToHost(const std::vector<uint8_t>& bytes, int64_t t, bool unsolicited) {
    if (!Pace) {
        if (unsolicited && TxQueued > TxBacklogLimitBytes)
            return false;
        TxQueued += bytes.size();
        Tx.push_back(Transfer{bytes, t});
        return true;
    }
    const int64_t start = std::max(t, TxFreeAt);
    if (unsolicited && start - t > TxBacklogLimitNs)
        return false;
    // Each byte is in the chip once its stop bits are over.
    int64_t at = start;
    for (const uint8_t b : bytes) {
        at += LineByteNs;
        if (PaceBy == TwinOptions::PaceKind::Bytes)
            Tx.push_back(Transfer{{b}, at + LatencyNs});
        else
            ChipTake(b, at);
        ++TxQueued;
    }
    TxFreeAt = at;
    return true;
}

// The chip's buffer: the open packet at the back of Tx takes the byte unless its
// latency timer ran out first (LatencyTimerMs is checked by Start); the event character or a
// full packet closes it, and a closed packet reaches the PC one USB latency later.
void LineModel::ChipTake(uint8_t b, int64_t at) {
    Transfer* packet = Tx.empty() ? nullptr : &Tx.back();
    if (packet == nullptr || !packet->Open || at > packet->ClosesAt) {
        if (packet != nullptr)
            packet->Open = false; // its timer ran out: DeliverAt holds already
        Tx.push_back(Transfer{{}, at + LatencyTimerNs + LatencyNs, true, at + LatencyTimerNs});
        packet = &Tx.back();
    }
    packet->Bytes.push_back(b);
    if (b == ChipEventChar || packet->Bytes.size() >= ChipPacketBytes) {
        packet->Open = false;
        packet->DeliverAt = at + LatencyNs;
    }
}

void LineModel::FromHost(std::span<const uint8_t> bytes, int64_t now) {
    // A USB transfer reaches the adapter's UART one latency after the write, and its
    // bytes leave the UART one wire time apart.
    const int64_t arrival = Pace ? now + LatencyNs : now;
    for (const uint8_t b : bytes) {
        int64_t t = arrival;
        if (Pace) {
            t = std::max(arrival, RxFreeAt) + LineByteNs;
            RxFreeAt = t;
        }
        RxDue.emplace_back(b, t);
    }
}

std::pair<uint8_t, int64_t> LineModel::TakeRx() {
    const auto due = RxDue.front();
    RxDue.pop_front();
    return due;
}

std::span<const uint8_t> LineModel::DueTx(int64_t now) {
    if (Tx.empty() || Tx.front().DeliverAt > now)
        return {};
    Transfer& tr = Tx.front();
    tr.Open = false; // on its way: the chip starts a new packet
    return std::span<const uint8_t>(tr.Bytes).subspan(TxOffset);
}

bool LineModel::Written(size_t n) {
    Transfer& tr = Tx.front();
    TxOffset += n;
    if (TxOffset != tr.Bytes.size())
        return false;
    TxQueued -= tr.Bytes.size();
    Tx.pop_front();
    TxOffset = 0;
    return true;
}

void LineModel::DropTx() {
    Tx.clear();
    TxOffset = 0;
    TxQueued = 0;
}

void LineModel::Reset() {
    RxDue.clear();
    DropTx();
    TxFreeAt = RxFreeAt = 0;
}

} // namespace sim
