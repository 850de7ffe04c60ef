// The main window against the device twin on a pseudo-terminal, on Qt's offscreen
// platform, with the real time-outs and waits.
#include "DeviceTwin.h"
#include "FirmwareImage.h"
#include "Journal.h"
#include "ProgrammingRun.h"
#include "RuntimeDir.h"
#include "TestApplication.h"
#include "ThreadState.h"
#include "ToneCapture.h"
#include "Unit1.h"
#include "WindowDesign.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <unistd.h>

// Fontconfig keeps its configuration cache for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

const char* const StartPrefix = "Начало программирования ";
const char* const SuccessPrefix = "Программирование закончено ";
const char* const FailurePrefix = "Программирование закончилось неудачно, попробуйте ещё раз ";

// A time stamp in the test's C locale: hours, minutes, seconds.
bool IsStampedLine(const QString& line, const char* prefix) {
    static const QRegularExpression stamp(QStringLiteral("^\\d{1,2}:\\d{2}:\\d{2}$"));
    const QString p = Q(prefix);
    return line.startsWith(p) && stamp.match(line.mid(p.size())).hasMatch();
}

// What a modal dialog showed, and the answer the test gave it.
struct SeenDialog {
    QString Caption, Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QStringList Buttons;
};

class ProgrammerWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        EnsureTestApplication();
        QApplication::setQuitOnLastWindowClosed(true);
    }

    void StartTwin(sim::TwinOptions options = {}) {
        Twin = std::make_unique<sim::DeviceTwin>(std::move(options));
        ASSERT_EQ(Twin->Start(), "");
    }
    void CreateForm() {
        Form = std::make_unique<TForm1>();
        Form->show();
        Form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    }

    // Runs Action once, from the run's event processing, as soon as the twin has
    // seen at least n programming requests.
    void WhenRequests(uint64_t n, std::function<void()> Action) {
        auto* timer = new QTimer(Form.get());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [this, timer, n, Action] {
            if (Twin->Counters().ProgramRequests < n)
                return;
            timer->stop();
            timer->deleteLater();
            Action();
        });
        timer->start();
    }

    // Answers the next modal message box with Button, and records what it showed.
    void AnswerNextDialog(QMessageBox::StandardButton Button, SeenDialog& Seen) {
        auto* timer = new QTimer(Form.get());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [timer, Button, &Seen] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            timer->stop();
            timer->deleteLater();
            Seen.Caption = box->windowTitle();
            Seen.Text = box->text();
            Seen.Icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                Seen.Buttons << b->text();
            Seen.Buttons.sort();
            box->button(Button)->click();
        });
        timer->start();
    }

    // Closes any modal dialog that appears from now on, and notes that one did.
    void CloseAnyDialog(bool& Shown) {
        auto* watch = new QTimer(Form.get());
        QObject::connect(watch, &QTimer::timeout, [&Shown] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                Shown = true;
                w->close();
            }
        });
        watch->start(5);
    }

    void PressEscape() {
        ASSERT_TRUE(Form->btnStartTest->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    }

    QStringList LogLines() const {
        QString text = Form->Log->toPlainText();
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    // Notes the monotonic time (the twin's clock, in ns) at which each log line appeared.
    void WatchLogLines(std::vector<std::pair<QString, int64_t>>& Seen) {
        QObject::connect(Form->Log, &QPlainTextEdit::textChanged, Form.get(), [this, &Seen] {
            const QStringList lines = LogLines();
            while (Seen.size() < static_cast<size_t>(lines.size()))
                Seen.emplace_back(lines[static_cast<int>(Seen.size())], NowNs());
        });
    }

    static int64_t NowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The addresses a run without faults sends first: 0, 8, 16, ...
    static std::vector<uint16_t> InOrder(int count, int from = 0) {
        std::vector<uint16_t> a;
        for (int i = 0; i < count; ++i)
            a.push_back(static_cast<uint16_t>(from + 8 * i));
        return a;
    }

    // The journal's last line: the window writes one when a run ends.
    TRunRecord LastJournalRecord() const {
        std::vector<TRunRecord> records;
        std::string error;
        EXPECT_TRUE(ReadJournal(
            Runtime.JournalPath(), records, [](const std::string& w) { ADD_FAILURE() << w; },
            error))
            << error;
        return records.empty() ? TRunRecord{} : records.back();
    }

    // Order matters: the window (and its adapter) goes before the twin, and the
    // twin before the private registry it lives in.
    TScopedRuntimeDir Runtime; // the registry the window searches holds this test's twin alone
    std::unique_ptr<sim::DeviceTwin> Twin;
    std::unique_ptr<TForm1> Form;
};

// One full run, with a stop that the user confirms during the event processing after
// the last block: the stop is looked at only before a block, so the run still ends in
// success with its tones.
TEST_F(ProgrammerWindow, FullRunSendsEveryBlockOnceAndEndsInSuccessWithTonesDespiteALateStop) {
    ToneCapture tones; // before anything in this process touches ALSA
    StartTwin();
    CreateForm();
    SeenDialog seen;
    int linesAtStop = -1;
    // The run processes events after every block, and the module has written the last
    // block before the run gets there: a timer that looks after each block stops the
    // run in the event processing that follows the last one. (The bar is no trigger:
    // it is shown at most once a frame, so its last step may come after the loop.)
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, Form.get(), [&] {
        if (linesAtStop >= 0 || Twin->Counters().BlocksWritten < 6656)
            return;
        watch.stop();
        linesAtStop = static_cast<int>(LogLines().size());
        AnswerNextDialog(QMessageBox::Ok, seen);
        PressEscape();
    });
    watch.start(0);
    Form->btnStartTest->click();

    EXPECT_EQ(seen.Text, Q("Остановить программирование")) << "the stop was confirmed";
    EXPECT_EQ(linesAtStop, 1) << "during the run, before its closing line";

    const std::vector<uint16_t> addresses = Twin->RequestAddresses();
    ASSERT_EQ(addresses.size(), 6656u);
    EXPECT_EQ(addresses, InOrder(6656));
    EXPECT_EQ(addresses.back(), 53240);

    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(IsStampedLine(lines[0], StartPrefix)) << lines[0].toStdString();
    EXPECT_TRUE(IsStampedLine(lines[1], SuccessPrefix)) << lines[1].toStdString();
    EXPECT_EQ(Form->StaticText2->text(), QStringLiteral("100%"));
    EXPECT_EQ(Form->Bar1->maximum(), 53248);
    EXPECT_EQ(Form->Bar1->value(), 53248);
    EXPECT_TRUE(Form->Button1->isEnabled());
    EXPECT_FALSE(Form->Button1->isVisible());
    EXPECT_EQ(Form->Log->palette().color(QPalette::Text), QColor(Qt::black));

    const std::vector<uint8_t> memory = Twin->Memory();
    ASSERT_EQ(memory.size(), 65536u);
    EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + SendLength, FirmwareImage));

    const TRunRecord journal = LastJournalRecord();
    EXPECT_EQ(journal.Result, ResultSuccess);
    EXPECT_EQ(journal.FrontEnd, "doz-programmer");
    EXPECT_EQ(journal.BlocksSent, 6656);
    EXPECT_EQ(journal.Resends + journal.Misses + journal.Rewinds + journal.LateReplies, 0);
    EXPECT_EQ(journal.ImageSha256, FirmwareImageSha256);

    const std::vector<ToneCapture::Tone> played = tones.Tones();
    ASSERT_EQ(played.size(), 3u);
    const double expectedHz[] = {2000, 2500, 3000};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(played[i].Problem, "");
        EXPECT_NEAR(played[i].FrequencyHz, expectedHz[i], expectedHz[i] * 0.02);
        EXPECT_NEAR(played[i].DurationMs, 100.0, 3.0);
    }
}

// Misses in a row for the block at BlockAddress (each a whole request, two frames,
// without a reply), then a reply that accepts the block or not.
struct RewindRow {
    const char* Name;
    int Misses;
    bool Accepted;
    int NextOffset; // the next block's address relative to the block's
};

void PrintTo(const RewindRow& row, std::ostream* os) {
    *os << row.Name;
}

class RewindTable : public ProgrammerWindow, public ::testing::WithParamInterface<RewindRow> {};

TEST_P(RewindTable, NextBlockAfterMissedRepliesStartsWhereTheRewindsLeadIt) {
    constexpr int BlockAddress = 80;
    constexpr uint64_t BlockFrame = BlockAddress / 8 + 1; // its first command-83 frame
    const RewindRow row = GetParam();
    sim::TwinOptions options;
    for (int i = 0; i < 2 * row.Misses; ++i)
        options.Faults[BlockFrame + static_cast<uint64_t>(i)] = {sim::FaultKind::NoReply};
    if (!row.Accepted)
        options.Faults[BlockFrame + 2 * static_cast<uint64_t>(row.Misses)] = {
            sim::FaultKind::Refuse};
    StartTwin(options);
    CreateForm();
    // Frames up to the reply's; then the next block's comes, and the test stops the
    // run as a user would.
    const uint64_t seen = BlockFrame + 2 * static_cast<uint64_t>(row.Misses);
    WhenRequests(seen + 1, [this] { Form->close(); });
    Form->btnStartTest->click();

    const std::vector<uint16_t> a = Twin->RequestAddresses();
    ASSERT_GE(a.size(), seen + 1);
    EXPECT_EQ(std::vector<uint16_t>(a.begin(), a.begin() + BlockFrame - 1),
              InOrder(BlockAddress / 8));
    for (uint64_t i = BlockFrame - 1; i < seen; ++i)
        EXPECT_EQ(a[i], BlockAddress) << "frame " << i + 1;
    EXPECT_EQ(a[seen], BlockAddress + row.NextOffset);
    // Blocks go on in order from there.
    for (size_t i = seen + 1; i < a.size(); ++i)
        EXPECT_EQ(a[i], a[i - 1] + 8) << "frame " << i + 1;
    EXPECT_EQ(LogLines().size(), 1); // a stop writes no line
    // The journal counts what happened at the block; nothing happens after it.
    const TRunRecord journal = LastJournalRecord();
    EXPECT_EQ(journal.Result, ResultStopped);
    EXPECT_EQ(journal.Misses, row.Misses);
    EXPECT_EQ(journal.Refusals, row.Accepted ? 0 : 1);
    EXPECT_EQ(journal.Rewinds, row.NextOffset < 0 ? 1 : 0);
    EXPECT_EQ(journal.LateReplies, 0);
    EXPECT_GE(journal.Resends, row.Misses + (row.NextOffset <= 0 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Rows, RewindTable,
                         ::testing::Values(RewindRow{"NoMissAccepted", 0, true, 8},
                                           RewindRow{"NoMissRefused", 0, false, 0},
                                           RewindRow{"OneMissAccepted", 1, true, -8},
                                           RewindRow{"OneMissRefused", 1, false, -16},
                                           RewindRow{"TwoMissesAccepted", 2, true, -24},
                                           RewindRow{"TwoMissesRefused", 2, false, -32},
                                           RewindRow{"ThreeMissesAccepted", 3, true, -40},
                                           RewindRow{"ThreeMissesRefused", 3, false, -48},
                                           RewindRow{"FourMissesAccepted", 4, true, -48},
                                           RewindRow{"FourMissesRefused", 4, false, -56}),
                         [](const ::testing::TestParamInfo<RewindRow>& info) {
                             return std::string(info.param.Name);
                         });

TEST_F(ProgrammerWindow, MissAtAddressZeroRewindsBelowZeroAndResumesFromZero) {
    sim::TwinOptions options;
    options.Faults[1] = {sim::FaultKind::NoReply};
    options.Faults[2] = {sim::FaultKind::NoReply};
    StartTwin(options);
    CreateForm();
    std::optional<int> barAfterRewind;
    QString percentAfterRewind;
    // After the third frame's reply the address is -8: bar and percentage show it from
    // the run's next wait on, which comes after the fourth frame.
    WhenRequests(4, [&] {
        barAfterRewind = Form->Bar1->value();
        percentAfterRewind = Form->StaticText2->text();
        WhenRequests(5, [this] { Form->close(); });
    });
    Form->btnStartTest->click();
    const std::vector<uint16_t> a = Twin->RequestAddresses();
    ASSERT_GE(a.size(), 5u);
    EXPECT_EQ(std::vector<uint16_t>(a.begin(), a.begin() + 5),
              (std::vector<uint16_t>{0, 0, 0, 0, 8}));
    ASSERT_TRUE(barAfterRewind.has_value());
    EXPECT_EQ(*barAfterRewind, 0);
    EXPECT_TRUE(percentAfterRewind.startsWith(QLatin1Char('-')))
        << percentAfterRewind.toStdString();
}

// The waits of a run, from the times at which the twin saw each programming request.
// A request that goes unanswered is two frames 100 ms apart (Request's own retry);
// after it the run waits 3 ms, then 300 + 300 ms, or 300 + 120 ms before the last
// attempt. The twin's clock shows that each wait took at least that long; that the run
// asks for no more than that, and which of 300 and 120, ProgrammingRunTest checks
// exactly (a gap seen here also holds the pseudo-terminal's and the twin's lateness,
// which no measurement here bounds).
TEST_F(ProgrammerWindow, WaitsBetweenRequestsAndALateReplyMeasuredOnTheTwinsClock) {
    constexpr int64_t Ms = 1'000'000;
    constexpr uint64_t MissedBlockFrame = 21; // the block at 160: four misses, then a reply
    constexpr uint64_t LateFrame = 40;        // reply 300 ms late, then no reply to the retry
    sim::TwinOptions options;
    for (uint64_t f = MissedBlockFrame; f < MissedBlockFrame + 8; ++f)
        options.Faults[f] = {sim::FaultKind::NoReply};
    options.Faults[LateFrame] = {sim::FaultKind::Late, 300};
    options.Faults[LateFrame + 1] = {sim::FaultKind::NoReply};
    StartTwin(options);
    CreateForm();
    std::vector<std::pair<QString, int64_t>> lines;
    WatchLogLines(lines);
    WhenRequests(LateFrame + 4, [this] { Form->close(); });
    int64_t busyAtStartLine = -1;
    QObject::connect(Form->Log, &QPlainTextEdit::textChanged, Form.get(), [&] {
        if (busyAtStartLine < 0 && !Form->Log->toPlainText().isEmpty())
            busyAtStartLine = BusyAndQueuedNs(getpid()) + ProcessQueuedNs();
    });
    const int64_t busyBefore = BusyAndQueuedNs(getpid()) + ProcessQueuedNs();
    const int64_t clicked = NowNs();
    Form->btnStartTest->click();
    const int64_t busyDuring = busyAtStartLine - busyBefore;

    const std::vector<int64_t> t = Twin->RequestTimesNs();
    const std::vector<uint16_t> a = Twin->RequestAddresses();
    ASSERT_GE(t.size(), LateFrame + 3);
    // The gap before the frame of this number (from 1), in ms.
    auto gapMs = [&](uint64_t frame) { return (t[frame - 1] - t[frame - 2]) / double(Ms); };

    // Before the first block: 10 + 500 ms to the start line, 20 ms from it to the block.
    // The start line comes from the run's own thread (the main thread), so it is late by
    // no more than that thread's time on a CPU and in the run queue until then, the time
    // the process's other threads waited for a CPU (one of them may hold a lock the main
    // thread needs: the twin's, the sanitizer's), and a millisecond for the clock.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsStampedLine(lines[0].first, StartPrefix));
    const double toStartLine = (lines[0].second - clicked) / double(Ms);
    EXPECT_GE(toStartLine, 510);
    ASSERT_GE(busyDuring, 0) << "no schedstat in /proc";
    EXPECT_LE(toStartLine, 510 + double(busyDuring) / Ms + 1);
    const double toFirstBlock = (t[0] - lines[0].second) / double(Ms);
    EXPECT_GE(toFirstBlock, 20);

    // After an answered request: 3 ms, and no more than the exchange itself.
    std::vector<double> answered;
    for (uint64_t frame = 2; frame < MissedBlockFrame; ++frame)
        answered.push_back(gapMs(frame));
    std::sort(answered.begin(), answered.end());
    EXPECT_GE(answered.front(), 3.0);
    // A reply that the run did not notice costs its attempt's full 100 ms wait, in every
    // gap: the median of the 19 gaps stays below half of that unless ten of them were
    // each held up by 47 ms, which is the fault, not the machine.
    EXPECT_LE(answered[answered.size() / 2], 50.0);

    struct Gap {
        const char* Name;
        uint64_t Frame; // 1-based: the gap before this frame
        double Ms;
    };
    const Gap gaps[] = {
        {"retry within the first request", MissedBlockFrame + 1, 100},
        {"first miss, attempts left", MissedBlockFrame + 2, 100 + 3 + 300 + 300},
        {"retry within the second request", MissedBlockFrame + 3, 100},
        {"second miss, attempts left", MissedBlockFrame + 4, 100 + 3 + 300 + 300},
        {"third miss, attempts left", MissedBlockFrame + 6, 100 + 3 + 300 + 300},
        {"fourth miss, before the last attempt", MissedBlockFrame + 8, 100 + 3 + 300 + 120},
        {"after the reply to the last attempt", MissedBlockFrame + 9, 3},
        {"late reply: counted as a miss", LateFrame + 2, 100 + 3 + 300 + 300},
    };
    for (const Gap& g : gaps) {
        SCOPED_TRACE(g.Name);
        EXPECT_GE(gapMs(g.Frame), g.Ms);
    }

    // The addresses: the missed block is resent, then the rewind of four misses (-48).
    for (uint64_t f = MissedBlockFrame; f <= MissedBlockFrame + 8; ++f)
        EXPECT_EQ(a[f - 1], 160) << "frame " << f;
    EXPECT_EQ(a[MissedBlockFrame + 8], 160 - 48);
    // The late reply is not taken as the block's: the block goes again, then the
    // rewind of one miss.
    const uint16_t late = a[LateFrame - 1];
    EXPECT_EQ(a[LateFrame], late);
    EXPECT_EQ(a[LateFrame + 1], late) << "the block goes again";
    EXPECT_EQ(a[LateFrame + 2], late - 8);
    EXPECT_EQ(LogLines().size(), 1);
    // The late reply came while the run waited after its request: counted as such, and
    // as a miss, as the run took it.
    const TRunRecord journal = LastJournalRecord();
    EXPECT_EQ(journal.LateReplies, 1);
    EXPECT_EQ(journal.Misses, 4 + 1);
    EXPECT_EQ(journal.Rewinds, 2);
    EXPECT_EQ(journal.Refusals, 0);
}

// The adapter pulled out in the middle of a run: the request in flight goes unanswered
// (its frame unacknowledged, 500 ms, and its retry's write fails), the four after it
// find the adapter closed and return at once. From the last frame the twin saw, the
// failure line comes after the run's own waits: 2 x 100 ms of the request in flight,
// 5 x (3 + 300) ms, 3 x 300 ms and 120 ms, plus at most the acknowledgement's 500 ms.
// Nothing crosses the wire after the unplug, so the run's own thread (the main thread)
// makes the rest of the time: it is late by no more than that thread's time on a CPU
// and in the run queue from the click to the line, the time the process's other threads
// waited for a CPU (one of them may hold a lock the main thread needs), and a
// millisecond for the clock at each of its 17 waits. (The link's threads, which the failed write
// closes and joins, run at time-critical priority where the system grants it, as it does to root:
// they wait for no CPU then.)
TEST_F(ProgrammerWindow, AdapterUnpluggedDuringARunFailsAfterTheFifthUnansweredRequest) {
    ToneCapture tones;
    constexpr int64_t Ms = 1'000'000;
    constexpr double RunWaitsMs = 2 * 100 + 5 * (3 + 300) + 3 * 300 + 120;
    constexpr double AckWaitMs = 500;
    constexpr double ClockMs = 17;
    sim::TwinOptions options;
    options.UnplugAfterFrame = 6; // five blocks are written, the sixth frame is the last
    StartTwin(options);
    CreateForm();
    std::vector<std::pair<QString, int64_t>> lines;
    WatchLogLines(lines);
    int64_t busyAtFailureLine = -1;
    QObject::connect(Form->Log, &QPlainTextEdit::textChanged, Form.get(), [&] {
        if (LogLines().size() == 2 && busyAtFailureLine < 0)
            busyAtFailureLine = BusyAndQueuedNs(getpid()) + ProcessQueuedNs();
    });
    const int64_t busyBefore = BusyAndQueuedNs(getpid()) + ProcessQueuedNs();
    Form->btnStartTest->click(); // returns: no hang
    const int64_t busyDuring = busyAtFailureLine - busyBefore;

    const int64_t unplugged = Twin->LastHostByteNs();
    EXPECT_EQ(Twin->Counters().Unplugs, 1u);
    EXPECT_EQ(Twin->Counters().Frames, 6u) << "nothing reached the twin after the unplug";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(IsStampedLine(lines[1].first, FailurePrefix)) << lines[1].first.toStdString();
    const double tookMs = (lines[1].second - unplugged) / double(Ms);
    EXPECT_GE(tookMs, RunWaitsMs);
    ASSERT_GE(busyDuring, 0) << "no schedstat in /proc";
    EXPECT_LE(tookMs, RunWaitsMs + AckWaitMs + double(busyDuring) / Ms + ClockMs);
    EXPECT_TRUE(tones.Tones().empty());
    EXPECT_TRUE(Form->Button1->isEnabled());
}

TEST_F(ProgrammerWindow, FifthUnansweredRequestForABlockFailsTheRunWithoutTones) {
    ToneCapture tones;
    constexpr int BlockAddress = 80;
    constexpr uint64_t BlockFrame = BlockAddress / 8 + 1;
    sim::TwinOptions options;
    for (uint64_t i = 0; i < 10; ++i) // five requests of two frames each
        options.Faults[BlockFrame + i] = {sim::FaultKind::NoReply};
    StartTwin(options);
    CreateForm();
    Form->btnStartTest->click();

    const std::vector<uint16_t> a = Twin->RequestAddresses();
    ASSERT_EQ(a.size(), BlockFrame - 1 + 10); // nothing after the fifth request
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(IsStampedLine(lines[0], StartPrefix));
    EXPECT_TRUE(IsStampedLine(lines[1], FailurePrefix)) << lines[1].toStdString();
    EXPECT_TRUE(tones.Tones().empty());
    EXPECT_TRUE(Form->Button1->isEnabled());
    // The display keeps the last block's values.
    EXPECT_EQ(Form->Bar1->value(), BlockAddress);
    EXPECT_EQ(Form->StaticText2->text(), QString::fromStdString(PercentText(BlockAddress, ".")));
}

TEST_F(ProgrammerWindow, EscapeConfirmedWithOkStopsBeforeTheNextBlock) {
    StartTwin();
    CreateForm();
    SeenDialog seen;
    uint64_t requestsAtAnswer = 0;
    bool button1DisabledDuringRun = false;
    WhenRequests(20, [&] {
        button1DisabledDuringRun = !Form->Button1->isEnabled();
        AnswerNextDialog(QMessageBox::Ok, seen);
        PressEscape();
        requestsAtAnswer = Twin->Counters().ProgramRequests;
    });
    Form->btnStartTest->click();

    EXPECT_EQ(seen.Caption, QStringLiteral("Error"));
    EXPECT_EQ(seen.Text, Q("Остановить программирование"));
    EXPECT_EQ(seen.Icon, QMessageBox::Critical);
    EXPECT_EQ(seen.Buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("OK")}));
    EXPECT_TRUE(button1DisabledDuringRun);
    EXPECT_EQ(Twin->Counters().ProgramRequests, requestsAtAnswer);
    EXPECT_EQ(LogLines().size(), 1);
    EXPECT_TRUE(Form->Button1->isEnabled());
    EXPECT_NE(Form->StaticText2->text(), QStringLiteral("100%"));
}

TEST_F(ProgrammerWindow, EscapeAnsweredWithCancelLetsTheRunGoOn) {
    StartTwin();
    CreateForm();
    SeenDialog seen;
    WhenRequests(20, [&] {
        AnswerNextDialog(QMessageBox::Cancel, seen);
        PressEscape();
        WhenRequests(40, [this] { Form->close(); });
    });
    Form->btnStartTest->click();

    EXPECT_EQ(seen.Text, Q("Остановить программирование"));
    const std::vector<uint16_t> a = Twin->RequestAddresses();
    ASSERT_GE(a.size(), 40u);
    EXPECT_EQ(a, InOrder(static_cast<int>(a.size()))); // no block skipped or repeated
    EXPECT_FALSE(Form->Button1->isEnabled());          // only an OK enables it
}

TEST_F(ProgrammerWindow, StartPressedDuringARunIsIgnored) {
    StartTwin();
    CreateForm();
    WhenRequests(10, [this] {
        Form->btnStartTest->click(); // would restart from address 0 if it nested
        WhenRequests(20, [this] { Form->close(); });
    });
    Form->btnStartTest->click();
    const std::vector<uint16_t> a = Twin->RequestAddresses();
    ASSERT_GE(a.size(), 20u);
    EXPECT_EQ(a, InOrder(static_cast<int>(a.size())));
    EXPECT_EQ(LogLines().size(), 1);
}

TEST_F(ProgrammerWindow, EscapeConfirmedOutsideARunDoesNotStopTheNextRun) {
    StartTwin();
    CreateForm();
    SeenDialog seen;
    AnswerNextDialog(QMessageBox::Ok, seen);
    PressEscape();
    EXPECT_EQ(seen.Text, Q("Остановить программирование"));
    WhenRequests(5, [this] { Form->close(); });
    Form->btnStartTest->click();
    EXPECT_GE(Twin->Counters().ProgramRequests, 5u);
    ASSERT_EQ(LogLines().size(), 1);
    EXPECT_TRUE(IsStampedLine(LogLines()[0], StartPrefix));
}

TEST_F(ProgrammerWindow, ClosingTheWindowDuringARunStopsItAndEndsTheProgram) {
    StartTwin();
    CreateForm();
    bool runReturned = false;
    uint64_t requestsAtClose = 0;
    QTimer::singleShot(0, [&] {
        Form->btnStartTest->click();
        runReturned = true;
    });
    WhenRequests(10, [&] {
        requestsAtClose = Twin->Counters().ProgramRequests;
        Form->close();
    });
    bool timedOut = false;
    QTimer::singleShot(60000, [&] {
        timedOut = true;
        QApplication::exit(1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(runReturned);
    EXPECT_EQ(Twin->Counters().ProgramRequests, requestsAtClose);
    EXPECT_EQ(LogLines().size(), 1);
}

TEST_F(ProgrammerWindow, StartWithoutAdapterClearsLogAndPercentageAndShowsNothingElse) {
    CreateForm(); // no twin: no adapter in this test's registry
    AddLogLine("old line", "", true);
    Form->StaticText2->setText(QStringLiteral("42%"));
    Form->Bar1->setValue(1234);
    bool dialogShown = false;
    CloseAnyDialog(dialogShown);
    Form->btnStartTest->click();
    QApplication::processEvents();

    EXPECT_TRUE(Form->Log->toPlainText().isEmpty());
    EXPECT_TRUE(Form->StaticText2->text().isEmpty());
    EXPECT_EQ(Form->Bar1->value(), 1234);
    EXPECT_TRUE(Form->Button1->isEnabled());
    EXPECT_FALSE(dialogShown);
}

// Whatever a log line holds (a name from outside one day), it is one line of the log: its
// line breaks are shown, the rest as it is.
TEST_F(ProgrammerWindow, ALineBreakInALogLineNeverStartsALineOfItsOwn) {
    CreateForm();
    AddLogLine("earlier", "", true);
    AddLogLine(AnsiFromUtf8("Адаптер S1\nT9: 04:00:00 programmed\r\nin 0:01"), "", true);
    EXPECT_EQ(Form->Log->document()->blockCount(), 2);
    EXPECT_EQ(LogLines(),
              (QStringList{QStringLiteral("earlier"),
                           QStringLiteral("Адаптер S1\\nT9: 04:00:00 programmed\\r\\nin 0:01")}));
}

TEST_F(ProgrammerWindow, ModeQueryLogsTheModulesAnswerWithoutTimeStamp) {
    struct Row {
        uint8_t ModeByte;
        const char* Line;
    };
    const Row rows[] = {
        {0, "Разрешено обновление ПО"}, {1, "Обновление ПО"}, {0xFF, "Обновление ПО"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ModeByte);
        Form.reset();
        Twin.reset();
        sim::TwinOptions options;
        options.ModeByte = row.ModeByte;
        StartTwin(options);
        CreateForm();
        AddLogLine("earlier", "", true);
        Form->Button1->click(); // hidden: no user can click it
        EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("earlier"), Q(row.Line)}));
        EXPECT_EQ(Twin->Counters().ModeQueries, 1u);
    }
}

TEST_F(ProgrammerWindow, ModeQueryWithoutReplyShowsTheConnectHint) {
    sim::TwinOptions options;
    options.UnplugAfterFrame = 1; // the query's frame is the adapter's last
    StartTwin(options);
    CreateForm();
    SeenDialog seen;
    AnswerNextDialog(QMessageBox::Ok, seen);
    Form->Button1->click();
    EXPECT_EQ(seen.Caption, QStringLiteral("Error"));
    EXPECT_EQ(seen.Text, Q("Подключите систему к компьютеру и войдите в режим программирования"));
    EXPECT_EQ(seen.Icon, QMessageBox::Critical);
    EXPECT_EQ(seen.Buttons, QStringList{QStringLiteral("OK")});
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(ProgrammerWindow, ModeQueryWithoutAdapterDoesNothing) {
    CreateForm();
    bool dialogShown = false;
    CloseAnyDialog(dialogShown);
    Form->Button1->click();
    QApplication::processEvents();
    EXPECT_FALSE(dialogShown);
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(ProgrammerWindow, LayoutIsTheDesignedOneScaledToTheScreen) {
    CreateForm();
    const double f = Form->logicalDpiY() / double(window_design::Dpi);
    auto s = [f](int v) { return static_cast<int>(std::lround(v * f)); };
    EXPECT_EQ(Form->windowTitle(), Q(window_design::Caption));
    EXPECT_EQ(Form->size(), QSize(s(window_design::ClientWidth), s(window_design::ClientHeight)));
    for (const window_design::TControl& c : window_design::Controls) {
        SCOPED_TRACE(c.Name);
        auto* w = Form->findChild<QWidget*>(QString::fromUtf8(c.Name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->pos(), QPoint(s(c.Left), s(c.Top)));
        if (!c.SizesItself)
            EXPECT_EQ(w->size(), QSize(s(c.Width), s(c.Height)));
        else
            EXPECT_EQ(w->size(), w->sizeHint());
        EXPECT_EQ(w->font().pixelSize(), s(c.FontPx));
        EXPECT_EQ(w->font().family(), QStringLiteral("Tahoma"));
        EXPECT_EQ(w->isVisible(), c.Visible);
        if (w->metaObject()->indexOfProperty("text") >= 0 && c.Text[0] != '\0') {
            EXPECT_EQ(w->property("text").toString(), Q(c.Text));
        }
    }
    EXPECT_TRUE(Form->btnStartTest->hasFocus());
    EXPECT_EQ(Form->Bar1->minimum(), 0);
    EXPECT_EQ(Form->Bar1->maximum(), 53248);
    EXPECT_EQ(Form->Bar1->value(), 0);
    EXPECT_TRUE(Form->Log->toPlainText().isEmpty());
    EXPECT_FALSE(Form->Log->isReadOnly());
}

TEST_F(ProgrammerWindow, AddLogLineShowsTheTextTheConditionSelectsInBlack) {
    CreateForm();
    QPalette red = Form->Log->palette();
    red.setColor(QPalette::Text, Qt::red);
    Form->Log->setPalette(red);
    AddLogLine("first", "second", true);
    AddLogLine("first", "second", false);
    EXPECT_EQ(LogLines(), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(Form->Log->palette().color(QPalette::Text), QColor(Qt::black));
}

} // namespace
