#pragma once
// Common ground of the proofs under faults: the real programming run and the real
// adapter link against the in-process device twin (see RunHost.h), with GoogleTest.
#include "RunHost.h"
#include "uAdapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace proof {

// Where the module's memory first differs from the image, and what the twin did to the
// requests for that block and to the few before each of them (whose late or repeated
// replies could have been taken for its answer).
inline std::string MemoryStory(const sim::DeviceTwin& Twin, std::mutex& LogLock,
                               const std::vector<std::string>& Log) {
    const std::vector<uint8_t> Memory = Twin.Memory();
    int First = 0;
    while (First < SendLength && Memory[First] == FirmwareImage[First])
        ++First;
    if (First == SendLength)
        return "memory holds the image";
    const int Block = First / 8 * 8;
    std::string Story = "block " + std::to_string(Block) + " differs; requests for it:";
    const std::vector<uint16_t> Addresses = Twin.RequestAddresses();
    std::vector<size_t> Numbers;
    for (size_t i = 0; i < Addresses.size(); ++i)
        if (Addresses[i] == Block) {
            Numbers.push_back(i + 1);
            Story += " #" + std::to_string(i + 1);
        }
    constexpr size_t Before = 6;
    std::lock_guard Guard(LogLock);
    for (const std::string& Line : Log) {
        size_t N = 0;
        if (std::sscanf(Line.c_str(), "request %zu", &N) != 1)
            continue;
        for (const size_t M : Numbers)
            if (N <= M && N + Before >= M) {
                Story += "; " + Line;
                break;
            }
    }
    return Story;
}

// The premise of the proofs, which docs/proofs.md states as the link's promise: the link
// covers a reply until its attempt's wait is over plus the horizon (about half a second
// after the request's frame went out), and a second copy of a reply only while the run
// waits after each request. Each proof holds only while the twin puts its replies on the
// line within that cover, and a loaded machine can fire the twin's timers far too late.
constexpr int64_t ReplyCoverNs = (int64_t{RequestTimeoutMs} + TReplyLedger::HorizonMs) * 1'000'000;
constexpr int64_t CopyCoverNs = int64_t{AfterRequestMs} * 1'000'000;
// A proof whose premise broke in more than a tenth of its episodes has shown too little of
// the cover to pass: it fails as "premise not met".
constexpr int MostBrokenPerTen = 1;

// How far past its cover a reply went out, by the twin's own record (<= 0: within it). A
// reply is measured from when the twin had its request's frame whole, which is after the
// program wrote it, so a reply past its cover by this measure is past it by the program's
// clock too; a copy is measured from the first copy's write.
inline int64_t PastCoverNs(const sim::ReplySend& Send, const std::vector<sim::ReplySend>& Sends) {
    if (Send.SentNs < 0)
        return 0; // never sent: lost with the adapter
    if (Send.Copy == 0)
        return Send.SentNs - Send.FrameNs - ReplyCoverNs;
    for (const sim::ReplySend& First : Sends)
        if (First.Request == Send.Request && First.Copy == 0 && First.SentNs >= 0)
            return Send.SentNs - First.SentNs - CopyCoverNs;
    return 0;
}

inline std::string DescribeSend(const sim::ReplySend& Send, int64_t PastNs) {
    char Text[160];
    std::snprintf(Text, sizeof Text, "request %llu's %s (%s) went out %.1f ms past its cover",
                  static_cast<unsigned long long>(Send.Request),
                  Send.Copy == 0 ? "reply" : "second copy", sim::FaultName(Send.Fault),
                  static_cast<double>(PastNs) / 1e6);
    return Text;
}

// What became of a proof's premise over one run. Its episodes: every reply that the faults
// made late and every second copy, and any other reply that went out past its cover.
struct TPremise {
    int Episodes = 0;
    int Broken = 0; // went out past their cover
    // The least time to spare of those within it, replies and second copies apart (their
    // covers differ); -1: none.
    int64_t LeastReplyMarginNs = -1;
    int64_t LeastCopyMarginNs = -1;
    int64_t WorstPastNs = 0;      // the furthest past it
    std::string Worst;            // that reply
    int Excused = 0;              // successes over a differing memory with a broken premise
    std::vector<std::string> Why; // for each, the replies past their cover that could be it
};

inline TPremise ReadPremise(const std::vector<sim::ReplySend>& Sends) {
    TPremise P;
    for (const sim::ReplySend& Send : Sends) {
        const int64_t Past = PastCoverNs(Send, Sends);
        const bool Stretched = (Send.Fault == sim::FaultKind::Late && Send.Copy == 0) ||
                               (Send.Fault == sim::FaultKind::Duplicate && Send.Copy == 1);
        if (!Stretched && Past <= 0)
            continue;
        ++P.Episodes;
        int64_t& Least = Send.Copy == 0 ? P.LeastReplyMarginNs : P.LeastCopyMarginNs;
        if (Past <= 0 && (Least < 0 || -Past < Least))
            Least = -Past;
        if (Past > 0) {
            ++P.Broken;
            if (Past > P.WorstPastNs) {
                P.WorstPastNs = Past;
                P.Worst = DescribeSend(Send, Past);
            }
        }
    }
    return P;
}

// The replies past their cover that the program could have taken for the answer to a
// request for Block: sent after the twin had the frame before that request and before it
// had the one after it (the program wrote that one only once it had taken a reply). Only
// an acceptance can credit a block: a refusal makes the run send it again, and a corrupted
// reply never reaches the run (the run's blocks are all valid, so only the fault refuses).
inline std::vector<std::string> StraysPastTheirCover(const sim::DeviceTwin& Twin, int Block) {
    const std::vector<sim::ReplySend> Sends = Twin.ReplySends();
    const std::vector<uint16_t> Addresses = Twin.RequestAddresses();
    const std::vector<int64_t> Times = Twin.RequestTimesNs();
    std::vector<std::string> Strays;
    for (size_t i = 0; i < Addresses.size() && i < Times.size(); ++i) {
        if (Addresses[i] != Block)
            continue;
        const uint64_t Request = i + 1;
        const int64_t From = i > 0 ? Times[i - 1] : 0;
        const int64_t To = i + 1 < Times.size() ? Times[i + 1] : INT64_MAX;
        for (const sim::ReplySend& Send : Sends) {
            const int64_t Past = PastCoverNs(Send, Sends);
            const bool Accepts =
                Send.Fault != sim::FaultKind::Refuse && Send.Fault != sim::FaultKind::Corrupt;
            if (Send.Request != Request && Accepts && Past > 0 && Send.SentNs >= From &&
                Send.SentNs < To)
                Strays.push_back("for request " + std::to_string(Request) + ", " +
                                 DescribeSend(Send, Past));
        }
    }
    return Strays;
}

// Judges a run's end against the module's memory. A success over a memory that differs
// from the image is a failure of the program unless, for every block that differs, a reply
// went out past its cover while the program could have taken it for that block's answer:
// then the proof's premise broke, which is reported with the measured lateness and counted.
// Nothing is excused without that evidence. Then the premise over the whole run: a proof
// whose premise broke in more than a tenth of its episodes fails as "premise not met".
inline TPremise JudgeRun(const char* Name, bool Succeeded, const sim::DeviceTwin& Twin,
                         const std::string& Story) {
    TPremise P = ReadPremise(Twin.ReplySends());
    const std::vector<uint8_t> Memory = Twin.Memory();
    if (Succeeded && !std::equal(Memory.begin(), Memory.begin() + SendLength, FirmwareImage)) {
        std::vector<std::string> Why;
        bool EveryBlock = true;
        for (int Block = 0; Block < SendLength; Block += 8) {
            if (std::equal(Memory.begin() + Block, Memory.begin() + Block + 8,
                           FirmwareImage + Block))
                continue;
            const std::vector<std::string> Strays = StraysPastTheirCover(Twin, Block);
            if (Strays.empty())
                EveryBlock = false;
            for (const std::string& S : Strays)
                Why.push_back("block " + std::to_string(Block) + ": " + S);
        }
        if (EveryBlock) {
            ++P.Excused;
            P.Why = Why;
            for (const std::string& W : Why)
                std::printf("[ %-34s ] broken premise: success over a memory that differs "
                            "from the image; %s\n",
                            Name, W.c_str());
        } else {
            ADD_FAILURE() << "success over a module whose memory differs from the image, and "
                             "not every differing block had a reply past its cover to take: "
                          << Story;
        }
    }
    auto Margin = [](int64_t Ns) {
        char Text[32] = "none";
        if (Ns >= 0)
            std::snprintf(Text, sizeof Text, "%.1f ms", static_cast<double>(Ns) / 1e6);
        return std::string(Text);
    };
    std::printf("[ %-34s ] premise: %d episodes, %d met, %d broken, %d excused; least margin "
                "of a reply %s, of a copy %s%s%s\n",
                Name, P.Episodes, P.Episodes - P.Broken, P.Broken, P.Excused,
                Margin(P.LeastReplyMarginNs).c_str(), Margin(P.LeastCopyMarginNs).c_str(),
                P.Worst.empty() ? "" : "; furthest: ", P.Worst.c_str());
    if (P.Broken * 10 > P.Episodes * MostBrokenPerTen)
        ADD_FAILURE() << "premise not met: " << P.Broken << " of " << P.Episodes
                      << " episodes went out past their cover (more than a tenth); furthest: "
                      << P.Worst;
    return P;
}

} // namespace proof

// The attempts that no reply settled: only a reply in an attempt's own wait, while no
// other attempt is owed one, settles it; any other (none, a late one, one that may be
// another attempt's) leaves it owed until its horizon is over. Only such an attempt can
// hold the next block back, and the waits it causes are over before the next attempts
// go, so the link may hold blocks back at most this often. Faults leave attempts
// unsettled, and so may a machine too loaded to hand a reply over within its wait: a
// count of what happened, not of what was injected.
inline int64_t UnsettledAttempts(const TLinkCounters& Link) {
    return Link.Attempts - Link.OwnReplies;
}
