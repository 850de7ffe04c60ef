#pragma once
// The station's test fixture: doz-sim programs with control pipes, doz-flash --watch
// with its output read as it comes, and the scenario of four adapters with three modules
// each, which the unpaced tests and the paced proof both run.
//
// Time bounds: none of the waits for the station's lines has one of its own. Each line
// awaited either comes or doz-flash has ended (its output closes, which ends the wait),
// every run ends by itself (its waits are bounded by the run's constants), and a station
// that hangs instead is ended by ctest's TIMEOUT. So no verdict depends on the machine's
// speed.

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

// The lines of text that start with "SERIAL: " and hold event.
inline size_t Events(const std::string& text, const std::string& serial, const std::string& event) {
    std::istringstream lines(text);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(serial + ": ", 0) == 0 && line.find(event) != std::string::npos)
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

class Station : public ::testing::Test {
protected:
    // A registry and a state folder of this test's own, which the children inherit.
    TScopedRuntimeDir Runtime;
    std::string Dir = Runtime.Path();
    std::string Journal = Dir + "/journal.jsonl";
    std::map<std::string, pid_t> Twins;

    // doz-flash --watch and what it has printed so far (Output, guarded by Lock;
    // the reader thread appends and notifies Changed, the test waits).
    pid_t Flash = -1;
    std::thread Reader;
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Output;
    bool Ended = false;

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
    }

    void StartTwin(const std::string& Serial, std::vector<std::string> Args = {}) {
        const std::string ready = Dir + "/ready-" + Serial;
        Args.insert(Args.end(), {"--serial", Serial, "--control", Dir + "/control-" + Serial,
                                 "--ready-file", ready, "--verdict", Dir + "/verdict-" + Serial});
        const int out =
            open((Dir + "/sim-" + Serial).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Twins[Serial] = SpawnChild(DOZ_SIM_PATH, Args, out, out);
        close(out);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "twin " << Serial << " did not register";
    }

    // Through the twin's control pipe: detach, attach, unplug, plug.
    void Control(const std::string& Serial, const std::string& Line) {
        std::ofstream(Dir + "/control-" + Serial) << Line << "\n";
    }

    // Ends the twin; its verdict.
    QJsonObject StopTwin(const std::string& Serial) {
        kill(Twins[Serial], SIGTERM);
        waitpid(Twins[Serial], nullptr, 0);
        Twins.erase(Serial);
        return QJsonDocument::fromJson(
                   QByteArray::fromStdString(ReadWholeFile(Dir + "/verdict-" + Serial)))
            .object();
    }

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
        Reader = std::thread([this, fd = fds[0]] {
            char buf[4096];
            ssize_t n = 0;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(Lock);
                Output.append(buf, static_cast<size_t>(n));
                Changed.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> lock(Lock);
            Ended = true;
            Changed.notify_all();
        });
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
        // The operator: takes a module away once the station says it is programmed, and
        // attaches the next once the station says the module is gone.
        std::map<std::string, size_t> detached, attached;
        for (;;) {
            const std::string out = Out();
            bool done = true;
            for (const std::string& serial : serials) {
                const size_t programmed = Events(out, serial, " programmed in ");
                const size_t removed = Events(out, serial, " module removed");
                if (programmed > detached[serial]) {
                    Control(serial, "detach");
                    ++detached[serial];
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
            ASSERT_TRUE(WaitFor([&](const std::string& now) { return now != out; }))
                << "doz-flash ended\n"
                << Out();
        }
        const int status = Interrupt();
        const std::string out = Out();
        EXPECT_EQ(status, 0) << out << ReadWholeFile(Dir + "/flash-err");
        for (const std::string& serial : serials) {
            SCOPED_TRACE(serial);
            EXPECT_EQ(Events(out, serial, " module present "), Modules) << out;
            EXPECT_EQ(SummaryRow(out, serial), (Row{"3", "0", "0"})) << out;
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
