#include "DeviceTwin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <system_error>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "AdapterFrame.h"
#include "LineModel.h"
#include "ModuleBus.h"
#include "PseudoTerminal.h"
#include "Registration.h"
#include "SysText.h"

namespace sim {

namespace {

constexpr int64_t MsNs = 1'000'000;
constexpr int64_t Never = INT64_MAX;

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

struct DeviceTwin::Impl {
    enum class CommandKind { SendWire, Unplug, Plug, Stop };
    struct Command {
        CommandKind Kind;
        std::vector<uint8_t> Bytes;
        uint64_t Seq = 0;
    };
    enum class EventKind { Reply, Node2, Broadcast, Flood, Noise, Replug };
    static constexpr size_t NoRecord = SIZE_MAX;
    struct Event {
        EventKind Kind;
        std::vector<uint8_t> Bytes; // Reply: the frame on the wire
        size_t Record = NoRecord;   // Reply: its entry in Sends, if it answers a request
    };
    // A reply on its way to the PC: done once the bytes up to End have been written.
    struct SendMark {
        uint64_t End;
        size_t Record;
    };

    explicit Impl(TwinOptions options)
        : Opt(std::move(options)),
          Bus(Opt.ModeByte, Opt.Reference, Opt.CompleteLength, Opt.ModuleAttached), Line(Opt) {}

    // Set before Start; read-only while the I/O thread runs.
    TwinOptions Opt;

    // --- Shared between the I/O thread and the accessors' callers: all guarded by Lock;
    // Changed is notified after every change.
    mutable std::mutex Lock;
    mutable std::condition_variable Changed;
    TwinCounters Counters;
    ModuleBus Bus; // the module's memory with it
    std::vector<uint16_t> Addresses;
    std::vector<int64_t> RequestTimes; // monotonic ns, one per entry of Addresses
    std::vector<int64_t> Node2Times;   // monotonic ns, one per request of node 2
    std::vector<ReplySend> Sends;
    std::string LinkPath;
    std::string SlavePath;
    std::deque<Command> Commands; // to the I/O thread, which is woken through WakeFd
    uint64_t CommandsIssued = 0;
    uint64_t CommandsDone = 0;
    std::string PlugError; // result of the last Plug command
    int64_t LastHostByte = 0;
    bool Running = false;

    // --- Created by Start and closed by Stop while the I/O thread does not run; the
    // I/O thread and posters use the descriptors in between (eventfd writes are atomic).
    int WakeFd = -1;
    int TimerFd = -1;
    std::thread Io;
    // Start and Stop use it while the I/O thread does not run, the I/O thread (unplug,
    // plug) only while it runs: thread start and join order the two.
    Registration Reg;

    // --- I/O thread only (Start prepares them before the thread starts).
    PseudoTerminal Pty;
    int InotifyFd = -1;
    bool MasterHungUp = false;
    FrameAssembler Rx;
    LineModel Line;
    bool TxBlocked = false; // the terminal's buffer is full: wait for POLLOUT
    std::multimap<int64_t, Event> Events;
    std::mt19937_64 Rng;
    uint64_t HostFrames = 0;
    bool StopRequested = false;
    uint64_t CarriedRequest = 0; // the number of the command-83 frame on the bus; 0: none
    // Bytes handed to the line for the PC and bytes written since, counted from the
    // start, and the replies among them still on their way.
    uint64_t TxQueuedTotal = 0;
    uint64_t TxWrittenTotal = 0;
    std::deque<SendMark> SendsOnTheirWay;

    template <typename F> void Update(F change) {
        {
            std::lock_guard lock(Lock);
            change(Counters);
        }
        Changed.notify_all();
    }

    void Log(const std::string& line) const {
        if (Opt.Log)
            Opt.Log(line);
    }

    uint64_t Post(CommandKind kind, std::vector<uint8_t> bytes = {}) {
        // The wake-up is written under the lock: Stop closes WakeFd only after it has
        // cleared Running under the same lock, so no post writes to a closed descriptor.
        std::lock_guard lock(Lock);
        if (!Running)
            return 0;
        const uint64_t seq = ++CommandsIssued;
        Commands.push_back(Command{kind, std::move(bytes), seq});
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(WakeFd, &one, sizeof one);
        return seq;
    }

    void WaitDone(uint64_t seq) {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return CommandsDone >= seq || !Running; });
    }

    // ---- the line to the PC ----

    // Queues wire bytes that the adapter starts to send at logical time t; false when
    // they never reach the PC.
    bool EmitWire(std::vector<uint8_t> bytes, int64_t t, bool unsolicited) {
        if (Pty.Master < 0 || bytes.empty())
            return false; // unplugged: nothing reaches the PC
        if (!Line.ToHost(bytes, t, unsolicited)) {
            Update([](TwinCounters& c) { ++c.TxDropped; });
            return false;
        }
        TxQueuedTotal += bytes.size();
        return true;
    }

    void EmitFrame(uint8_t type, std::span<const uint8_t> payload, int64_t t, bool unsolicited) {
        EmitWire(EncodeFrame(type, payload), t, unsolicited);
    }

    void FlushTx(int64_t now) {
        TxBlocked = false;
        while (Pty.Master >= 0) {
            const std::span<const uint8_t> due = Line.DueTx(now);
            if (due.empty())
                return;
            // Recorded before the write, so that whoever has read a reply finds it sent.
            Sending(due.size(), NowNs());
            const ssize_t n = write(Pty.Master, due.data(), due.size());
            Sent(n < 0 ? 0 : static_cast<uint64_t>(n));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN) {
                    TxBlocked = true;
                    return;
                }
                Log(std::string("writing to the terminal failed: ") + SysErrorText(errno));
                DropTx();
                return;
            }
            if (Opt.WireTap)
                Opt.WireTap(true, now, due.first(static_cast<size_t>(n)));
            const bool done = Line.Written(static_cast<size_t>(n));
            Update([n, done](TwinCounters& c) {
                c.BytesSent += static_cast<uint64_t>(n);
                c.Transfers += done ? 1 : 0;
            });
        }
    }

    void DropTx() {
        Line.DropTx();
        ForgetTx();
        TxBlocked = false;
    }

    // A write of n bytes begins at writeNs (the earliest the PC can have them): the
    // replies it would finish are sent then, unless it falls short (Sent).
    void Sending(uint64_t n, int64_t writeNs) {
        if (SendsOnTheirWay.empty())
            return;
        std::lock_guard lock(Lock);
        for (const SendMark& mark : SendsOnTheirWay) {
            if (mark.End > TxWrittenTotal + n)
                break;
            Sends[mark.Record].SentNs = writeNs;
        }
    }

    // The write took n bytes: the replies they finish are sent, the rest on their way.
    void Sent(uint64_t n) {
        TxWrittenTotal += n;
        if (SendsOnTheirWay.empty())
            return;
        std::lock_guard lock(Lock);
        while (!SendsOnTheirWay.empty() && SendsOnTheirWay.front().End <= TxWrittenTotal)
            SendsOnTheirWay.pop_front();
        for (const SendMark& mark : SendsOnTheirWay)
            Sends[mark.Record].SentNs = -1;
    }

    // What waited for the PC is lost: its replies were never sent.
    void ForgetTx() {
        TxWrittenTotal = TxQueuedTotal;
        SendsOnTheirWay.clear();
    }

    void ReadHost(int64_t now) {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = read(Pty.Master, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0) {
                // Cannot happen while the twin holds its own slave descriptor; stop
                // polling rather than spin on a hang-up.
                MasterHungUp = true;
                Log("the terminal hung up");
                return;
            }
            if (Opt.WireTap)
                Opt.WireTap(false, now, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
            Line.FromHost(std::span<const uint8_t>(buf, static_cast<size_t>(n)), now);
            {
                std::lock_guard lock(Lock);
                Counters.BytesReceived += static_cast<uint64_t>(n);
                LastHostByte = now;
            }
        }
    }

    void ReadInotify() {
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(InotifyFd, buf, sizeof buf);
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            if ((ev->mask & IN_CLOSE) != 0 && Pty.KeepSlave >= 0) {
                // A pseudo-terminal's slave outlives the PC's close (the twin holds
                // it), so the exclusive mode that the PC set stays on and would refuse
                // an unprivileged PC's next open. A real port drops it at its last
                // close; do the same.
                ioctl(Pty.KeepSlave, TIOCNXCL);
            }
            Update([mask = ev->mask](TwinCounters& c) {
                c.HostOpens += (mask & IN_OPEN) != 0 ? 1 : 0;
                c.HostCloses += (mask & IN_CLOSE) != 0 ? 1 : 0;
            });
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }

    // ---- adapter and bus ----

    void HandleByte(uint8_t b, int64_t t) {
        switch (Rx.Feed(b)) {
        case FrameAssembler::Outcome::Pending:
            return;
        case FrameAssembler::Outcome::Malformed:
            Update([](TwinCounters& c) { ++c.Malformed; });
            Log(std::string("dropped a malformed frame (") + FrameFaultName(Rx.LastFault()) + ")");
            return;
        case FrameAssembler::Outcome::Frame:
            HandleFrame(Rx.Last(), t);
            return;
        }
    }

    Fault ChooseFault(uint64_t n) {
        if (auto it = Opt.Faults.find(n); it != Opt.Faults.end())
            return it->second;
        if (Opt.Random.Any())
            return DrawFault(Opt.Random, Rng);
        return {};
    }

    void HandleFrame(const Frame& frame, int64_t t) {
        Update([&frame](TwinCounters& c) {
            ++c.Frames;
            ++c.FramesByType[frame.Type];
        });
        if (Opt.UnplugAfterFrame != 0 && ++HostFrames == Opt.UnplugAfterFrame) {
            Log("frame " + std::to_string(HostFrames) + ": the adapter is pulled out");
            DoUnplug(t);
            return;
        }
        if (frame.Type != FrameNetOut)
            return; // the PC sends nothing else; the adapter has no use for it

        TLanMsg msg;
        std::array<uint8_t, LanMaxBytes> buf{};
        std::copy(frame.Payload.begin(), frame.Payload.end(), buf.begin());
        const bool decoded = msg.Decode(buf, static_cast<uint8_t>(frame.Payload.size()));

        Fault fault;
        if (decoded && msg.DstAddr == ModuleNode && msg.Command == CmdProgram) {
            const uint16_t address = static_cast<uint16_t>(msg.Data[0] | (msg.Data[1] << 8));
            uint64_t n = 0;
            {
                std::lock_guard lock(Lock);
                n = ++Counters.ProgramRequests;
                Addresses.push_back(address);
                RequestTimes.push_back(t);
                CarriedRequest = n;
            }
            Changed.notify_all();
            fault = ChooseFault(n);
            if (fault.Kind != FaultKind::Answer) {
                Update([](TwinCounters& c) { ++c.FaultsInjected; });
                Log("request " + std::to_string(n) + " (address " + std::to_string(address) +
                    "): " + FaultName(fault.Kind));
            }
        }

        const bool acks = fault.Kind != FaultKind::NoAck && fault.Kind != FaultKind::Neither;
        const auto ack = [&] {
            const std::array<uint8_t, 2> payload{frame.Type,
                                                 static_cast<uint8_t>(frame.Payload.size())};
            EmitFrame(FrameAck, payload, t, false);
            Update([](TwinCounters& c) { ++c.AcksSent; });
        };
        const bool carried = fault.Kind != FaultKind::Neither && decoded;
        if (acks && (!Opt.AckAfterReply || !carried))
            ack();
        if (!carried)
            return; // lost by the adapter, or nothing that the bus could carry
        OnBus(msg, fault, t);
        if (acks && Opt.AckAfterReply)
            ack(); // after the replies that OnBus queued to the PC
    }

    void OnBus(const TLanMsg& msg, const Fault& fault, int64_t t) {
        const uint64_t request = std::exchange(CarriedRequest, 0);
        std::vector<BusFrame> out;
        size_t firstRecord = NoRecord;
        {
            std::lock_guard lock(Lock);
            out = Bus.Carry(msg, fault, Counters);
            if (request != 0 && msg.DstAddr == ModuleNode && msg.Command == CmdProgram) {
                firstRecord = Sends.size();
                for (size_t i = 0; i < out.size(); ++i)
                    Sends.push_back(ReplySend{request, fault.Kind, static_cast<int>(i), t});
            }
        }
        Changed.notify_all();
        const bool answered = !out.empty();
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t record = firstRecord == NoRecord ? NoRecord : firstRecord + i;
            if (out[i].Deferred)
                Events.emplace(t + out[i].DelayMs * MsNs,
                               Event{EventKind::Reply, std::move(out[i].Wire), record});
            else
                SendReply(std::move(out[i].Wire), t, record);
        }
        if (Opt.ModeQuerySeen && msg.DstAddr == ModuleNode && msg.Command == CmdMode)
            Opt.ModeQuerySeen(answered);
    }

    void SendReply(std::vector<uint8_t> wire, int64_t t, size_t record) {
        if (EmitWire(std::move(wire), t, false) && record != NoRecord)
            SendsOnTheirWay.push_back(SendMark{TxQueuedTotal, record});
        Update([](TwinCounters& c) { ++c.RepliesSent; });
    }

    void Fire(Event& ev, int64_t t) {
        switch (ev.Kind) {
        case EventKind::Reply:
            SendReply(std::move(ev.Bytes), t, ev.Record);
            return;
        case EventKind::Node2: {
            if (Pty.Master >= 0) { // unplugged: nobody hears node 2
                uint64_t number = 0;
                {
                    std::lock_guard lock(Lock);
                    number = ++Counters.Node2Requests;
                    Node2Times.push_back(t);
                }
                Changed.notify_all();
                EmitWire(Bus.Node2Request(static_cast<uint16_t>(number)), t, true);
            }
            Events.emplace(t + Opt.Node2PeriodMs * MsNs, Event{EventKind::Node2, {}});
            return;
        }
        case EventKind::Broadcast: {
            EmitWire(Bus.StatusBroadcast(), t, true);
            Events.emplace(t + Opt.BroadcastPeriodMs * MsNs, Event{EventKind::Broadcast, {}});
            return;
        }
        case EventKind::Flood: {
            EmitWire(Bus.FloodMessage(), t, true);
            Events.emplace(t + FloodPeriodNs(), Event{EventKind::Flood, {}});
            return;
        }
        case EventKind::Noise: {
            const std::array<uint8_t, 2> payload{0, Opt.NoiseLevel};
            EmitFrame(FrameNoise, payload, t, true);
            Events.emplace(t + Opt.NoisePeriodMs * MsNs, Event{EventKind::Noise, {}});
            return;
        }
        case EventKind::Replug:
            if (std::string error = DoPlug(true); !error.empty())
                Log("plugging the adapter in again failed: " + error);
            return;
        }
    }

    int64_t FloodPeriodNs() const {
        return std::max<int64_t>(1000, std::llround(1e9 / Opt.FloodPerSecond));
    }

    // ---- plugging ----

    std::string DoPlug(bool replug) {
        if (Pty.Master >= 0)
            return {};
        PseudoTerminal pty;
        if (std::string error = OpenPseudoTerminal(pty); !error.empty())
            return error;
        if (std::string error = Reg.Link(pty.SlavePath); !error.empty()) {
            ClosePseudoTerminal(pty);
            return error;
        }
        Pty = pty;
        MasterHungUp = false;
        InotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (InotifyFd >= 0)
            inotify_add_watch(InotifyFd, Pty.SlavePath.c_str(), IN_OPEN | IN_CLOSE);
        {
            std::lock_guard lock(Lock);
            LinkPath = Reg.LinkPath();
            SlavePath = Pty.SlavePath;
            Counters.Plugs += replug ? 1 : 0;
        }
        Changed.notify_all();
        if (replug)
            Log("the adapter is plugged in again at " + Pty.SlavePath);
        return {};
    }

    void DoUnplug(int64_t t) {
        if (Pty.Master < 0)
            return;
        // Hand over what is due; what is still on its way is lost with the adapter.
        FlushTx(t);
        // The link goes first: once the master is closed its terminal's number is free for
        // any other program's new terminal, which a link left behind would then name.
        Reg.Unlink();
        // Closing the master hangs up the PC's descriptor: its reads and writes fail
        // from now on, as with a device that has gone from the bus.
        ClosePseudoTerminal(Pty);
        if (InotifyFd >= 0)
            close(InotifyFd);
        InotifyFd = -1;
        Rx.Reset();
        Line.Reset();
        ForgetTx();
        TxBlocked = false;
        {
            std::lock_guard lock(Lock);
            LinkPath.clear();
            SlavePath.clear();
            ++Counters.Unplugs;
        }
        Changed.notify_all();
        if (Opt.ReplugAfterMs >= 0)
            Events.emplace(t + Opt.ReplugAfterMs * MsNs, Event{EventKind::Replug, {}});
    }

    // ---- the I/O thread ----

    void TakeCommands() {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = read(WakeFd, &count, sizeof count);
        std::deque<Command> commands;
        {
            std::lock_guard lock(Lock);
            commands.swap(Commands);
        }
        for (Command& c : commands) {
            std::string plugError;
            switch (c.Kind) {
            case CommandKind::SendWire:
                EmitWire(std::move(c.Bytes), NowNs(), false);
                break;
            case CommandKind::Unplug:
                DoUnplug(NowNs());
                break;
            case CommandKind::Plug:
                plugError = DoPlug(true);
                break;
            case CommandKind::Stop:
                StopRequested = true;
                break;
            }
            {
                std::lock_guard lock(Lock);
                CommandsDone = c.Seq;
                PlugError = plugError;
            }
            Changed.notify_all();
        }
    }

    int64_t NextDeadline() const {
        int64_t next = Never;
        next = std::min(next, Line.NextRxAt());
        if (!Events.empty())
            next = std::min(next, Events.begin()->first);
        if (!TxBlocked)
            next = std::min(next, Line.NextTxAt());
        return next;
    }

    void ArmTimer(int64_t deadline) {
        itimerspec when{};
        if (deadline != Never) {
            deadline = std::max<int64_t>(deadline, 1);
            when.it_value.tv_sec = deadline / 1'000'000'000;
            when.it_value.tv_nsec = deadline % 1'000'000'000;
        }
        timerfd_settime(TimerFd, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    // Handles, in time order, every received byte whose wire time is over and every
    // scheduled event that is due; then hands the PC what it may see by now.
    void RunDue(int64_t now) {
        for (;;) {
            const int64_t rx = Line.NextRxAt();
            const int64_t ev = Events.empty() ? Never : Events.begin()->first;
            if (std::min(rx, ev) > now)
                break;
            if (rx <= ev) {
                const auto [b, t] = Line.TakeRx();
                HandleByte(b, t);
            } else {
                auto it = Events.begin();
                Event e = std::move(it->second);
                const int64_t t = it->first;
                Events.erase(it);
                Fire(e, t);
            }
        }
        FlushTx(now);
    }

    void Run() {
        // Deadlines a few microseconds apart mean something when pacing; the default
        // timer slack of 50 us would blur them.
        if (Opt.Pace)
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        while (!StopRequested) {
            ArmTimer(NextDeadline());
            const bool master = Pty.Master >= 0 && !MasterHungUp;
            pollfd fds[4] = {
                {WakeFd, POLLIN, 0},
                {TimerFd, POLLIN, 0},
                {master ? Pty.Master : -1, static_cast<short>(POLLIN | (TxBlocked ? POLLOUT : 0)),
                 0},
                {InotifyFd, POLLIN, 0},
            };
            if (poll(fds, 4, -1) < 0) {
                if (errno == EINTR)
                    continue;
                Log(std::string("poll failed: ") + SysErrorText(errno));
                break;
            }
            if ((fds[0].revents & POLLIN) != 0)
                TakeCommands();
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t expirations = 0;
                [[maybe_unused]] ssize_t n = read(TimerFd, &expirations, sizeof expirations);
            }
            if (Pty.Master >= 0 && fds[2].fd == Pty.Master) {
                if ((fds[2].revents & POLLIN) != 0)
                    ReadHost(NowNs());
                else if ((fds[2].revents & (POLLHUP | POLLERR)) != 0)
                    MasterHungUp = true;
            }
            if (InotifyFd >= 0 && fds[3].fd == InotifyFd && (fds[3].revents & POLLIN) != 0)
                ReadInotify();
            RunDue(NowNs());
        }
        // However the loop ended, nobody is left to carry out commands: callers
        // waiting for one must not wait for ever.
        {
            std::lock_guard lock(Lock);
            Running = false;
        }
        Changed.notify_all();
    }

    void CloseAll() {
        Reg.Release(); // before the terminal's number is freed, as in DoUnplug
        ClosePseudoTerminal(Pty);
        for (int* fd : {&InotifyFd, &TimerFd, &WakeFd})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        Line.Reset();
        ForgetTx();
        TxBlocked = false;
        Events.clear();
    }
};

DeviceTwin::DeviceTwin(TwinOptions options) : P(std::make_unique<Impl>(std::move(options))) {}

DeviceTwin::~DeviceTwin() {
    Stop();
}

std::string DeviceTwin::Start() {
    Impl& p = *P;
    if (p.Io.joinable())
        return "the device twin is running already";
    if (!std::isfinite(p.Opt.LatencyMs) || p.Opt.LatencyMs < 0)
        return "the USB latency must be 0 ms or more";
    if (!std::isfinite(p.Opt.LatencyTimerMs) || p.Opt.LatencyTimerMs < 0)
        return "the latency timer must be 0 ms or more";
    if (p.Opt.FloodPerSecond < 0 || !std::isfinite(p.Opt.FloodPerSecond))
        return "the flood rate must be 0 or more";
    const std::string dir = p.Opt.RegistryDir.empty() ? ::RegistryDir() : p.Opt.RegistryDir;
    if (std::string error = p.Reg.Claim(dir, EntryName(p.Opt.Description, p.Opt.SerialNumber));
        !error.empty())
        return error;
    p.WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p.TimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (p.WakeFd < 0 || p.TimerFd < 0) {
        std::string error = std::string("cannot create the twin's events: ") + SysErrorText(errno);
        p.CloseAll();
        return error;
    }
    if (std::string error = p.DoPlug(false); !error.empty()) {
        p.CloseAll();
        return error;
    }
    p.Rng.seed(p.Opt.Random.Seed);
    p.StopRequested = false;
    p.HostFrames = 0;
    const int64_t now = NowNs();
    using K = Impl::EventKind;
    if (p.Opt.Node2PeriodMs > 0)
        p.Events.emplace(now + p.Opt.Node2PeriodMs * MsNs, Impl::Event{K::Node2, {}});
    if (p.Opt.BroadcastPeriodMs > 0)
        p.Events.emplace(now + p.Opt.BroadcastPeriodMs * MsNs, Impl::Event{K::Broadcast, {}});
    if (p.Opt.FloodPerSecond > 0)
        p.Events.emplace(now + p.FloodPeriodNs(), Impl::Event{K::Flood, {}});
    if (p.Opt.NoisePeriodMs > 0)
        p.Events.emplace(now + p.Opt.NoisePeriodMs * MsNs, Impl::Event{K::Noise, {}});
    {
        std::lock_guard lock(p.Lock);
        p.Running = true;
    }
    try {
        p.Io = std::thread([&p] { p.Run(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(p.Lock);
            p.Running = false;
        }
        p.CloseAll();
        return std::string("cannot start the twin's thread: ") + e.what();
    }
    return {};
}

void DeviceTwin::Stop() {
    Impl& p = *P;
    if (!p.Io.joinable())
        return;
    p.Post(Impl::CommandKind::Stop);
    p.Io.join();
    {
        // Before the descriptors close: a post after this point finds Running false.
        std::lock_guard lock(p.Lock);
        p.Running = false;
        p.LinkPath.clear();
        p.SlavePath.clear();
        p.Commands.clear();
    }
    p.Changed.notify_all();
    p.CloseAll();
}

bool DeviceTwin::Running() const {
    std::lock_guard lock(P->Lock);
    return P->Running;
}

void DeviceTwin::SetFaultScript(FaultScript script) {
    if (!P->Io.joinable())
        P->Opt.Faults = std::move(script);
}

std::string DeviceTwin::LinkPath() const {
    std::lock_guard lock(P->Lock);
    return P->LinkPath;
}

std::string DeviceTwin::SlavePath() const {
    std::lock_guard lock(P->Lock);
    return P->SlavePath;
}

TwinCounters DeviceTwin::Counters() const {
    std::lock_guard lock(P->Lock);
    return P->Counters;
}

std::vector<uint8_t> DeviceTwin::Memory() const {
    std::lock_guard lock(P->Lock);
    return P->Bus.Memory();
}

std::vector<uint16_t> DeviceTwin::RequestAddresses() const {
    std::lock_guard lock(P->Lock);
    return P->Addresses;
}

std::vector<int64_t> DeviceTwin::RequestTimesNs() const {
    std::lock_guard lock(P->Lock);
    return P->RequestTimes;
}

std::vector<int64_t> DeviceTwin::Node2RequestTimesNs() const {
    std::lock_guard lock(P->Lock);
    return P->Node2Times;
}

std::vector<ReplySend> DeviceTwin::ReplySends() const {
    std::lock_guard lock(P->Lock);
    return P->Sends;
}

int64_t DeviceTwin::LastHostByteNs() const {
    std::lock_guard lock(P->Lock);
    return P->LastHostByte;
}

bool DeviceTwin::WaitForRequests(uint64_t n, int timeoutMs) const {
    return WaitUntil([n](const TwinCounters& c) { return c.ProgramRequests >= n; }, timeoutMs);
}

bool DeviceTwin::WaitUntil(const std::function<bool(const TwinCounters&)>& done,
                           int timeoutMs) const {
    std::unique_lock lock(P->Lock);
    return P->Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return done(P->Counters); });
}

void DeviceTwin::SendRawToHost(std::vector<uint8_t> wireBytes) {
    P->Post(Impl::CommandKind::SendWire, std::move(wireBytes));
}

void DeviceTwin::SendFrameToHost(uint8_t type, std::span<const uint8_t> payload) {
    SendRawToHost(EncodeFrame(type, payload));
}

void DeviceTwin::SendMessageToHost(const TLanMsg& msg) {
    SendFrameToHost(FrameNetIn, EncodeMessage(msg));
}

bool DeviceTwin::DetachModule() {
    {
        std::lock_guard lock(P->Lock);
        if (!P->Bus.Attached())
            return false;
        P->Bus.Detach();
    }
    P->Changed.notify_all();
    return true;
}

bool DeviceTwin::AttachModule(uint8_t modeByte) {
    bool attached = false;
    {
        std::lock_guard lock(P->Lock);
        attached = P->Bus.Attach(modeByte);
    }
    P->Changed.notify_all();
    return attached;
}

bool DeviceTwin::QuietModule(int count) {
    std::lock_guard lock(P->Lock);
    return P->Bus.Quiet(count);
}

std::vector<ModuleRecord> DeviceTwin::Modules() const {
    std::lock_guard lock(P->Lock);
    return P->Bus.Modules();
}

void DeviceTwin::Unplug() {
    P->WaitDone(P->Post(Impl::CommandKind::Unplug));
}

std::string DeviceTwin::Plug() {
    const uint64_t seq = P->Post(Impl::CommandKind::Plug);
    if (seq == 0)
        return "the device twin is not running";
    P->WaitDone(seq);
    std::lock_guard lock(P->Lock);
    return P->PlugError;
}

} // namespace sim
