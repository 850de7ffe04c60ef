#pragma once
// A program started by a test of the emulated adapters: it inherits the test bed (the
// preload library and UMOCKDEV_DIR come with the environment) and its output is read as
// it comes.
#include "Child.h"
#include "ChildOutput.h"
#include "FlashOptions.h" // doz-flash's exit statuses

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The texts as a UTF-8 terminal shows them.
inline const std::string SuccessText = "Программирование закончено ";
inline const std::string FailureText = "Программирование закончилось неудачно, попробуйте ещё раз ";
inline const std::string FenceText =
    "this build carries the stand-in firmware image, not the module's real program, so the "
    "real 'Orvane USB adapter' is left alone";

inline bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// Whether a line of the station's output is Serial's and holds Event.
inline bool HasEvent(const std::string& Out, const std::string& Serial, const std::string& Event) {
    for (size_t at = 0; at < Out.size();) {
        const size_t end = std::min(Out.find('\n', at), Out.size());
        const std::string line = Out.substr(at, end - at);
        if (line.rfind(Serial + ": ", 0) == 0 && Has(line, Event))
            return true;
        at = end + 1;
    }
    return false;
}

class TBedProgram {
public:
    struct TOptions {
        // Run as a user without root's rights: as nobody when this is root (root opens any
        // node and writes any attribute), else as this user.
        bool AsUser = false;
        std::vector<std::string> Env; // NAME=VALUE entries besides this process's own
    };

    TBedProgram(const std::string& Path, std::vector<std::string> Args, TOptions Options)
        : Path_(Path) {
        std::vector<std::string> command;
        if (Options.AsUser && geteuid() == 0)
            command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "--"};
        command.push_back(Path);
        command.insert(command.end(), Args.begin(), Args.end());
        std::vector<std::string> args = Options.Env;
        args.insert(args.end(), command.begin(), command.end());
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        Pid_ = SpawnChild("/usr/bin/env", args, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        Readers_[0] = ReadChildOutput(out[0], Out_, Lock_, Changed_, [this] { OutClosed_ = true; });
        Readers_[1] = ReadChildOutput(err[0], Err_, Lock_, Changed_);
    }
    TBedProgram(const std::string& Path, std::vector<std::string> Args)
        : TBedProgram(Path, std::move(Args), TOptions{}) {}
    ~TBedProgram() {
        if (Pid_ > 0 && !Ended_) {
            kill(Pid_, SIGKILL);
            Wait();
        }
        for (std::thread& reader : Readers_)
            if (reader.joinable())
                reader.join();
    }
    TBedProgram(const TBedProgram&) = delete;
    TBedProgram& operator=(const TBedProgram&) = delete;

    bool Started() const { return Pid_ > 0; }

    // Waits until Done holds for the standard output so far, the output closes (the
    // program ended) or Bound passes; whether Done holds.
    bool WaitFor(const std::function<bool(const std::string&)>& Done,
                 std::chrono::milliseconds Bound) {
        std::unique_lock<std::mutex> lock(Lock_);
        Changed_.wait_for(lock, Bound, [&] { return Done(Out_) || OutClosed_; });
        return Done(Out_);
    }

    // Until its standard output closes: the program has not ended.
    bool Running() {
        std::lock_guard<std::mutex> lock(Lock_);
        return !OutClosed_;
    }

    void Signal(int Number) { kill(Pid_, Number); }

    // Waits for the program's end and its output's; its exit status (-1: a signal ended it).
    int Wait() {
        if (!Ended_) {
            Status_ = WaitChild(Pid_);
            Ended_ = true;
        }
        for (std::thread& reader : Readers_)
            if (reader.joinable())
                reader.join();
        return Status_;
    }

    std::string Out() {
        std::lock_guard<std::mutex> lock(Lock_);
        return Out_;
    }
    std::string Err() {
        std::lock_guard<std::mutex> lock(Lock_);
        return Err_;
    }

private:
    std::string Path_;
    pid_t Pid_ = -1;
    int Status_ = -1;
    bool Ended_ = false; // the test's thread only
    std::thread Readers_[2];
    // The readers append and notify; the test's thread waits and reads.
    std::mutex Lock_;
    std::condition_variable Changed_;
    std::string Out_, Err_;  // guarded by Lock_
    bool OutClosed_ = false; // guarded by Lock_
};
