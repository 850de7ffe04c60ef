#include "Process.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

struct TProgramServices::TState {
    TState(int& argc, char** argv) : Application(argc, argv) {}
    // The hidden message windows are Qt objects, whose posted events need it.
    QCoreApplication Application;
};

TProgramServices::TProgramServices(int& argc, char** argv)
    : State_(std::make_unique<TState>(argc, argv)) {}

TProgramServices::~TProgramServices() = default;

std::string ProgramName() {
    return program_invocation_short_name;
}

struct TStopRequests::TState {
    int SignalFd = -1; // main thread only
    int WakeFd = -1;   // written by any thread (Wake), read by the main thread (Wait)
};

TStopRequests::TStopRequests() : State_(std::make_unique<TState>()) {
    // Blocked before any thread exists, so every thread inherits the mask and only the
    // signalfd sees them: a run is never interrupted inside a call.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    State_->SignalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    State_->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TStopRequests::~TStopRequests() {
    if (State_->SignalFd >= 0)
        close(State_->SignalFd);
    if (State_->WakeFd >= 0)
        close(State_->WakeFd);
}

bool TStopRequests::Watching() const {
    return State_->SignalFd >= 0 && State_->WakeFd >= 0;
}

bool TStopRequests::Wait(int TimeoutMs) {
    pollfd p[2] = {{State_->SignalFd, POLLIN, 0}, {State_->WakeFd, POLLIN, 0}};
    int ready = 0;
    do
        ready = poll(p, 2, TimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if ((p[1].revents & POLLIN) != 0) {
        uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t n = read(State_->WakeFd, &wakes, sizeof wakes);
    }
    if ((p[0].revents & POLLIN) == 0)
        return false;
    signalfd_siginfo info{};
    return read(State_->SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

void TStopRequests::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(State_->WakeFd, &one, sizeof one);
}

void EndProgramNow(int Status) {
    std::_Exit(Status);
}
