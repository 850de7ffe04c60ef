// The doz-flash program against doz-sim programs: real processes, a real
// pseudo-terminal for the terminal's bar, real signals.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AnsiText.h"
#include "Child.h"
#include "FirmwareImage.h"
#include "Journal.h"
#include "PtyFixture.h"
#include "RuntimeDir.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <termios.h>

namespace {

constexpr int ReadyWaitMs = 5000;

struct Result {
    int Status = -1; // exit status; -1 if killed
    std::string Out, Err;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The run's texts as a terminal in a UTF-8 or C locale shows them.
const std::string StartText = Utf8FromAnsi(AnsiFromUtf8("Начало программирования "));
const std::string SuccessText = Utf8FromAnsi(AnsiFromUtf8("Программирование закончено "));
const std::string FailureText =
    Utf8FromAnsi(AnsiFromUtf8("Программирование закончилось неудачно, попробуйте ещё раз "));

class DozFlash : public ::testing::Test {
protected:
    // A registry of this test's own: children inherit XDG_RUNTIME_DIR, so tests that
    // run side by side never see each other's twins.
    TScopedRuntimeDir Runtime;
    std::string Dir = Runtime.Path();
    struct Twin {
        pid_t Pid;
        std::string Name;
    };
    std::vector<Twin> Twins;

    ~DozFlash() override {
        for (const Twin& t : Twins)
            if (t.Pid > 0) {
                kill(t.Pid, SIGKILL);
                WaitChild(t.Pid);
            }
    }

    // Starts a doz-sim named Name (its serial number, or "" for none) and waits until
    // it is registered.
    void StartTwin(const std::string& Name, std::vector<std::string> args = {}) {
        const std::string ready = Dir + "/ready-" + Name;
        args.insert(args.end(), {"--ready-file", ready, "--verdict", Dir + "/verdict-" + Name});
        if (!Name.empty())
            args.insert(args.end(), {"--serial", Name});
        const int out =
            open((Dir + "/sim-out-" + Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = SpawnChild(DOZ_SIM_PATH, args, out, out);
        close(out);
        ASSERT_GT(pid, 0);
        Twins.push_back({pid, Name});
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "twin " << Name << " did not register";
    }

    // Ends every twin and returns each one's verdict, in the order they were started.
    std::vector<QJsonObject> StopTwins() {
        std::vector<QJsonObject> verdicts;
        for (Twin& t : Twins) {
            kill(t.Pid, SIGTERM);
            WaitChild(t.Pid);
            t.Pid = -1;
            verdicts.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(ReadWholeFile(
                                                           Dir + "/verdict-" + t.Name)))
                                   .object());
            unlink((Dir + "/ready-" + t.Name).c_str()); // a twin of the same name may follow
        }
        Twins.clear();
        return verdicts;
    }

    // doz-flash with its output in files; OnOutput, when given, watches standard
    // output as it comes (through a pipe) and may act on the process.
    Result Flash(std::vector<std::string> args,
                 const std::function<void(pid_t, const std::string&)>& OnOutput = nullptr) {
        const int err = open((Dir + "/flash-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = SpawnChild(DOZ_FLASH_PATH, std::move(args), fds[1], err);
        close(fds[1]);
        close(err);
        EXPECT_GT(pid, 0);
        Result r;
        r.Out = ReadAll(fds[0], [&](const std::string& out) {
            if (OnOutput)
                OnOutput(pid, out);
        });
        close(fds[0]);
        r.Status = WaitChild(pid);
        r.Err = ReadWholeFile(Dir + "/flash-err");
        return r;
    }

    // doz-flash with standard output on a pseudo-terminal.
    Result FlashOnTerminal(std::vector<std::string> args, unsigned short Columns = 120) {
        int master = -1, slave = -1;
        winsize size{24, Columns, 0, 0};
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        const int err = open((Dir + "/flash-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const pid_t pid = SpawnChild(DOZ_FLASH_PATH, std::move(args), slave, err);
        close(slave);
        close(err);
        EXPECT_GT(pid, 0);
        Result r;
        r.Out = ReadAll(master, [](const std::string&) {});
        close(master);
        r.Status = WaitChild(pid);
        r.Err = ReadWholeFile(Dir + "/flash-err");
        return r;
    }

    // doz-flash with standard output and error on a terminal whose output is held, as
    // Ctrl-S holds it: the program blocks at its first line, whatever it is doing then.
    // Once doz-flash watches for its stop signals, SIGINT comes; then the output goes on.
    Result FlashStoppedOnAHeldTerminal(std::vector<std::string> args) {
        int master = -1, slave = -1;
        winsize size{24, 120, 0, 0};
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        EXPECT_EQ(tcflow(slave, TCOOFF), 0);
        const pid_t pid = SpawnChild(DOZ_FLASH_PATH, std::move(args), slave, slave);
        const bool watching = WaitUntilStopSignalsAreWatched(pid);
        EXPECT_TRUE(watching) << "doz-flash never blocked SIGINT";
        if (watching)
            kill(pid, SIGINT);
        tcflow(slave, TCOON);
        close(slave);
        Result r;
        r.Out = ReadAll(master, [](const std::string&) {});
        close(master);
        r.Status = WaitChild(pid);
        return r;
    }

    // doz-flash blocks SIGINT before anything else and takes it from a signalfd; before
    // that, the signal would end it like any program.
    static bool WaitUntilStopSignalsAreWatched(pid_t pid) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        do {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("SigBlk:", 0) == 0 &&
                    ((std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1) != 0)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    static std::string ReadAll(int fd, const std::function<void(const std::string&)>& OnOutput) {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) // end of the pipe, or EIO once the terminal's last writer has gone
                return out;
            out.append(buf, static_cast<size_t>(n));
            OnOutput(out);
        }
    }
};

// The line of text that starts with prefix, or "".
std::string LineStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return {};
}

// The journal's records, with a failure if any line was skipped.
std::vector<TRunRecord> JournalRecords(const std::string& Path) {
    std::vector<TRunRecord> records;
    std::string error;
    EXPECT_TRUE(ReadJournal(
        Path, records, [](const std::string& w) { ADD_FAILURE() << w; }, error))
        << error;
    return records;
}

// Each line of text as its whitespace-separated words.
std::vector<std::vector<std::string>> Words(const std::string& text) {
    std::istringstream lines(text);
    std::vector<std::vector<std::string>> result;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        result.emplace_back();
        for (std::string word; in >> word;)
            result.back().push_back(word);
    }
    return result;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(DozFlash, ProgramsTheTwinOnATerminalWithABarAndExitsZero) {
    StartTwin("");
    const auto started = std::chrono::steady_clock::now();
    const Result r = FlashOnTerminal({"--no-tones"});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<QJsonObject> verdicts = StopTwins();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(Has(r.Out, StartText));
    EXPECT_TRUE(Has(r.Out, SuccessText));
    EXPECT_TRUE(Has(r.Out, "[##############################]    100%  6656/6656 blocks"));
    // Redrawn at most ten times a second: each redraw moves the cursor up once.
    EXPECT_LE(Count(r.Out, "A\r\033[J"), static_cast<size_t>(seconds * 10 + 5));
    EXPECT_TRUE(verdicts[0]["memory_matches_image"].toBool());
}

// A bar line as wide as the terminal wraps, and every redraw after it then leaves a
// line behind: on a narrow terminal each one is shorter than the width, and still says
// the share.
TEST_F(DozFlash, ProgressLinesFitANarrowTerminal) {
    // The first tenth of a run is enough bars: the adapter goes away then.
    StartTwin("", {"--unplug-after", "700"});
    const Result r = FlashOnTerminal({"--no-tones"}, 40);
    StopTwins();
    EXPECT_EQ(r.Status, 1) << r.Err;
    size_t bars = 0;
    for (const QString& shown : QString::fromStdString(r.Out).split(QLatin1Char('\n'))) {
        std::string line = shown.toStdString();
        if (!line.empty() && line.back() == '\r') // the terminal's own end of line
            line.pop_back();
        // What is left after the last carriage return and erase sequence is what shows.
        if (const size_t at = line.rfind("\033[K"); at != std::string::npos)
            line.erase(0, at + 3);
        if (line.find("%") == std::string::npos || line.find('\033') != std::string::npos)
            continue;
        ++bars;
        EXPECT_LT(QString::fromStdString(line).size(), 40) << line;
    }
    EXPECT_GT(bars, 0u) << r.Out;
}

TEST_F(DozFlash, ReportsTheFailureLineAndExitsOneWhenTheModuleNeverAnswers) {
    StartTwin("", {"--random-faults", "noreply=1"});
    const Result r = Flash({"--no-tones"});
    StopTwins();
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_TRUE(Has(r.Out, FailureText)) << r.Out;
    EXPECT_FALSE(Has(r.Out, SuccessText));
}

// Without an adapter every action ends with status 2 and says why on standard error.
TEST_F(DozFlash, ExitsTwoWithTheReasonWhenNoAdapterIsFound) {
    struct Row {
        std::vector<std::string> Args;
        std::string Said;
    };
    const Row rows[] = {
        {{"--no-tones"}, "no 'Orvane USB adapter' found"},
        {{"--all", "--no-tones"}, "Orvane USB adapter\" with a serial number found"},
        {{"--list"}, "no adapter found"},
        {{"--query"}, "no 'Orvane USB adapter' found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Args[0]);
        const Result r = Flash(row.Args);
        EXPECT_EQ(r.Status, 2);
        EXPECT_TRUE(Has(r.Err, row.Said)) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
}

// SIGINT and SIGTERM alike stop a run before its next block, with status 3, and one
// line says where it stopped and that the module must be programmed again (a piped
// output otherwise ends at its last tenth, as if the run had merely been cut off).
TEST_F(DozFlash, StopsOnSigintOrSigtermBeforeTheNextBlockSayingWhereAndWhatIsLeft) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        StartTwin("");
        bool sent = false;
        const Result r = Flash({"--no-tones"}, [&](pid_t pid, const std::string& out) {
            // Without a terminal a line comes at each tenth: the first one means mid-run.
            if (!sent && Has(out, "blocks\n")) {
                kill(pid, signal);
                sent = true;
            }
        });
        const std::vector<QJsonObject> verdicts = StopTwins();
        ASSERT_TRUE(sent);
        EXPECT_EQ(r.Status, 3) << r.Err;
        EXPECT_FALSE(Has(r.Out, SuccessText));
        EXPECT_FALSE(Has(r.Out, FailureText));
        EXPECT_LT(verdicts[0]["program_requests"].toInteger(), 6656);
        const QRegularExpression stopped(QStringLiteral(
            "\nstopped at (\\d+)/6656 blocks: the module holds only part of the image and "
            "must be programmed again\n$"));
        const QRegularExpressionMatch m = stopped.match(QString::fromStdString(r.Out));
        ASSERT_TRUE(m.hasMatch()) << r.Out;
        EXPECT_GE(m.captured(1).toInt(), 665) << "stopped before the first tenth was printed";
    }
}

// --list names every twin; --query asks the module behind the adapter that --serial
// names: its mode with status 0, the hint to connect with status 1 when no module
// answers, status 2 for a serial number that names no adapter.
TEST_F(DozFlash, ListsTheTwinsAndQueriesTheOneItsSerialNumberNames) {
    StartTwin("SN-A");
    StartTwin("SN-B", {"--mode-byte", "7"});
    StartTwin("SN-C", {"--no-module"});
    const Result list = Flash({"--list"});
    const Result query = Flash({"--query", "--serial", "SN-B"});
    const Result silent = Flash({"--query", "--serial", "SN-C"});
    const Result unknown = Flash({"--query", "--serial", "SN-X"});
    const std::vector<QJsonObject> verdicts = StopTwins();

    EXPECT_EQ(list.Status, 0);
    for (const char* serial : {"SN-A", "SN-B", "SN-C"})
        EXPECT_TRUE(Has(list.Out, std::string("Orvane USB adapter\t") + serial + "\t")) << list.Out;
    EXPECT_EQ(query.Status, 0) << query.Err;
    EXPECT_EQ(query.Out, Utf8FromAnsi(AnsiFromUtf8("Обновление ПО")) + "\n");
    EXPECT_EQ(verdicts[0]["mode_queries"].toInteger(), 0);
    EXPECT_EQ(verdicts[1]["mode_queries"].toInteger(), 1);
    EXPECT_EQ(silent.Status, 1) << silent.Err;
    EXPECT_EQ(silent.Out,
              Utf8FromAnsi(AnsiFromUtf8(
                  "Подключите систему к компьютеру и войдите в режим программирования")) +
                  "\n");
    EXPECT_EQ(unknown.Status, 2);
    EXPECT_TRUE(Has(unknown.Err, "SN-X"));
}

TEST_F(DozFlash, AllProgramsEveryTwinAtOnceAndEveryMemoryMatches) {
    for (const char* serial : {"T1", "T2", "T3"})
        StartTwin(serial);
    const Result r = Flash({"--all", "--no-tones"});
    const std::vector<QJsonObject> verdicts = StopTwins();
    EXPECT_EQ(r.Status, 0) << r.Err;
    for (const char* serial : {"T1", "T2", "T3"}) {
        SCOPED_TRACE(serial);
        EXPECT_TRUE(Has(r.Out, std::string(serial) + ": " + SuccessText));
        EXPECT_TRUE(Has(r.Out, std::string(serial) + "       programmed")) << r.Out;
    }
    for (const QJsonObject& verdict : verdicts) {
        EXPECT_TRUE(verdict["memory_matches_image"].toBool());
        EXPECT_EQ(verdict["host_opens"].toInteger(), 2); // the window's two opens, one run each
    }
}

// A serial number is whatever the device says: one that holds terminal sequences and a
// line break that would forge a closing line reaches no output raw. --list, the run's
// lines, the --all table and --report (table and CSV) show it with its control characters
// as escapes; the journal keeps it exactly, as JSON escapes.
TEST_F(DozFlash, ASerialNumberWithControlCharactersIsShownEscapedInEveryOutput) {
    const std::string serial = "Q\x1b[2J\x1b]0;owned\x07\nT9: 04:00:00 programmed in 0:01";
    const std::string shown = R"(Q\x1b[2J\x1b]0;owned\x07\nT9: 04:00:00 programmed in 0:01)";
    StartTwin(serial);
    const std::string journal = Dir + "/runs.jsonl";
    const Result list = Flash({"--list"});
    const Result all = Flash({"--all", "--no-tones", "--journal", journal});
    StopTwins();
    const Result report = Flash({"--report", journal});
    const Result csv = Flash({"--report", "--csv", journal});

    EXPECT_EQ(list.Out, "Orvane USB adapter\t" + shown + "\t" + Dir + "/d2xx/Orvane USB adapter#" +
                            shown + "\n");
    EXPECT_EQ(all.Status, 0) << all.Err;
    EXPECT_TRUE(Has(all.Out, shown + ": " + SuccessText)) << all.Out;
    EXPECT_TRUE(Has(all.Out, "\n" + shown + "  programmed")) << all.Out;
    EXPECT_TRUE(Has(report.Out, "  " + shown + "           1")) << report.Out;
    EXPECT_TRUE(Has(csv.Out, ",\"" + shown + "\",\"1\",")) << csv.Out;
    for (const Result* r : {&list, &all, &report, &csv}) {
        EXPECT_FALSE(Has(r->Out + r->Err, "\x1b")) << r->Out << r->Err;
        EXPECT_FALSE(Has(r->Out + r->Err, "\nT9: ")) << r->Out << r->Err;
    }
    EXPECT_TRUE(Has(ReadWholeFile(journal), R"(Q\u001b[2J\u001b]0;owned\u0007\nT9: )"));
    const std::vector<TRunRecord> records = JournalRecords(journal);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].SerialNumber, serial);
}

TEST_F(DozFlash, RejectsBadUsageWithStatus64) {
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--serial"},
        {"--serial", ""},
        {"--all", "--serial", "A"},
        {"--all", "--query"},
        {"--query", "--list"},
        {"stray"},
        {"--since", "2026-01-01"},
        {"--csv"},
        {"--report", "--all"},
        {"--report", "--query"},
        {"--report", "--since", "2026-13-01"},
        {"--report", "--since", "yesterday"},
        {"--report", "--journal", "a", "b"},
        {"--journal", ""},
        {"--query", "--journal", "a"},
        {"--watch", "--all"},
        {"--watch", "--query"},
        {"--report", "--watch"},
        {"--serial", "A", "--serial", "B"},
        {"--watch", "--serial", "A", "--serial", ""},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Result r = Flash(args);
        EXPECT_EQ(r.Status, 64);
        EXPECT_TRUE(Has(r.Err, "--help"));
    }
}

TEST_F(DozFlash, HelpNamesEveryOptionAndExitStatus) {
    const Result r = Flash({"--help"});
    EXPECT_EQ(r.Status, 0);
    for (const char* text : {"--query", "--list", "--serial", "--all", "--no-tones", "--quiet",
                             "--journal", "--report", "--since", "--csv", "--watch", "--help",
                             "--version", "  0 ", "  1 ", "  2 ", "  3 ", "  64 "})
        EXPECT_TRUE(Has(r.Out, text)) << text;
    const Result v = Flash({"--version"});
    EXPECT_EQ(v.Status, 0);
    EXPECT_TRUE(Has(v.Out, "doz-flash "));
}

// With --all, the status tells the worst of what happened to the adapters: a stop asked
// for by the user never hides a failed run or an adapter left unprogrammed, and the
// table still shows each adapter's result.
TEST_F(DozFlash, AllExitStatusNeverHidesAFailureOrAnAdapterLeftOut) {
    struct TwinSpec {
        std::string Serial; // "" for none: --all leaves it out
        std::vector<std::string> Options;
    };
    struct Row {
        const char* Name;
        std::vector<TwinSpec> Twins;
        std::string SigintAfter; // SIGINT once standard output holds this; "" for none
        int Status;
        std::vector<std::pair<std::string, std::string>> Table; // adapter, result word
    };
    const std::string leftOut = "";
    const std::vector<Row> rows = {
        {"an adapter without a serial number is left out",
         {{"T1", {}}, {leftOut, {}}},
         "",
         2,
         {{"T1", "programmed"}, {leftOut, "left out"}}},
        {"stopped while another run had failed",
         {{"T1", {"--random-faults", "noreply=1"}}, {"T2", {}}},
         // T1 fails after its first block's five unanswered requests and their waits
         // (about 4 s); T2 needs 6656 blocks of at least 3 ms each, so it is still running.
         "T1: " + FailureText,
         1,
         {{"T1", "failed"}, {"T2", "stopped"}}},
        {"stopped while an adapter was left out",
         {{"T1", {}}, {leftOut, {}}},
         "blocks\n", // T1's first tenth: mid-run
         2,
         {{"T1", "stopped"}, {leftOut, "left out"}}},
    };
    const std::string unnamedPath = Dir + "/d2xx/Orvane USB adapter";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        for (const TwinSpec& twin : row.Twins)
            StartTwin(twin.Serial, twin.Options);
        bool sent = false;
        const Result r = Flash({"--all", "--no-tones"}, [&](pid_t pid, const std::string& out) {
            if (!sent && !row.SigintAfter.empty() && Has(out, row.SigintAfter)) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
        const std::vector<QJsonObject> verdicts = StopTwins();
        EXPECT_EQ(sent, !row.SigintAfter.empty());
        EXPECT_EQ(r.Status, row.Status) << r.Out << r.Err;
        for (const auto& [serial, word] : row.Table) {
            const std::string label = serial.empty() ? unnamedPath : serial;
            EXPECT_TRUE(Has(LineStartingWith(r.Out, label + " "), "  " + word))
                << label << " " << word << "\n"
                << r.Out;
        }
        for (size_t i = 0; i < row.Twins.size(); ++i)
            if (row.Twins[i].Serial.empty()) {
                EXPECT_EQ(verdicts[i]["host_opens"].toInteger(), 0);
                EXPECT_TRUE(Has(r.Err, unnamedPath + " has no serial number")) << r.Err;
            }
    }
}

// Before any run has begun there is nothing to finish: Ctrl-C ends doz-flash at once
// with status 3, even while it cannot write (a held terminal) and opens no adapter after.
TEST_F(DozFlash, SigintDuringListOrTheSearchForAdaptersEndsAtOnceWithStatusThree) {
    StartTwin("T1");
    StartTwin(""); // --all says that it leaves this one out: its first line
    const std::vector<std::vector<std::string>> rows = {{"--list"}, {"--all", "--no-tones"}};
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        const Result r = FlashStoppedOnAHeldTerminal(args);
        EXPECT_EQ(r.Status, 3) << r.Out;
        EXPECT_FALSE(Has(r.Out, StartText)) << r.Out;
    }
    for (const QJsonObject& verdict : StopTwins())
        EXPECT_EQ(verdict["host_opens"].toInteger(), 0);
}

// An adapter that takes the query and never answers: Ctrl-C as the request goes out
// ends doz-flash with status 3 before the query's own waits run out.
TEST_F(DozFlash, SigintDuringTheModeQueryEndsItAtOnceWithStatusThree) {
    TPty adapter;
    ASSERT_EQ(mkdir((Dir + "/d2xx").c_str(), 0700), 0);
    ASSERT_EQ(symlink(adapter.SlavePath.c_str(), (Dir + "/d2xx/Orvane USB adapter").c_str()), 0);
    const int err = open((Dir + "/flash-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // ThreadSanitizer sleeps a second in every exit (atexit_sleep_ms) while the other
    // threads go on: the abandoned query would send its second request then, after the
    // program has ended it.
    const char* tsan = std::getenv("TSAN_OPTIONS"); // NOLINT(concurrency-mt-unsafe)
    const pid_t pid = SpawnChild(
        DOZ_FLASH_PATH, {"--query"}, fds[1], err,
        {"TSAN_OPTIONS=" + std::string(tsan != nullptr ? tsan : "") + " atexit_sleep_ms=0"});
    close(fds[1]);
    close(err);
    // The query's request frame, up to its carriage return (ReadyWaitMs: only a limit
    // for a program that never sends it).
    std::string frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
    while (!Has(frame, "\r") && std::chrono::steady_clock::now() < deadline) {
        pollfd p{adapter.Master, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 10) > 0 && read(adapter.Master, &c, 1) == 1)
            frame += c;
    }
    ASSERT_TRUE(Has(frame, "\r"));
    kill(pid, SIGINT);
    std::string out = ReadAll(fds[0], [](const std::string&) {});
    close(fds[0]);
    const int status = WaitChild(pid);
    EXPECT_EQ(status, 3) << ReadWholeFile(Dir + "/flash-err");
    EXPECT_EQ(out, "");
    // Unanswered, the query sends its request again only after waiting for the
    // adapter's acknowledgement (500 ms) and for the reply: a second frame means that
    // the signal waited for the query instead of ending it.
    std::string rest;
    for (char buf[256];;) {
        pollfd p{adapter.Master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        const ssize_t n = read(adapter.Master, buf, sizeof buf);
        if (n <= 0)
            break;
        rest.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(Count(rest, "\r"), 0u) << rest.size() << " bytes after the first frame";
}

// Every run leaves one line in the journal, by default under XDG_STATE_HOME (the
// fixture's own): what it did on the wire, the image it sent and the adapter.
TEST_F(DozFlash, JournalsEachRunAsOneLineWithItsResultCountsAndImage) {
    struct Row {
        const char* Name;
        bool Twin;
        std::vector<std::string> TwinOptions;
        int Status;
        std::string_view Result;
        int64_t BlocksSent, Resends, Misses;
    };
    const Row rows[] = {
        {"programmed", true, {}, 0, ResultSuccess, 6656, 0, 0},
        // The first block, five times, unanswered.
        {"failed", true, {"--random-faults", "noreply=1"}, 1, ResultFailure, 5, 4, 5},
        {"no adapter", false, {}, 2, ResultNoAdapter, 0, 0, 0},
    };
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string device = Dir + "/d2xx/Orvane USB adapter";
    const QRegularExpression iso(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.Name);
        if (row.Twin)
            StartTwin("", row.TwinOptions);
        const Result r = Flash({"--no-tones"});
        StopTwins();
        EXPECT_EQ(r.Status, row.Status) << r.Err;
        const std::vector<TRunRecord> records = JournalRecords(Runtime.JournalPath());
        ASSERT_EQ(records.size(), i + 1);
        const TRunRecord& line = records.back();
        EXPECT_EQ(line.Result, row.Result);
        EXPECT_EQ(line.BlocksSent, row.BlocksSent);
        EXPECT_EQ(line.Resends, row.Resends);
        EXPECT_EQ(line.Misses, row.Misses);
        EXPECT_EQ(line.Rewinds, 0);
        EXPECT_EQ(line.Refusals, 0);
        EXPECT_EQ(line.LateReplies, 0);
        EXPECT_EQ(line.FrontEnd, "doz-flash");
        EXPECT_FALSE(line.Version.empty());
        EXPECT_EQ(line.Host, host);
        EXPECT_EQ(line.AdapterDescription, "Orvane USB adapter");
        EXPECT_EQ(line.SerialNumber, "");
        EXPECT_EQ(line.Device, row.Twin ? device : "");
        EXPECT_EQ(line.ImageRelease, "P.54");
        EXPECT_EQ(line.ImageSha256, FirmwareImageSha256);
        EXPECT_EQ(line.ImageStandIn, FirmwareImageIsStandIn);
        EXPECT_TRUE(iso.match(QString::fromStdString(line.Start)).hasMatch()) << line.Start;
        EXPECT_TRUE(iso.match(QString::fromStdString(line.End)).hasMatch()) << line.End;
        EXPECT_LE(line.Start, line.End); // one offset on this machine: text order is time order
        // Written to the millisecond: a run that finds no adapter may take less.
        EXPECT_GE(line.Seconds, 0);
        if (row.Twin) {
            EXPECT_GT(line.Seconds, 0);
        }
    }
}

// A journal that cannot be written (its folder is a file) is said once, however many
// runs try, and every run goes on to program its module.
TEST_F(DozFlash, AnUnwritableJournalIsSaidOnceAndEveryRunStillProgramsItsModule) {
    StartTwin("T1");
    StartTwin("T2");
    const std::string blocked = Dir + "/ready-T1/runs.jsonl"; // ready-T1 is a file
    const Result r = Flash({"--all", "--no-tones", "--journal", blocked});
    const std::vector<QJsonObject> verdicts = StopTwins();
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(Count(r.Err, "journal"), 1u) << r.Err;
    EXPECT_TRUE(Has(r.Err, blocked)) << r.Err;
    for (const QJsonObject& verdict : verdicts)
        EXPECT_TRUE(verdict["memory_matches_image"].toBool());
}

// --report over a small journal: per day and adapter the modules programmed, failed and
// stopped, the runs without an adapter, and the median time of the programmed; a
// damaged line is skipped with a warning. --csv gives the same rows for spreadsheets.
TEST_F(DozFlash, ReportCountsRunsPerDayAndAdapterWithTheirMedianTime) {
    struct Run {
        const char* Day;
        const char* Serial;
        const char* Device;
        std::string_view Result;
        double Seconds;
    };
    const Run runs[] = {
        {"2026-03-01", "T1", "/dev/ttyUSB0", ResultSuccess, 60},
        {"2026-03-01", "T1", "/dev/ttyUSB0", ResultFailure, 4},
        {"2026-03-01", "", "/dev/ttyUSB1", ResultSuccess, 40},
        {"2026-03-01", "T1", "/dev/ttyUSB0", ResultSuccess, 50},
        {"2026-03-02", "T1", "/dev/ttyUSB0", ResultSuccess, 90},
        {"2026-03-02", "B,2", "/dev/ttyUSB1", ResultSuccess, 100},
        {"2026-03-02", "", "", ResultNoAdapter, 0.5},
        {"2026-03-02", "T1", "/dev/ttyUSB0", ResultStopped, 20},
        {"2026-03-02", "T1", "/dev/ttyUSB0", ResultSuccess, 70},
        {"2026-03-02", "T1", "/dev/ttyUSB0", ResultSuccess, 80},
    };
    const std::string journal = Dir + "/fixture.jsonl";
    {
        std::ofstream out(journal, std::ios::binary);
        for (const Run& run : runs) {
            TRunRecord record;
            record.Start = std::string(run.Day) + "T10:00:00.000+03:00";
            record.End = record.Start;
            record.SerialNumber = run.Serial;
            record.Device = run.Device;
            record.Result = std::string(run.Result);
            record.Seconds = run.Seconds;
            out << RecordLine(record);
            if (&run == &runs[2])
                out << "{\"journal\":\"doz-programmer runs 1\",\"start\":\"2026-03-0\n";
        }
    }

    const Result csv = Flash({"--report", "--csv", journal});
    EXPECT_EQ(csv.Status, 0) << csv.Err;
    EXPECT_EQ(csv.Out,
              R"("day","adapter","programmed","failed","stopped","no_adapter","median_seconds")"
              "\r\n"
              R"("2026-03-01","/dev/ttyUSB1","1","0","0","0","40.000")"
              "\r\n"
              R"("2026-03-01","T1","2","1","0","0","55.000")"
              "\r\n"
              R"("2026-03-02","-","0","0","0","1","")"
              "\r\n"
              R"("2026-03-02","B,2","1","0","0","0","100.000")"
              "\r\n"
              R"("2026-03-02","T1","3","0","1","0","80.000")"
              "\r\n");
    EXPECT_TRUE(Has(csv.Err, journal + ": line 4: damaged")) << csv.Err;

    const Result table = Flash({"--report", "--since", "2026-03-02", "--journal", journal});
    EXPECT_EQ(table.Status, 0) << table.Err;
    const std::vector<std::vector<std::string>> rows = {
        {"day", "adapter", "programmed", "failed", "stopped", "no", "adapter", "median", "time"},
        {"2026-03-02", "-", "0", "0", "0", "1", "-"},
        {"2026-03-02", "B,2", "1", "0", "0", "0", "100.0", "s"},
        {"2026-03-02", "T1", "3", "0", "1", "0", "80.0", "s"},
        {"total", "4", "0", "1", "1", "85.0", "s"},
    };
    EXPECT_EQ(Words(table.Out), rows) << table.Out;

    // A journal that no run has made yet: nothing programmed is an empty report, and
    // the line on standard error names the file, should it be a typo.
    const Result missing = Flash({"--report", Dir + "/none.jsonl"});
    EXPECT_EQ(missing.Status, 0);
    EXPECT_TRUE(Has(missing.Err, Dir + "/none.jsonl")) << missing.Err;
    ASSERT_FALSE(Words(missing.Out).empty()) << missing.Out;
    EXPECT_EQ(Words(missing.Out)[0], rows[0]) << missing.Out;
    const Result unreadable = Flash({"--report", Dir});
    EXPECT_EQ(unreadable.Status, 1) << unreadable.Out;
}
