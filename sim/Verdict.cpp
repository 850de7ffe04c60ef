// The end-of-run verdict of the device twin, as one human line and as JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "DeviceTwin.h"

namespace sim {

// Compares at most the first compare bytes and stops at the first difference. The length is cut to
// the shorter of the two spans, so no index runs past either.
TwinVerdict MakeVerdict(const TwinCounters& counters, std::span<const uint8_t> memory,
                        std::span<const uint8_t> reference, int compare) {
    TwinVerdict v;
    v.Counters = counters;
    v.Compared = std::min<int>(
        {compare, static_cast<int>(memory.size()), static_cast<int>(reference.size())});
    for (int i = 0; i < v.Compared; ++i)
        if (memory[static_cast<size_t>(i)] != reference[static_cast<size_t>(i)]) {
            v.FirstMismatch = i;
            break;
        }
    // A shortened comparison is not a match, even without a difference. With compare 53248 and a
    // reference of 100 bytes, Compared is 100 and MemoryMatches false. FirstMismatch has to start
    // out negative, since that is what stands for no difference.
    v.MemoryMatches = v.Compared == compare && v.FirstMismatch < 0;
    return v;
}

// Judges the last module for the top-level result, then every module for the list. The inner calls
// pass bytes, not ModuleRecords, and so select the overload above instead of recursing.
TwinVerdict MakeVerdict(const TwinCounters& counters, const std::vector<ModuleRecord>& modules,
                        std::span<const uint8_t> reference, int compare) {
    // Stands in when no module was ever on the bus: the result is then that of fully erased
    // memory, 0xFF throughout.
    static const std::vector<uint8_t> erased(ModuleMemorySize, 0xFF);
    TwinVerdict v =
        MakeVerdict(counters, modules.empty() ? erased : modules.back().Memory, reference, compare);
    for (const ModuleRecord& m : modules) {
        const TwinVerdict one = MakeVerdict(counters, m.Memory, reference, compare);
        // The initializers go by position and must follow the field order of TwinVerdict::Module.
        // Of the comparison only the two memory results are kept; the run's counters in it are not
        // per module.
        v.Modules.push_back({m.ModeByte, m.Attached, m.BlocksWritten, m.BlockMismatches,
                             m.TimesProgrammed, one.MemoryMatches, one.FirstMismatch});
    }
    return v;
}

namespace {

// After swaps, what each module got: "; modules: 1 programmed 1 time, 2 programmed 2 times
// (memory differs), 3 not programmed".
std::string ModulesText(const TwinVerdict& v) {
    // With a single module the main line already says everything, so the list appears from two on.
    if (v.Modules.size() < 2)
        return {};
    std::string text = "; modules:";
    for (size_t i = 0; i < v.Modules.size(); ++i) {
        const TwinVerdict::Module& m = v.Modules[i];
        text += (i == 0 ? " " : ", ") + std::to_string(i + 1);
        if (m.TimesProgrammed == 0)
            text += " not programmed";
        else
            text += " programmed " + std::to_string(m.TimesProgrammed) +
                    (m.TimesProgrammed == 1 ? " time" : " times");
        // Untouched modules are not called different. One with some blocks written but no complete
        // pass reads 'not programmed (memory differs)'.
        if (m.BlocksWritten > 0 && !m.MemoryMatches)
            text += " (memory differs)";
    }
    return text;
}

} // namespace

std::string VerdictLine(const TwinVerdict& v) {
    const TwinCounters& c = v.Counters;
    char range[64];
    // The range shows the last address, not the length: 53248 bytes give 0x0000..0xCFFF. Without
    // the test, an empty comparison would print -1 as 0xFFFFFFFF.
    std::snprintf(range, sizeof range, "0x0000..0x%04X", v.Compared > 0 ? v.Compared - 1 : 0);
    std::string memory;
    if (v.MemoryMatches) {
        memory = std::string("memory ") + range + " matches the image";
    } else if (v.FirstMismatch >= 0) {
        char at[16];
        std::snprintf(at, sizeof at, "0x%04X", v.FirstMismatch);
        memory = std::string("memory ") + range + " differs from the image from " + at;
    } else {
        // No difference was found, but the comparison was cut short, so neither a match nor a
        // mismatch can be claimed.
        memory = "memory not compared in full";
    }
    return "doz-sim: " + std::to_string(c.ProgramRequests) + " programming requests, " +
           std::to_string(c.BlocksWritten) + " blocks written (" +
           std::to_string(c.BlockMismatches) + " not as in the image), " +
           std::to_string(c.Refusals) + " refusals, " + std::to_string(c.FaultsInjected) +
           " faults injected, " + std::to_string(c.Malformed) + " malformed frames, " +
           std::to_string(c.AutoAnswers) + " automatic answers; " + memory + ModulesText(v);
}

// The reply times come from v.Replies, which MakeVerdict does not fill; Conclude assigns it before
// calling this. QJsonObject sorts its keys, so the order of the assignments does not show in the
// output.
std::string VerdictJson(const TwinVerdict& v) {
    const TwinCounters& c = v.Counters;
    // QJsonValue has no constructor for unsigned 64-bit numbers, and a uint64_t would be ambiguous
    // among the others, hence the cast.
    auto n = [](uint64_t x) { return QJsonValue(static_cast<qint64>(x)); };
    QJsonObject o;
    o["program_requests"] = n(c.ProgramRequests);
    o["blocks_written"] = n(c.BlocksWritten);
    o["block_mismatches"] = n(c.BlockMismatches);
    o["refusals"] = n(c.Refusals);
    o["faults_injected"] = n(c.FaultsInjected);
    o["malformed_frames"] = n(c.Malformed);
    o["automatic_answers"] = n(c.AutoAnswers);
    o["memory_matches_image"] = v.MemoryMatches;
    // Null means no difference was found, which keeps it apart from a difference at address 0.
    o["first_mismatch"] = v.FirstMismatch >= 0 ? QJsonValue(v.FirstMismatch) : QJsonValue();
    o["bytes_compared"] = v.Compared;
    o["frames_received"] = n(c.Frames);
    o["acks_sent"] = n(c.AcksSent);
    o["replies_sent"] = n(c.RepliesSent);
    o["mode_queries"] = n(c.ModeQueries);
    o["node2_requests"] = n(c.Node2Requests);
    o["unplugs"] = n(c.Unplugs);
    o["replugs"] = n(c.Plugs);
    o["host_opens"] = n(c.HostOpens);
    o["bytes_received"] = n(c.BytesReceived);
    o["bytes_sent"] = n(c.BytesSent);
    o["frames_dropped_unread"] = n(c.TxDropped);
    QJsonArray modules;
    for (const TwinVerdict::Module& m : v.Modules) {
        QJsonObject j;
        j["mode_byte"] = m.ModeByte;
        j["attached"] = m.Attached;
        j["blocks_written"] = n(m.BlocksWritten);
        j["block_mismatches"] = n(m.BlockMismatches);
        j["times_programmed"] = n(m.TimesProgrammed);
        j["memory_matches_image"] = m.MemoryMatches;
        j["first_mismatch"] = m.FirstMismatch >= 0 ? QJsonValue(m.FirstMismatch) : QJsonValue();
        modules.append(j);
    }
    o["modules"] = modules;
    // When the twin really put the replies on the wire, after their request's frame (and
    // a second copy after the first): a loaded machine sends them later than scripted.
    auto ms = [](int64_t ns) {
        // Rounds to whole microseconds, then expresses them in milliseconds: 1,234,567 ns becomes
        // 1235 µs and so 1.235.
        return QJsonValue(std::round(static_cast<double>(ns) / 1e3) / 1e3);
    };
    QJsonArray stretched;
    int64_t slowest = -1;
    for (size_t i = 0; i < v.Replies.size(); ++i) {
        const ReplySend& r = v.Replies[i];
        const bool late = r.Fault == FaultKind::Late && r.Copy == 0;
        const bool copy = r.Copy > 0;
        // Ordinary replies feed only the slowest time; deliberately late ones and repeats are
        // listed one by one, so they cannot distort it. A negative SentNs marks a reply that was
        // not sent.
        if (!late && !copy) {
            if (r.SentNs >= 0)
                slowest = std::max(slowest, r.SentNs - r.FrameNs);
            continue;
        }
        QJsonObject j;
        j["request"] = n(r.Request);
        j["fault"] = FaultName(r.Fault);
        j["copy"] = r.Copy;
        j["sent_after_frame_ms"] = r.SentNs >= 0 ? ms(r.SentNs - r.FrameNs) : QJsonValue();
        // Looks only at the entry directly before, so a request's copies must be neighbours in
        // v.Replies. If either was not sent, the key is left out, while sent_after_frame_ms is
        // present and null for an unsent reply.
        if (copy && i > 0 && v.Replies[i - 1].Request == r.Request && r.SentNs >= 0 &&
            v.Replies[i - 1].SentNs >= 0)
            j["sent_after_first_copy_ms"] = ms(r.SentNs - v.Replies[i - 1].SentNs);
        stretched.append(j);
    }
    QJsonObject replies;
    // Counts every reply that was sent, including the late ones and the repeats.
    replies["sent"] = n(static_cast<uint64_t>(std::count_if(
        v.Replies.begin(), v.Replies.end(), [](const ReplySend& r) { return r.SentNs >= 0; })));
    replies["slowest_other_ms"] = slowest >= 0 ? ms(slowest) : QJsonValue();
    replies["late_or_repeated"] = stretched;
    o["replies"] = replies;
    return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString();
}

} // namespace sim
