#include "ProgrammingRun.h"

#include "FirmwareImage.h"
#include "Locale.h"
#include "Probe.h"
#include "uAdapter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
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
    const int64_t lateBefore = Adapter.Counters().LateReplies;
    // The link's own count: replies that came after their wait, in this run.
    const auto runEnds = [&](TRunEnd End) {
        stats.LateReplies = Adapter.Counters().LateReplies - lateBefore;
        return End;
    };
    Host.ClearLog();
    Host.ClearPercentage();
    Host.ClearStopRequest();
    if (!Adapter.Open())
        return runEnds(TRunEnd::NotOpened);
    Host.Sleep(FirstCheckMs);
    if (Host.StopRequested())
        return runEnds(TRunEnd::StoppedBeforeStart);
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
    int32_t sentUpTo = 0; // the address after the furthest block sent
    while (address < endAddress) {
        if (Host.StopRequested()) {
            stats.StoppedAt = std::max(address, 0);
            return runEnds(TRunEnd::Stopped);
        }
        if (address < 0)
            address = 0;
        const int32_t block = address;
        BuildPacket(address, packet);
        DOZ_PROBE(RequestBuilt);
        address += BlockBytes;
        int32_t attempts = 1;
        for (;;) {
            // The link waits, before a block's first request, until no reply to an
            // earlier block can still come: whatever answers this request is this block's.
            const TExchange exchange = Adapter.Request(PcNode, ModuleNode, CmdProgram, PacketBytes,
                                                       packet, reply, RequestTimeoutMs);
            if (exchange != TExchange::NotSent) {
                ++stats.BlocksSent;
                stats.Resends += block < sentUpTo ? 1 : 0;
                sentUpTo = std::max(sentUpTo, block + BlockBytes);
            }
            Host.Sleep(AfterRequestMs);
            DOZ_PROBE(WaitDone);
            if (Answered(exchange)) {
                attempts = 0;
                // Any other answer means the module did not take the block: send it again.
                if (reply[0] != BlockAccepted) {
                    ++stats.Refusals;
                    address -= BlockBytes;
                }
                stats.Rewinds += address < block ? 1 : 0;
                break;
            }
            // Without the adapter nothing went out: that counts as no reply too.
            ++stats.Misses;
            Host.Sleep(NoReplyMs);
            if (attempts >= MaxAttempts) {
                Host.LogLine(FailureText() + LongTimeText());
                Host.RepaintLog();
                Host.EnableModeQuery(true);
                return runEnds(TRunEnd::Failed);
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
    return runEnds(TRunEnd::Succeeded);
}

std::string StoppedRunLine(int32_t StoppedAt) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "stopped at %d/%d blocks: the module holds only part of the image and "
                  "must be programmed again",
                  StoppedAt / BlockBytes, SendLength / BlockBytes);
    return text;
}

TModeQueryResult QueryOperatingMode(TAdapter& Adapter) {
    if (!Adapter.Open())
        return TModeQueryResult::NotOpened;
    const uint8_t query[] = {1, 0xC0, 0xFF};
    uint8_t reply[LanMaxData] = {};
    const TExchange exchange = Adapter.Request(PcNode, ModuleNode, CmdModeQuery, sizeof query,
                                               query, reply, RequestTimeoutMs);
    if (!Answered(exchange))
        return TModeQueryResult::NoReply;
    return reply[0] == 0 ? TModeQueryResult::UpdateAllowed : TModeQueryResult::Updating;
}

AnsiString ModeQueryText(TModeQueryResult Mode) {
    return AnsiFromUtf8(Mode == TModeQueryResult::UpdateAllowed ? "Разрешено обновление ПО"
                                                                : "Обновление ПО");
}
