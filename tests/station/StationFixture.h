#pragma once
// The station's test fixture: doz-sim programs with control pipes, doz-flash --watch
// with its output read as it comes, and the scenario of four adapters with three modules
// each, which the unpaced tests and the paced proof both run.
//
// Time bounds: none of the waits for the station's lines has one of its own. Each line
// awaited either comes or doz-flash has ended (its output closes, which ends the wait),
// every run ends by itself (its waits are bounded by the run's constants), and a station
// that hangs instead is ended by ctest's TIMEOUT. So no verdict depends on the machine's
// speed. Where a test must show that the station does NOT do something (program a module
// again, take a quiet module for a new one), it does not wait a time either: it counts
// the mode queries that the twin has seen (doz-sim --log-queries), and lets the station
// ask several more times than it would need to act.
//
// Every wait on console text waits for the event itself: a line that starts with the
// adapter's label and holds the event's words, which no time stamp, serial number or
// count can make up.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Child.h"
#include "ChildOutput.h"
#include "Journal.h"
#include "RuntimeDir.h"

namespace stationtest {

// A twin registers within this (it writes its ready file once its link is in place);
// a bound on a program's start only, not on anything the station does.
inline constexpr int ReadyWaitMs = 10000;

inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The lines of text that start with "SERIAL: " and hold event after it (a serial number
// may hold an event's words itself).
inline size_t Events(const std::string& text, const std::string& serial, const std::string& event) {
    std::istringstream lines(text);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(serial + ": ", 0) == 0 &&
            line.find(event, serial.size() + 2) != std::string::npos)
            ++n;
    return n;
}

// The summary's row for serial: programmed, failed, stopped.
inline std::vector<std::string> SummaryRow(const std::string& out, const std::string& serial) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(serial + " ", 0) == 0) {
            std::istringstream words(line.substr(serial.size()));
            std::vector<std::string> row;
            for (std::string word; words >> word;)
                row.push_back(word);
            return row;
        }
    return {};
}

using Row = std::vector<std::string>;

// The lines of a twin's standard error that say a mode query reached its bus (one per
// frame: the link sends an unanswered query twice), and those the module answered.
inline size_t QueriesSeen(const std::string& log) {
    return Count(log, "doz-sim: mode query ");
}
inline size_t QueriesAnswered(const std::string& log) {
    return Count(log, "doz-sim: mode query answered");
}

// The line of the station's output that shows a run under way: "S1: 10,01%  667/6656 blocks".
inline bool RunUnderWay(const std::string& text, const std::string& serial) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(serial + ": ", 0) == 0 && line.find("% ") != std::string::npos &&
            line.size() > 7 && line.compare(line.size() - 7, 7, " blocks") == 0)
            return true;
    return false;
}

class Station : public ::testing::Test {
protected:
    // A registry and a state folder of this test's own, which the children inherit.
    TScopedRuntimeDir Runtime;
    std::string Dir = Runtime.Path();
    std::string Journal = Dir + "/journal.jsonl";
    std::map<std::string, pid_t> Twins;
    std::map<std::string, std::thread> TwinReaders;

    // doz-flash --watch and what it has printed so far (Output), and each twin's standard
    // error (TwinLogs): guarded by Lock; the reader threads append and notify Changed,
    // the test waits.
    pid_t Flash = -1;
    std::thread Reader;
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Output;
    bool Ended = false;
    std::map<std::string, std::string> TwinLogs;

    ~Station() override {
        if (Flash > 0) {
            kill(Flash, SIGKILL);
            WaitChild(Flash);
        }
        if (Reader.joinable())
            Reader.join();
        for (const auto& [serial, pid] : Twins) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (auto& [serial, reader] : TwinReaders)
            reader.join();
    }

    // Reads Fd to its end into Text (under Lock), notifying Changed; then runs AtEnd.
    std::thread ReadInto(int Fd, std::string& Text, std::function<void()> AtEnd = {}) {
        return ReadChildOutput(Fd, Text, Lock, Changed, std::move(AtEnd));
    }

    // A twin with the serial number Serial (none when empty: registered under the
    // description alone, under the label Label).
    void StartTwin(const std::string& Serial, std::vector<std::string> Args = {},
                   const std::string& Label = {}) {
        const std::string name = Serial.empty() ? Label : Serial;
        const std::string ready = Dir + "/ready-" + name;
        if (!Serial.empty())
            Args.insert(Args.end(), {"--serial", Serial});
        Args.insert(Args.end(), {"--control", Dir + "/control-" + name, "--log-queries",
                                 "--ready-file", ready, "--verdict", Dir + "/verdict-" + name});
        const int out =
            open((Dir + "/sim-" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        {
            std::lock_guard<std::mutex> lock(Lock);
            TwinLogs[name].clear();
        }
        Twins[name] = SpawnChild(DOZ_SIM_PATH, Args, out, fds[1]);
        close(out);
        close(fds[1]);
        TwinReaders[name] = ReadInto(fds[0], TwinLogs[name]);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "twin " << name << " did not register";
    }

    std::string TwinLog(const std::string& Name) {
        std::lock_guard<std::mutex> lock(Lock);
        return TwinLogs[Name];
    }

    // Through the twin's control pipe: detach, attach, quiet N, unplug, plug; returns once
    // the twin has confirmed it (a line of its own that is not a query's).
    void Control(const std::string& Serial, const std::string& Line) {
        const auto said = [&] {
            const std::string& log = TwinLogs[Serial];
            return Count(log, "doz-sim: ") - QueriesSeen(log);
        };
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(Lock);
            before = said();
        }
        std::ofstream(Dir + "/control-" + Serial) << Line << "\n";
        std::unique_lock<std::mutex> lock(Lock);
        Changed.wait(lock, [&] { return said() > before; });
    }

    // Lets the station ask the twin for its module Times more times (each query
    // counted once, answered or not; an unanswered one is two frames) and returns then,
    // or when doz-flash has ended. The station acts on the first answer (a run) and on
    // the fourth unanswered query in a row (the module is gone); a station that does
    // neither within these queries will not do it.
    void LetTheStationAsk(const std::string& Serial, size_t Times) {
        std::unique_lock<std::mutex> lock(Lock);
        const std::string& log = TwinLogs[Serial];
        const size_t answered = QueriesAnswered(log);
        const size_t unanswered = QueriesSeen(log) - answered;
        Changed.wait(lock, [&] {
            const size_t a = QueriesAnswered(log) - answered;
            const size_t u = QueriesSeen(log) - a - answered - unanswered;
            return a + u / 2 >= Times || Ended;
        });
    }

    // Ends the twin; its verdict.
    QJsonObject StopTwin(const std::string& Serial) {
        kill(Twins[Serial], SIGTERM);
        waitpid(Twins[Serial], nullptr, 0);
        Twins.erase(Serial);
        TwinReaders[Serial].join();
        TwinReaders.erase(Serial);
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(ReadWholeFile(Dir + "/verdict-" + Serial)))
            .object();
    }

    // doz-flash --watch with Args; a second station (Second) reads into Output2 instead.
    void StartWatch(std::vector<std::string> Args = {}) {
        Args.insert(Args.begin(), {"--watch", "--no-tones", "--journal", Journal});
        {
            std::lock_guard<std::mutex> lock(Lock);
            Output.clear();
            Ended = false;
        }
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const int err =
            open((Dir + "/flash-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Flash = SpawnChild(DOZ_FLASH_PATH, Args, fds[1], err);
        close(fds[1]);
        close(err);
        Reader = ReadInto(fds[0], Output, [this] { Ended = true; });
    }

    // Waits until Done holds for the output so far (see the time bounds above); false
    // if doz-flash ended first.
    bool WaitFor(const std::function<bool(const std::string&)>& Done) {
        std::unique_lock<std::mutex> lock(Lock);
        Changed.wait(lock, [&] { return Done(Output) || Ended; });
        return Done(Output);
    }

    bool WaitForEvent(const std::string& Serial, const std::string& Event, size_t Times = 1) {
        return WaitFor([&](const std::string& out) { return Events(out, Serial, Event) >= Times; });
    }

    // Waits until Done holds (called under Lock, over the outputs so far) or doz-flash
    // has ended; whether Done holds.
    bool WaitUntil(const std::function<bool()>& Done) {
        std::unique_lock<std::mutex> lock(Lock);
        Changed.wait(lock, [&] { return Done() || Ended; });
        return Done();
    }

    // Ctrl-C; the exit status.
    int Interrupt() {
        kill(Flash, SIGINT);
        const int status = WaitChild(Flash);
        Flash = -1;
        Reader.join();
        return status;
    }

    std::string Out() {
        std::lock_guard<std::mutex> lock(Lock);
        return Output;
    }

    // Four adapters, each with three modules one after another, the next attached once
    // the station has said the last one is gone: every module must be programmed exactly
    // once (its times_programmed 1, its memory the image), none skipped, and the journal
    // must have one success line per module. TwinArgs go to every twin.
    void FourAdaptersThreeModulesEach(std::vector<std::string> TwinArgs) {
        const std::vector<std::string> serials = {"S1", "S2", "S3", "S4"};
        constexpr size_t Modules = 3;
        for (const std::string& serial : serials)
            StartTwin(serial, TwinArgs);
        StartWatch();
        // The operator: leaves a programmed module on while the station asks for it twice
        // more (longer than a query period, as people do), takes it away, and attaches
        // the next once the station says the module is gone.
        constexpr size_t LeftOnForQueries = 2;
        std::map<std::string, size_t> detached, attached, answeredAtEnd;
        for (;;) {
            std::string out;
            std::map<std::string, size_t> answered;
            {
                std::lock_guard<std::mutex> lock(Lock);
                out = Output;
                for (const std::string& serial : serials)
                    answered[serial] = QueriesAnswered(TwinLogs[serial]);
            }
            bool done = true;
            for (const std::string& serial : serials) {
                const size_t programmed = Events(out, serial, " programmed in ");
                const size_t removed = Events(out, serial, " module removed");
                if (programmed > detached[serial]) {
                    if (answeredAtEnd.count(serial) == 0)
                        answeredAtEnd[serial] = answered[serial];
                    if (answered[serial] >= answeredAtEnd[serial] + LeftOnForQueries) {
                        Control(serial, "detach");
                        ++detached[serial];
                        answeredAtEnd.erase(serial);
                    }
                }
                if (removed > attached[serial] && attached[serial] + 1 < Modules) {
                    // Module n answers the mode query with n - 1: "update allowed" for the
                    // first, another mode for the others; each is programmed all the same.
                    Control(serial, "attach mode=" + std::to_string(attached[serial] + 1));
                    ++attached[serial];
                }
                done = done && removed == Modules;
            }
            if (done)
                break;
            ASSERT_TRUE(WaitUntil([&] {
                if (Output != out)
                    return true;
                for (const std::string& serial : serials)
                    if (QueriesAnswered(TwinLogs[serial]) != answered[serial])
                        return true;
                return false;
            })) << "doz-flash ended\n"
                << Out();
        }
        const int status = Interrupt();
        const std::string out = Out();
        EXPECT_EQ(status, 0) << out << ReadWholeFile(Dir + "/flash-err");
        for (const std::string& serial : serials) {
            SCOPED_TRACE(serial);
            EXPECT_EQ(Events(out, serial, " module present "), Modules) << out;
            EXPECT_EQ(SummaryRow(out, serial), (Row{"3", "0", "0", "0"})) << out;
            const QJsonObject verdict = StopTwin(serial);
            const QJsonArray modules = verdict["modules"].toArray();
            ASSERT_EQ(modules.size(), static_cast<int>(Modules));
            for (int i = 0; i < modules.size(); ++i) {
                const QJsonObject module = modules[i].toObject();
                EXPECT_EQ(module["mode_byte"].toInt(), i);
                EXPECT_EQ(module["times_programmed"].toInt(), 1);
                EXPECT_TRUE(module["memory_matches_image"].toBool());
            }
        }
        const std::vector<TRunRecord> records = Records();
        EXPECT_EQ(records.size(), serials.size() * Modules);
        std::map<std::string, size_t> successes;
        for (const TRunRecord& record : records)
            if (record.Result == ResultSuccess)
                ++successes[record.SerialNumber];
        for (const std::string& serial : serials)
            EXPECT_EQ(successes[serial], Modules) << serial;
    }

    std::vector<TRunRecord> Records() {
        std::vector<TRunRecord> records;
        std::string error;
        EXPECT_TRUE(ReadJournal(
            Journal, records, [](const std::string& w) { ADD_FAILURE() << w; }, error))
            << error;
        return records;
    }
};

} // namespace stationtest
