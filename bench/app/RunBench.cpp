// Whole programming runs against the device twin, as a user makes them: the program's
// own share of a run. For each scenario it prints
// - the per-block overhead: from the module's reply handed to the PC (the twin's write
//   on the pseudo-terminal) to the next request's first byte taken from it, minus the
//   run's 3 ms wait; median and p99;
// - the run's wall time against its floor: the run's mandated waits plus the twin's
//   modelled wire and USB latency time of every frame;
// - the CPU time (user + system) of this process as a share of the wall time, and its
//   context switches per block (getrusage: robust to other load on the machine);
// - the requests sent beyond one per block (second attempts and resends);
// - the median of each step of a block, from the probes compiled into this program;
// - for the window, also the whole program's figure: the CPU of this process from its
//   start to the application object, plus from the window's creation to its close (the
//   run, the adapter's threads, drawing, closing), against the wall time of the same.
// The twin runs in a child process, so that its work is not counted as the program's.
//
// Usage: doz_run_bench [SCENARIO...], a scenario being HOST:PACE with HOST headless,
// window or minimal (a one-thread client of the twin's terminal: the machine's own
// floor) and PACE unpaced, packets or bytes; or idle. Without arguments: idle, the
// minimal client unpaced and in packets, headless:unpaced, headless:packets,
// window:unpaced, window:packets, window:bytes. HOST:PACE:lossN (not for the minimal
// client, which never resends) has the twin lose N per cent of the module's replies,
// the same ones in every run: for example headless:packets:loss1. A further :ackafter
// has the twin acknowledge each frame only after the module's reply to it
// (headless:packets:ackafter).
// The window scenarios need a display (xvfb-run) or QT_QPA_PLATFORM=offscreen.
#include "AdapterFrame.h"
#include "DeviceTwin.h"
#include "FirmwareImage.h"
#include "LinkInspector.h"
#include "Probe.h"
#include "ProgrammingRun.h"
#include "Registry.h"
#include "RuntimeDir.h"
#include "SilentRunHost.h"
#include "Thread.h"
#include "Unit1.h"
#include "uAdapter.h"

#include <QApplication>
#include <QScreen>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t MsNs = 1'000'000;
constexpr int64_t AfterRequestNs = 3 * MsNs;
constexpr double LatencyMs = 1.0;
// The run's waits before its first block: 10, 500 and 20 ms.
constexpr int64_t StartWaitsNs = 530 * MsNs;
constexpr int Blocks = SendLength / BlockBytes;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

enum class TPace { Unpaced, Packets, Bytes };

const char* PaceName(TPace Pace) {
    switch (Pace) {
    case TPace::Unpaced:
        return "unpaced";
    case TPace::Packets:
        return "packets";
    case TPace::Bytes:
        return "bytes";
    }
    return "?";
}

// ---- the twin's process -------------------------------------------------------------

struct TTwinReport {
    sim::TwinCounters Counters;
    int Replies = 0;  // type-25 frames handed to the PC
    int Requests = 0; // frames taken from the PC
};

bool ReadAll(int Fd, void* Data, size_t Size) {
    auto* p = static_cast<char*>(Data);
    while (Size > 0) {
        const ssize_t n = read(Fd, p, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        Size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int Fd, const void* Data, size_t Size) {
    const auto* p = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t n = write(Fd, p, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        Size -= static_cast<size_t>(n);
    }
    return true;
}

// Runs twins on command: reads a pace (int, -1 ends), starts the twin and answers 1 (or
// 0 when it failed), reads any int to stop it, then writes its report and the times of
// every reply handed to the PC and of every request's first byte.
[[noreturn]] void TwinServer(int In, int Out) {
    // At normal priority: a real-time twin, woken for every paced byte, would take the
    // processor from the run's main thread and measure itself instead.
    for (;;) {
        int command = -1;
        if (!ReadAll(In, &command, sizeof command) || command < 0)
            _exit(0);
        // The pace in the low byte, the share of lost replies in per cent above it, and
        // above that whether the adapter acknowledges after the reply.
        const int pace = command & 0xFF;
        const int lossPercent = (command >> 8) & 0xFF;
        const bool ackAfterReply = (command >> 16) != 0;
        std::vector<int64_t> replies, requests;
        replies.reserve(Blocks * 2);
        requests.reserve(Blocks * 2);
        sim::FrameAssembler toHost;
        bool frameStarts = true;
        sim::TwinOptions options;
        options.Pace = pace != static_cast<int>(TPace::Unpaced);
        options.PaceBy = pace == static_cast<int>(TPace::Bytes)
                             ? sim::TwinOptions::PaceKind::Bytes
                             : sim::TwinOptions::PaceKind::Packets;
        options.LatencyMs = LatencyMs;
        options.Random.NoReply = lossPercent / 100.0;
        options.AckAfterReply = ackAfterReply;
        options.Random.Seed = 1; // the same replies lost in every run
        options.WireTap = [&](bool ToHost, int64_t Ns, std::span<const uint8_t> Bytes) {
            for (const uint8_t b : Bytes) {
                if (ToHost) {
                    if (toHost.Feed(b) == sim::FrameAssembler::Outcome::Frame &&
                        toHost.Last().Type == sim::FrameNetIn)
                        replies.push_back(Ns);
                } else {
                    if (frameStarts)
                        requests.push_back(Ns);
                    frameStarts = b == 0x0D;
                }
            }
        };
        sim::DeviceTwin twin(options);
        const int ok = twin.Start().empty() ? 1 : 0;
        WriteAll(Out, &ok, sizeof ok);
        int stop = 0;
        ReadAll(In, &stop, sizeof stop);
        twin.Stop();
        TTwinReport report;
        report.Counters = twin.Counters();
        report.Replies = static_cast<int>(replies.size());
        report.Requests = static_cast<int>(requests.size());
        WriteAll(Out, &report, sizeof report);
        WriteAll(Out, replies.data(), replies.size() * sizeof(int64_t));
        WriteAll(Out, requests.data(), requests.size() * sizeof(int64_t));
    }
}

class TTwinProcess {
public:
    TTwinProcess() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        Pid = fork();
        if (Pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            TwinServer(toChild[0], fromChild[1]);
        }
        close(toChild[0]);
        close(fromChild[1]);
        In = fromChild[0];
        Out = toChild[1];
    }
    ~TTwinProcess() {
        const int end = -1;
        WriteAll(Out, &end, sizeof end);
        close(Out);
        close(In);
        if (Pid > 0)
            waitpid(Pid, nullptr, 0);
    }
    bool Start(TPace Pace, int LossPercent, bool AckAfterReply) {
        const int command =
            static_cast<int>(Pace) | (LossPercent << 8) | ((AckAfterReply ? 1 : 0) << 16);
        int ok = 0;
        return WriteAll(Out, &command, sizeof command) && ReadAll(In, &ok, sizeof ok) && ok == 1;
    }
    TTwinReport Stop(std::vector<int64_t>& Replies, std::vector<int64_t>& Requests) {
        const int stop = 0;
        TTwinReport report;
        WriteAll(Out, &stop, sizeof stop);
        ReadAll(In, &report, sizeof report);
        Replies.resize(static_cast<size_t>(report.Replies));
        Requests.resize(static_cast<size_t>(report.Requests));
        ReadAll(In, Replies.data(), Replies.size() * sizeof(int64_t));
        ReadAll(In, Requests.data(), Requests.size() * sizeof(int64_t));
        return report;
    }

private:
    pid_t Pid = -1;
    int In = -1, Out = -1;
};

// ---- figures ------------------------------------------------------------------------

struct TUsage {
    double CpuS = 0;
    long Switches = 0;
    long Voluntary = 0;
};

TUsage Usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    TUsage u;
    u.CpuS = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
    u.Voluntary = r.ru_nvcsw;
    u.Switches = r.ru_nvcsw + r.ru_nivcsw;
    return u;
}

double Quantile(std::vector<double> V, double Q) {
    if (V.empty())
        return 0;
    std::sort(V.begin(), V.end());
    return V[static_cast<size_t>(Q * static_cast<double>(V.size() - 1))];
}

std::vector<int64_t> MarksOf(probe::Step Step) {
    const probe::TMarks m = probe::Marks(Step);
    return {m.Ns, m.Ns + m.Count};
}

// For every mark of B, the time since the latest mark of A before it, in microseconds,
// less MinusNs; B marks with no A mark in the second before them are left out. With
// resends in a run, a step then counts from the attempt that led to it.
std::vector<double> Steps(const std::vector<int64_t>& A, const std::vector<int64_t>& B,
                          int64_t MinusNs = 0) {
    std::vector<double> us;
    for (const int64_t b : B) {
        auto it = std::upper_bound(A.begin(), A.end(), b);
        if (it == A.begin())
            continue;
        const int64_t a = *std::prev(it);
        if (b - a < 1'000'000'000)
            us.push_back(static_cast<double>(b - a - MinusNs) / 1e3);
    }
    return us;
}

// The run's host without a window: what a terminal front end would do.
class THeadlessHost : public TSilentRunHost {
public:
    void ShowProgress(int32_t Position, const AnsiString& Percentage) override {
        Shown = Position;
        Text = Percentage;
    }
    // As doz-flash does: the link's posted messages, no event loop of its own.
    void ProcessEvents() override { QCoreApplication::sendPostedEvents(); }
    void Tone(unsigned, unsigned DurationMs) override { SleepMs(DurationMs); }

    int32_t Shown = 0;
    AnsiString Text;
};

// The program's start: what this process took from its start until the application
// object was there (dynamic loading, the application), as the window program pays it once.
struct TStart {
    double CpuS = 0;
    int64_t WallNs = 0;
};
TStart ProgramStart;

enum class THost { Headless, Window, Minimal };

const char* HostName(THost Host) {
    switch (Host) {
    case THost::Headless:
        return "headless";
    case THost::Window:
        return "window";
    case THost::Minimal:
        return "minimal client";
    }
    return "?";
}

// The machine's own floor for the per-block overhead: one thread that talks to the
// twin's terminal directly, as a small script would (blocking reads with poll, the
// 3 ms wait, the next block), without the adapter link's threads and events. Marks
// the same probes as the run, so that the same figures come out.
bool MinimalRun() {
    std::string path;
    for (const TVirtualDevice& d : ListVirtualDevices(RegistryDir()))
        if (d.Description == "Orvane USB adapter")
            path = d.Path;
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    SleepMs(530); // the run's waits before its first block
    sim::FrameAssembler in;
    uint8_t packet[PacketBytes];
    for (int32_t address = 0; address < SendLength;) {
        BuildPacket(address, packet);
        DOZ_PROBE(RequestBuilt);
        std::array<uint8_t, LanMaxBytes> msg{};
        EncodeLanMsg(false, true, PcNode, ModuleNode, CmdProgram, PacketBytes, packet, msg);
        const std::vector<uint8_t> wire = sim::EncodeFrame(
            sim::FrameNetOut, std::span<const uint8_t>(msg.data(), 3 + PacketBytes));
        if (!WriteAll(fd, wire.data(), wire.size()))
            break;
        DOZ_PROBE(FrameWritten);
        bool accepted = false, answered = false;
        while (!answered) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, RequestTimeoutMs) <= 0)
                break;
            uint8_t buf[64];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                if (in.Feed(buf[i]) == sim::FrameAssembler::Outcome::Frame &&
                    in.Last().Type == sim::FrameNetIn) {
                    DOZ_PROBE(ReplyIn);
                    TLanMsg reply;
                    std::array<uint8_t, LanMaxBytes> raw{};
                    const auto& payload = in.Last().Payload;
                    std::copy_n(payload.begin(), std::min(payload.size(), raw.size()), raw.begin());
                    reply.Decode(raw, static_cast<uint8_t>(payload.size()));
                    answered = true;
                    accepted = reply.FirstDataByte() == BlockAccepted;
                }
        }
        DOZ_PROBE(RunWakes);
        SleepMs(3);
        DOZ_PROBE(WaitDone);
        if (accepted)
            address += BlockBytes;
        DOZ_PROBE(ProgressShown);
        DOZ_PROBE(EventsProcessed);
    }
    DOZ_PROBE(RunDone);
    close(fd);
    return true;
}

bool RunScenario(TTwinProcess& Twin, THost Host, TPace Pace, int LossPercent, bool AckAfterReply) {
    std::printf("\n== %s run, twin %s, %d %% of replies lost%s ==\n", HostName(Host),
                PaceName(Pace), LossPercent,
                AckAfterReply ? ", acknowledgements after the replies" : "");
    std::fflush(stdout);
    if (!Twin.Start(Pace, LossPercent, AckAfterReply)) {
        std::printf("the twin did not start\n");
        return false;
    }
    probe::Clear();
    TUsage u0, u1;
    int64_t t0 = 0, t1 = 0;
    std::optional<TLinkCounters> link; // the headless run's link
    TUsage created, closed;            // the window's creation and its close
    int64_t createdNs = 0, closedNs = 0;
    if (Host == THost::Window) {
        created = Usage();
        createdNs = NowNs();
        {
            TForm1 form;
            form.show();
            QApplication::processEvents();
            u0 = Usage();
            t0 = NowNs();
            form.btnStartTestClick(form.btnStartTest);
            t1 = NowNs();
            u1 = Usage();
            std::printf("window shows %s and the bar at %d of %d\n",
                        form.StaticText2->text().toUtf8().constData(), form.Bar1->value(),
                        form.Bar1->maximum());
        }
        closed = Usage();
        closedNs = NowNs();
    } else if (Host == THost::Headless) {
        TAdapter adapter;
        adapter.SetDescription("Orvane USB adapter");
        THeadlessHost host;
        u0 = Usage();
        t0 = NowNs();
        RunProgramming(adapter, host);
        t1 = NowNs();
        u1 = Usage();
        link = adapter.Counters();
    } else {
        u0 = Usage();
        t0 = NowNs();
        MinimalRun();
        t1 = NowNs();
        u1 = Usage();
    }
    std::vector<int64_t> replies, requests;
    const TTwinReport twin = Twin.Stop(replies, requests);

    const auto built = MarksOf(probe::RequestBuilt), written = MarksOf(probe::FrameWritten),
               ackIn = MarksOf(probe::AckIn), replyIn = MarksOf(probe::ReplyIn),
               handed = MarksOf(probe::HandedOver), wakes = MarksOf(probe::RunWakes),
               waited = MarksOf(probe::WaitDone), shown = MarksOf(probe::ProgressShown),
               processed = MarksOf(probe::EventsProcessed), done = MarksOf(probe::RunDone);
    if (done.empty()) {
        std::printf("the run did not finish\n");
        return false;
    }

    // Per-block overhead, from outside: each reply handed to the PC to the next frame's
    // first byte from it.
    std::vector<double> overhead;
    size_t q = 0;
    for (const int64_t r : replies) {
        while (q < requests.size() && requests[q] <= r)
            ++q;
        if (q == requests.size())
            break;
        overhead.push_back(static_cast<double>(requests[q] - r - AfterRequestNs) / 1e3);
    }

    const int64_t requestsSent = static_cast<int64_t>(twin.Counters.ProgramRequests);
    const int misses = static_cast<int>(waited.size()) - static_cast<int>(shown.size());
    const double lineByteS = static_cast<double>(sim::LineByteNs) * 1e-9;
    const double modelled =
        Pace == TPace::Unpaced
            ? 0.0
            : static_cast<double>(requestsSent) * 2 * LatencyMs * 1e-3 +
                  static_cast<double>(twin.Counters.BytesReceived + twin.Counters.BytesSent) *
                      lineByteS;
    // Each unanswered request adds 300 ms and then 300 ms (or 120 ms before the last try).
    const double waits = static_cast<double>(StartWaitsNs) * 1e-9 +
                         static_cast<double>(waited.size()) * 3e-3 + misses * 0.6;
    const double floor = waits + modelled;
    const double wall = static_cast<double>(done.back() - t0) * 1e-9;
    const double runWall = static_cast<double>(t1 - t0) * 1e-9;
    const double cpu = u1.CpuS - u0.CpuS;
    const int blocks = static_cast<int>(shown.size());

    // SendFrame's wait for the acknowledgement ran its 500 ms: the frame's write to the
    // run's wake took that long.
    int ackWaitsRunOut = 0;
    for (const double us : Steps(written, wakes))
        ackWaitsRunOut += us > 450e3 ? 1 : 0;
    std::printf("acknowledgement waits that ran out: %d\n", ackWaitsRunOut);
    // What the account of owed replies cost: a clean run should wait for none.
    if (link)
        std::printf("waits for owed replies before another block: %lld (late replies %lld, "
                    "replies before their frame's acknowledgement %lld)\n",
                    static_cast<long long>(link->OwedWaits),
                    static_cast<long long>(link->LateReplies),
                    static_cast<long long>(link->EarlyReplies));
    std::printf("blocks %d, requests %lld (%lld beyond one per block), run-level misses %d\n",
                blocks, static_cast<long long>(requestsSent),
                static_cast<long long>(requestsSent - blocks), misses);
    std::printf("per-block overhead: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu blocks)\n",
                Quantile(overhead, 0.5) / 1e3, Quantile(overhead, 0.99) / 1e3,
                Quantile(overhead, 1.0) / 1e3, overhead.size());
    if (ackWaitsRunOut > 0) {
        // The acknowledgement came before SendFrame's reset after its write, which
        // discards it: with a twin that answers in microseconds.
        std::vector<double> taken;
        for (const double us : overhead)
            if (us < 450e3)
                taken.push_back(us);
        std::printf("  without the blocks whose ack wait ran out: median %.3f ms, p99 %.3f ms\n",
                    Quantile(taken, 0.5) / 1e3, Quantile(taken, 0.99) / 1e3);
    }
    std::printf("whole run: wall %.3f s, floor %.3f s (waits %.3f s + wire and latency %.3f s), "
                "ratio %.4f\n",
                wall, floor, waits, modelled, wall / floor);
    if (ackWaitsRunOut > 0)
        std::printf("  less the ack waits that ran out (%d x 0.5 s): ratio %.4f\n", ackWaitsRunOut,
                    (wall - 0.5 * ackWaitsRunOut) / floor);
    std::printf("CPU: %.3f s (%.2f %% of %.3f s wall); context switches %.2f per block "
                "(%.2f voluntary)\n",
                cpu, 100.0 * cpu / runWall, runWall,
                static_cast<double>(u1.Switches - u0.Switches) / blocks,
                static_cast<double>(u1.Voluntary - u0.Voluntary) / blocks);
    if (Host == THost::Window) {
        const double wholeCpu = ProgramStart.CpuS + closed.CpuS - created.CpuS;
        const double wholeWall =
            static_cast<double>(ProgramStart.WallNs + closedNs - createdNs) * 1e-9;
        std::printf("whole program (start, window, run, close): CPU %.3f s (%.2f %% of %.3f s "
                    "wall); the run's own above: %.3f s (%.2f %%)\n",
                    wholeCpu, 100.0 * wholeCpu / wholeWall, wholeWall, cpu, 100.0 * cpu / runWall);
    }

    struct TRow {
        const char* Name;
        std::vector<double> Us;
    };
    const TRow rows[] = {
        {"request built -> frame written", Steps(built, written)},
        {"frame written -> request's first byte at the twin", Steps(written, requests)},
        {"frame written -> ack in", Steps(written, ackIn)},
        {"ack in -> reply in", Steps(ackIn, replyIn)},
        {"reply handed to the PC -> reply in", Steps(replies, replyIn)},
        {"reply in -> handed over", Steps(replyIn, handed)},
        {"handed over -> run wakes", Steps(handed, wakes)},
        {"run wakes -> 3 ms wait over (less 3 ms)", Steps(wakes, waited, AfterRequestNs)},
        {"wait over -> progress shown", Steps(waited, shown)},
        {"progress shown -> events processed", Steps(shown, processed)},
        {"events processed -> next request built", Steps(processed, built)},
    };
    std::printf("one block, median of each step (us):\n");
    for (const TRow& row : rows)
        std::printf("  %-52s %9.1f\n", row.Name, Quantile(row.Us, 0.5));
    std::fflush(stdout);
    return true;
}

void IdleScenario(TTwinProcess& Twin) {
    std::printf("\n== idle line, adapter open ==\n");
    if (!Twin.Start(TPace::Unpaced, 0, false)) {
        std::printf("the twin did not start\n");
        return;
    }
    {
        TAdapter adapter;
        adapter.SetDescription("Orvane USB adapter");
        const TUsage u0 = Usage();
        const int64_t t0 = NowNs();
        SleepMs(10000);
        const TUsage u1 = Usage();
        const double wall = static_cast<double>(NowNs() - t0) * 1e-9;
        std::printf("CPU %.3f ms per s, %.2f context switches per s (adapter %s)\n",
                    (u1.CpuS - u0.CpuS) * 1e3 / wall,
                    static_cast<double>(u1.Switches - u0.Switches) / wall,
                    Inside(adapter).Found ? "open" : "not found");
    }
    std::vector<int64_t> replies, requests;
    Twin.Stop(replies, requests);
}

} // namespace

int main(int argc, char** argv) {
    const int64_t mainNs = NowNs();
    // A registry of this process's own, set before the twin's process inherits it.
    TScopedRuntimeDir runtime;
    TTwinProcess twin;     // forked before any thread exists
    PrepareWindowSystem(); // as the program does
    QApplication app(argc, argv);
    ProgramStart = {Usage().CpuS, NowNs() - mainNs};

    std::vector<std::string> scenarios;
    for (int i = 1; i < argc; ++i)
        scenarios.emplace_back(argv[i]);
    if (scenarios.empty())
        scenarios = {"idle",
                     "minimal:unpaced",
                     "minimal:packets",
                     "headless:unpaced",
                     "headless:packets",
                     "window:unpaced",
                     "window:packets",
                     "window:bytes"};
    std::printf("doz_run_bench: USB latency %.1f ms per transfer when paced; %ld cores, load "
                "average at start:",
                LatencyMs, sysconf(_SC_NPROCESSORS_ONLN));
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf(" %.2f %.2f %.2f", load[0], load[1], load[2]);
    std::printf("\n");
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        std::printf("screen refresh rate %.1f Hz (%s)\n", screen->refreshRate(),
                    QGuiApplication::platformName().toUtf8().constData());
    int status = 0;
    for (const std::string& s : scenarios) {
        if (s == "idle") {
            IdleScenario(twin);
            continue;
        }
        const size_t colon = s.find(':');
        const std::string host = s.substr(0, colon);
        std::string pace = colon == std::string::npos ? "" : s.substr(colon + 1);
        // HOST:PACE:lossN loses N per cent of the module's replies (seeded).
        bool ackAfterReply = false;
        if (const size_t after = pace.find(":ackafter"); after != std::string::npos) {
            ackAfterReply = true;
            pace.erase(after, std::string(":ackafter").size());
        }
        int lossPercent = 0;
        if (const size_t loss = pace.find(":loss"); loss != std::string::npos) {
            lossPercent = std::atoi(pace.c_str() + loss + 5);
            pace.resize(loss);
        }
        const TPace p = pace == "unpaced"   ? TPace::Unpaced
                        : pace == "packets" ? TPace::Packets
                        : pace == "bytes"   ? TPace::Bytes
                                            : TPace(-1);
        const THost h = host == "window"     ? THost::Window
                        : host == "headless" ? THost::Headless
                                             : THost::Minimal;
        if ((host != "headless" && host != "window" && host != "minimal") ||
            static_cast<int>(p) < 0 || lossPercent < 0 || lossPercent > 100 ||
            (host == "minimal" && lossPercent > 0)) {
            std::fprintf(stderr, "doz_run_bench: unknown scenario %s\n", s.c_str());
            return 2;
        }
        if (!RunScenario(twin, h, p, lossPercent, ackAfterReply))
            status = 1;
    }
    if (getloadavg(load, 3) == 3)
        std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return status;
}
