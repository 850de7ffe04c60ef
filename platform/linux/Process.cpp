#include "Process.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <poll.h>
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
}

TStopRequests::~TStopRequests() {
    if (State_->SignalFd >= 0)
        close(State_->SignalFd);
}

bool TStopRequests::Watching() const {
    return State_->SignalFd >= 0;
}

bool TStopRequests::Wait(int TimeoutMs) {
    pollfd p{State_->SignalFd, POLLIN, 0};
    if (poll(&p, 1, TimeoutMs) <= 0 || (p.revents & POLLIN) == 0)
        return false;
    signalfd_siginfo info{};
    return read(State_->SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}
