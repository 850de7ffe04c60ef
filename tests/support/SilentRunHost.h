#pragma once
// A programming run's host that shows nothing, for the tests and benchmarks that drive a
// run without a window (header only: its user links the run). Each shows or counts what
// it watches by overriding that, and says how the link's messages are dispatched
// (ProcessEvents); the run's waits are waited for real.
#include "ProgrammingRun.h"
#include "Thread.h"

class TSilentRunHost : public TRunHost {
public:
    void ClearLog() override {}
    void ClearPercentage() override {}
    void LogLine(const AnsiString&) override {}
    void RepaintLog() override {}
    void EnableModeQuery(bool) override {}
    void SetProgressMax(int32_t) override {}
    void ShowProgress(int32_t, const AnsiString&) override {}
    bool StopRequested() const override { return false; }
    void ClearStopRequest() override {}
    void Tone(unsigned, unsigned) override {}
    void Sleep(unsigned Ms) override { SleepMs(Ms); }
};
