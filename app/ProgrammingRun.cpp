#include "ProgrammingRun.h"

#include "FirmwareImage.h"
#include "Locale.h"
#include "Probe.h"
#include "uAdapter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace {

// Before the first block: the module needs a moment after the adapter has been
// opened, and the 10 ms gives a stop request a last chance.
constexpr unsigned FirstCheckMs = 10;
constexpr unsigned SettleMs = 500;
constexpr unsigned BeforeFirstBlockMs = 20;
// After each request, before its outcome is read.
constexpr unsigned AfterRequestMs = 3;
// After an unanswered request: the module may still be writing its flash.
constexpr unsigned NoReplyMs = 300;
constexpr unsigned RewindMs = 300;      // added while attempts remain
constexpr unsigned LastAttemptMs = 120; // added before the last attempt
// Three rising tones tell a user who is not watching that the run is over.
constexpr unsigned ToneMs = 100;
constexpr unsigned ToneGapMs = 10;

AnsiString StartText() {
    return AnsiFromUtf8("Начало программирования ");
}
AnsiString SuccessText() {
    return AnsiFromUtf8("Программирование закончено ");
}
AnsiString FailureText() {
    return AnsiFromUtf8("Программирование закончилось неудачно, попробуйте ещё раз ");
}

// Sleeps until no reply owed to an earlier request can still come, so that the next
// request's reply is its own: a reply names no block, and a late one taken for another
// block's would credit a block that the module may never have received.
void WaitOutOwedReply(const TAdapter& Adapter, TRunHost& Host) {
    const auto Left = Adapter.ReplyOwedUntil - std::chrono::steady_clock::now();
    if (Left <= std::chrono::steady_clock::duration::zero())
        return;
    // Rounded up: the horizon must be over when the next request goes out.
    Host.Sleep(static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(Left).count()));
}

} // namespace

void BuildPacket(int32_t Address, uint8_t (&Packet)[PacketBytes]) {
    Packet[0] = static_cast<uint8_t>(Address & 0xFF);
    Packet[1] = static_cast<uint8_t>((Address >> 8) & 0xFF);
    std::memcpy(Packet + 2, FirmwareImage + Address, BlockBytes);
}

AnsiString PercentText(int32_t Address, const AnsiString& Separator) {
    const double percent = static_cast<double>(Address) / SendLength * 100.0;
    char text[32];
    // to_chars, unlike printf, ignores the C locale: the separator is put in below.
    auto [end, ec] =
        std::to_chars(text, text + sizeof text, percent, std::chars_format::general, 4);
    AnsiString result(text, ec == std::errc() ? end : text);
    if (const size_t point = result.find('.'); point != AnsiString::npos)
        result.replace(point, 1, Separator);
    return result + "%";
}

TRunEnd RunProgramming(TAdapter& Adapter, TRunHost& Host, TRunStats* Stats) {
    TRunStats unwanted;
    TRunStats& stats = Stats != nullptr ? *Stats : unwanted;
    stats = TRunStats{};
    // The last request returned without its reply while the link still awaited it: if
    // the link has stopped awaiting by the next look, the reply came after its wait.
    bool replyMayComeLate = false;
    const auto lookForLateReply = [&] {
        if (replyMayComeLate && !Adapter.AwaitingReply.load())
            ++stats.LateReplies;
        replyMayComeLate = false;
    };
    Host.ClearLog();
    Host.ClearPercentage();
    Host.ClearStopRequest();
    if (!Adapter.Open())
        return TRunEnd::NotOpened;
    Host.Sleep(FirstCheckMs);
    if (Host.StopRequested())
        return TRunEnd::StoppedBeforeStart;
    Host.Sleep(SettleMs);
    Host.LogLine(StartText() + LongTimeText());
    Host.RepaintLog();
    Host.EnableModeQuery(false);
    Host.Sleep(BeforeFirstBlockMs);

    // Signed: rewinds near the start take it below 0 until the next block is built.
    int32_t address = 0;
    const int32_t endAddress = SendLength;
    Host.SetProgressMax(endAddress - address);
    uint8_t packet[PacketBytes];
    uint8_t reply[LanMaxData] = {};
    // The block whose request left a reply owed (see WaitOutOwedReply): a late reply
    // taken for a resend of that same block is that block's own.
    int32_t owedBlock = -1;
    int32_t sentUpTo = 0; // the address after the furthest block sent
    while (address < endAddress) {
        if (Host.StopRequested()) {
            lookForLateReply();
            return TRunEnd::Stopped;
        }
        if (address < 0)
            address = 0;
        if (address != owedBlock)
            WaitOutOwedReply(Adapter, Host);
        const int32_t block = address;
        BuildPacket(address, packet);
        DOZ_PROBE(RequestBuilt);
        address += BlockBytes;
        int32_t attempts = 1;
        for (;;) {
            // Request does nothing at all without the adapter, and leaves
            // AwaitingReply as it was: that counts as no reply.
            const bool available = !Adapter.IsUnavailable();
            const auto owedBefore = Adapter.ReplyOwedUntil;
            lookForLateReply();
            Adapter.Request(PcNode, ModuleNode, CmdProgram, PacketBytes, packet, reply,
                            RequestTimeoutMs);
            if (available) {
                ++stats.BlocksSent;
                stats.Resends += block < sentUpTo ? 1 : 0;
                sentUpTo = std::max(sentUpTo, block + BlockBytes);
                replyMayComeLate = !Adapter.ReplyTaken && Adapter.AwaitingReply.load();
            }
            if (Adapter.ReplyOwedUntil != owedBefore)
                owedBlock = block;
            Host.Sleep(AfterRequestMs);
            DOZ_PROBE(WaitDone);
            if (available && !Adapter.AwaitingReply.load()) {
                lookForLateReply(); // the reply the run takes may be that late one
                attempts = 0;
                // Any other answer means the module did not take the block: send it again.
                if (reply[0] != BlockAccepted) {
                    ++stats.Refusals;
                    address -= BlockBytes;
                }
                stats.Rewinds += address < block ? 1 : 0;
                break;
            }
            ++stats.Misses;
            Host.Sleep(NoReplyMs);
            if (attempts >= MaxAttempts) {
                lookForLateReply();
                Host.LogLine(FailureText() + LongTimeText());
                Host.RepaintLog();
                Host.EnableModeQuery(true);
                return TRunEnd::Failed;
            }
            ++attempts;
            // The rewinds pile up over the resends of this packet and take effect
            // when a reply ends the exchange: blocks before an unanswered one may
            // not have reached the module's flash either, so they go again.
            if (attempts < MaxAttempts) {
                Host.Sleep(RewindMs);
                address -= 2 * BlockBytes;
            } else {
                Host.Sleep(LastAttemptMs);
                address -= BlockBytes;
            }
        }
        Host.ShowProgress(address, PercentText(address, DecimalSeparator()));
        DOZ_PROBE(ProgressShown);
        Host.ProcessEvents();
        DOZ_PROBE(EventsProcessed);
    }

    DOZ_PROBE(RunDone);
    Host.LogLine(SuccessText() + LongTimeText());
    Host.RepaintLog();
    Host.Tone(2000, ToneMs);
    Host.Sleep(ToneGapMs);
    Host.Tone(2500, ToneMs);
    Host.Sleep(ToneGapMs);
    Host.Tone(3000, ToneMs);
    Host.EnableModeQuery(true);
    return TRunEnd::Succeeded;
}

TModeQueryResult QueryOperatingMode(TAdapter& Adapter) {
    if (!Adapter.Open())
        return TModeQueryResult::NotOpened;
    const uint8_t query[] = {1, 0xC0, 0xFF};
    uint8_t reply[LanMaxData] = {};
    Adapter.Request(PcNode, ModuleNode, CmdModeQuery, sizeof query, query, reply, RequestTimeoutMs);
    // Not AwaitingReply alone: a reply handed over after the last wait clears it while
    // the reply data stays zero, which would read as "update allowed".
    if (!Adapter.ReplyTaken)
        return TModeQueryResult::NoReply;
    return reply[0] == 0 ? TModeQueryResult::UpdateAllowed : TModeQueryResult::Updating;
}
