#pragma once
// A run host that shows nothing but records what a window would show, the adapter set
// up as the main window sets it up, a private device registry, and the process's
// resource figures: shared by the proofs under faults and the soak benchmark.
#include "AnsiText.h"
#include "DeviceTwin.h"
#include "FirmwareImage.h"
#include "LinkInspector.h"
#include "ProgrammingRun.h"
#include "RuntimeDir.h"
#include "SilentRunHost.h"
#include "TestApplication.h"
#include "Thread.h"
#include "uAdapter.h"
#include "uEventLog.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace proof {

inline const char* const AdapterName = "Orvane USB adapter";
inline const char* const SuccessPrefix = "Программирование закончено ";
inline const char* const FailurePrefix =
    "Программирование закончилось неудачно, попробуйте ещё раз ";

// The application object: a full QApplication, for the tests that close the real
// window; created once per process, offscreen (the test environment sets the platform).
inline void EnsureApp() {
    EnsureTestApplication();
    // A closed window must not end the nested event loops of the tests.
    QApplication::setQuitOnLastWindowClosed(false);
}

// What the window would show of a run; the waits are the run's real ones.
class TRecordingHost : public TSilentRunHost {
public:
    void ClearLog() override { Lines.clear(); }
    void LogLine(const AnsiString& Text) override { Lines.push_back(Utf8FromAnsi(Text)); }
    void ShowProgress(int32_t, const AnsiString&) override { ++Blocks; }
    // The connection's queued messages are dispatched here, automatic answers included.
    void ProcessEvents() override {
        QCoreApplication::processEvents();
        if (OnBlock)
            OnBlock(Blocks);
    }
    bool StopRequested() const override { return Stop; }
    void ClearStopRequest() override { Stop = false; }
    void Tone(unsigned, unsigned) override { ++Tones; }

    bool HasLine(const char* Prefix) const {
        for (const std::string& L : Lines)
            if (L.rfind(Prefix, 0) == 0)
                return true;
        return false;
    }

    std::vector<std::string> Lines; // UTF-8
    int Blocks = 0;
    int Tones = 0;
    bool Stop = false;
    std::function<void(int Blocks)> OnBlock; // called once per block, after the events
};

// The adapter as the main window sets it up: the description, which opens it.
inline std::unique_ptr<TAdapter> MakeAdapter() {
    auto Adapter = std::make_unique<TAdapter>();
    Adapter->SetDescription(AnsiFromUtf8(AdapterName));
    return Adapter;
}

inline std::vector<uint8_t> ImageBytes() {
    return {FirmwareImage, FirmwareImage + FirmwareImageSize};
}

// Whether the module's program memory holds the image over everything a run sends.
inline bool MemoryHoldsImage(const sim::DeviceTwin& Twin) {
    const std::vector<uint8_t> Memory = Twin.Memory();
    return std::equal(Memory.begin(), Memory.begin() + SendLength, FirmwareImage);
}

// Lets the main thread's dispatch run until Done or TimeoutMs.
inline bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > End)
            return false;
        QCoreApplication::processEvents();
        SleepMs(2);
    }
    return true;
}

// The monotonic clock in nanoseconds: the clock of the device twin's time stamps.
inline int64_t MonotonicNs() {
    timespec Ts{};
    clock_gettime(CLOCK_MONOTONIC, &Ts);
    return static_cast<int64_t>(Ts.tv_sec) * 1'000'000'000 + Ts.tv_nsec;
}

inline double SecondsSince(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// The adapter's event log holds up to 10,240 entries and clears itself when full: its
// memory grows over the first runs up to that and no further. Filling it once before a
// baseline keeps that bounded growth from passing for a leak.
inline void FillEventLog(TAdapter& Adapter) {
    const TLanMsg Msg;
    for (int i = 0; i < 10240; ++i)
        Inside(Adapter).EventLog->AddMessage(Msg);
}

// Entries of a /proc directory, not counting . and .. (nor, for /proc/self/fd, the
// descriptor the listing itself holds, which every count includes alike).
inline int ProcEntries(const char* Path) {
    int N = 0;
    if (DIR* D = opendir(Path)) {
        while (dirent* E = readdir(D))
            if (E->d_name[0] != '.')
                ++N;
        closedir(D);
    }
    return N;
}

struct TProcessFigures {
    long RssKiB = 0;
    int Descriptors = 0;
    int Threads = 0;
};

inline TProcessFigures ProcessFigures() {
    TProcessFigures F;
    long Pages = 0, Resident = 0;
    if (FILE* S = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(S, "%ld %ld", &Pages, &Resident) != 2)
            Resident = 0;
        std::fclose(S);
    }
    F.RssKiB = Resident * (sysconf(_SC_PAGESIZE) / 1024);
    F.Descriptors = ProcEntries("/proc/self/fd");
    F.Threads = ProcEntries("/proc/self/task");
    return F;
}

} // namespace proof
