// Closing at any moment: the real main window (offscreen) is closed, or the adapter
// connection destroyed, at seeded random moments of a programming run, of operating-mode
// queries and of an unplug, while the twin's nodes keep talking. Every case ends soon
// after the close, and nothing hangs, crashes or trips a sanitizer.
#include "ProofFixture.h"
#include "ThreadState.h"
#include "Unit1.h"

#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <random>
#include <thread>

using namespace proof;

// Fontconfig keeps its configuration cache for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

enum class TKind {
    WindowClosedDuringRun,
    WindowClosedDuringModeQueries,
    WindowClosedAroundAnUnplug, // during a run; the adapter goes at a moment of its own
    AdapterDestroyedDuringRunOrQueries,
};

struct CloseRow {
    const char* Name;
    TKind Kind;
    int Cases;
    uint32_t Seed;
};

void PrintTo(const CloseRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

// 200 cases in all.
const CloseRow CloseRows[] = {
    {"WindowClosedDuringRun", TKind::WindowClosedDuringRun, 60, 11},
    {"WindowClosedDuringModeQueries", TKind::WindowClosedDuringModeQueries, 60, 22},
    {"WindowClosedAroundAnUnplug", TKind::WindowClosedAroundAnUnplug, 30, 33},
    {"AdapterDestroyedDuringRunOrQueries", TKind::AdapterDestroyedDuringRunOrQueries, 50, 44},
};

// From the close (or stop) being posted to the end of what was running. The close is
// handled at the next event processing: after the run's start (0.53 s), after one
// block's exchange (here, with a few lost replies, up to two unanswered requests of
// 2 x 0.1 s waits and 0.6 s each) or after one mode query (at most 2 x 0.6 s); the rest
// is a sanitizer's delay. With the adapter pulled out first, the block runs into its five
// unanswered requests (about 4 s) before the run ends. A loaded machine's delay is added
// as measured: the time the process's threads waited for a CPU meanwhile.
constexpr double EndsWithinS = 5;
constexpr double EndsAfterUnplugWithinS = 10;

double QueuedSecondsSince(int64_t QueuedNs) {
    return static_cast<double>(ProcessQueuedNs() - QueuedNs) / 1e9;
}

sim::TwinOptions ChattyTwin(uint32_t Seed) {
    sim::TwinOptions Options;
    Options.Reference = ImageBytes();
    Options.Node2PeriodMs = 5;
    Options.BroadcastPeriodMs = 13;
    Options.FloodPerSecond = 300;
    Options.Random.NoReply = 0.02;
    Options.Random.Late = 0.02;
    Options.Random.LateMs = 100;
    Options.Random.Duplicate = 0.02;
    Options.Random.Seed = Seed;
    return Options;
}

class ClosingAtRandomMoments : public ::testing::TestWithParam<CloseRow> {
protected:
    void SetUp() override { EnsureApp(); }
    TScopedRuntimeDir Runtime;
};

// Dismisses any modal dialog, as a user would, so that only the close decides.
class TDialogDismisser {
public:
    TDialogDismisser() {
        Timer.setInterval(10);
        QObject::connect(&Timer, &QTimer::timeout, [] {
            if (QWidget* W = QApplication::activeModalWidget())
                W->close();
        });
        Timer.start();
    }

private:
    QTimer Timer;
};

TEST_P(ClosingAtRandomMoments, EveryCaseEndsPromptly) {
    const CloseRow& Row = GetParam();
    std::mt19937 Rng(Row.Seed);
    TDialogDismisser Dismisser;
    double Slowest = 0;
    for (int Case = 0; Case < Row.Cases; ++Case) {
        SCOPED_TRACE(Case);
        sim::DeviceTwin Twin(ChattyTwin(Rng()));
        ASSERT_EQ(Twin.Start(), "");
        const int CloseAtMs = static_cast<int>(Rng() % 900);
        // Around the close: up to 300 ms before it or after it.
        const int UnplugAtMs = std::max(0, CloseAtMs + static_cast<int>(Rng() % 601) - 300);
        const bool Unplugs = Row.Kind == TKind::WindowClosedAroundAnUnplug ||
                             (Row.Kind == TKind::WindowClosedDuringModeQueries && Rng() % 2 == 0);
        const bool Queries =
            Row.Kind == TKind::WindowClosedDuringModeQueries ||
            (Row.Kind == TKind::AdapterDestroyedDuringRunOrQueries && Case % 2 == 1);
        const int DestroyAfterMs = static_cast<int>(Rng() % 4);

        std::unique_ptr<TForm1> Form;
        std::unique_ptr<TAdapter> Adapter;
        if (Row.Kind == TKind::AdapterDestroyedDuringRunOrQueries) {
            Adapter = MakeAdapter();
            ASSERT_TRUE(Inside(*Adapter).Found);
        } else {
            Form = std::make_unique<TForm1>();
            Form->show();
        }

        // The user's close (or the stop) comes at its own moment, from outside the main
        // thread, and is handled whenever the main thread next handles events.
        std::atomic<std::chrono::steady_clock::rep> PostedAt{0};
        std::atomic<int64_t> QueuedAtPost{0};
        // Set by the scheduler, seen by a zero-time timer of the main thread, which runs
        // whenever that thread handles events (an atomic, so that ThreadSanitizer sees the
        // hand-over, which it cannot inside Qt's event queue).
        std::atomic<bool> CloseRequested{false};
        bool Closed = false;
        QObject Target;
        QTimer Watch;
        QObject::connect(&Watch, &QTimer::timeout, &Target, [&] {
            if (Closed || !CloseRequested.load(std::memory_order_acquire))
                return;
            Closed = true;
            if (Form)
                Form->close();
        });
        Watch.start(0);
        std::thread Scheduler([&] {
            const auto T0 = std::chrono::steady_clock::now();
            auto SleepUntil = [&](int Ms) {
                std::this_thread::sleep_until(T0 + std::chrono::milliseconds(Ms));
            };
            if (Unplugs && UnplugAtMs <= CloseAtMs) {
                SleepUntil(UnplugAtMs);
                Twin.Unplug();
            }
            SleepUntil(CloseAtMs);
            QueuedAtPost = ProcessQueuedNs();
            PostedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            CloseRequested.store(true, std::memory_order_release);
            if (Unplugs && UnplugAtMs > CloseAtMs) {
                SleepUntil(UnplugAtMs);
                Twin.Unplug();
            }
        });

        TRecordingHost Host; // the adapter's cases: the stop is the close
        Host.OnBlock = [&](int) { Host.Stop = Closed; };
        const auto CaseStart = std::chrono::steady_clock::now();
        const int64_t QueuedAtStart = ProcessQueuedNs();
        if (Queries) {
            while (!Closed) {
                if (Form)
                    Form->Button1Click(Form.get());
                else
                    QueryOperatingMode(*Adapter);
                QCoreApplication::processEvents();
            }
        } else if (Form) {
            Form->btnStartTestClick(Form.get());
        } else {
            const TRunEnd End = RunProgramming(*Adapter, Host);
            EXPECT_TRUE(End == TRunEnd::Stopped || End == TRunEnd::Failed) << int(End);
        }
        // A run that failed before the close came (the adapter went) ends without it.
        PumpUntil([&] { return Closed; }, 10000);
        ASSERT_TRUE(Closed);
        const std::chrono::steady_clock::time_point ClosedAt{
            std::chrono::steady_clock::duration(PostedAt.load())};
        const double Ending = SecondsSince(ClosedAt);
        Slowest = std::max(Slowest, Ending);
        EXPECT_LE(Ending, (Unplugs ? EndsAfterUnplugWithinS : EndsWithinS) +
                              QueuedSecondsSince(QueuedAtPost));

        // Torn down while the adapter's threads still receive (and perhaps while the
        // adapter is pulled out): the messages posted to its hidden window meanwhile
        // must go with it.
        SleepMs(static_cast<unsigned>(DestroyAfterMs));
        Form.reset();
        Adapter.reset();
        Scheduler.join();
        QCoreApplication::processEvents();
        // At most 0.9 s to the close, the ending above and 3 ms to the teardown: a case
        // past 15 s (and the load's delay) means a teardown that hangs.
        EXPECT_LT(SecondsSince(CaseStart), 15.0 + QueuedSecondsSince(QueuedAtStart));
        EXPECT_EQ(Twin.Counters().BlockMismatches, 0u);
    }
    std::printf("[ %s ] %d cases; slowest end after the close %.2f s\n", Row.Name, Row.Cases,
                Slowest);
}

INSTANTIATE_TEST_SUITE_P(CloseDuringEverything, ClosingAtRandomMoments,
                         ::testing::ValuesIn(CloseRows),
                         [](const ::testing::TestParamInfo<CloseRow>& Info) {
                             return std::string(Info.param.Name);
                         });

} // namespace
