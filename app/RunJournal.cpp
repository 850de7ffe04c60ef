/*
 * Turns a finished run's outcome and counters into one journal record and appends it: the
 * constructor keeps the names, Finish gathers the rest and JournalResult words the outcome.
 */
#include "RunJournal.h"

#include "FirmwareImage.h"
#include "Journal.h"
#include "OpenDiagnostics.h"

#include <utility>

TJournalledRun::TJournalledRun(std::string JournalPath, std::string FrontEnd,
                               std::string SerialNumber)
    : JournalPath(std::move(JournalPath)), FrontEnd(std::move(FrontEnd)),
      SerialNumber(std::move(SerialNumber)) {}

bool TJournalledRun::Finish(TRunEnd End, const TRunStats& Stats) const {
    TRunRecord record;
    record.Start = IsoLocalTime(WallStart);
    record.End = IsoLocalTime(std::chrono::system_clock::now());
    // Taken from the steady clock, so setting the system clock during a run can make End minus
    // Start differ from Seconds.
    record.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    record.Host = HostName();
    record.FrontEnd = FrontEnd;
    record.Version = DOZ_VERSION;
    record.AdapterDescription = AdapterDescription;
    const TAdapterIdentity adapter = IdentifyAdapter(SerialNumber);
    // The serial number found, not the one asked for; empty when no adapter was found.
    record.SerialNumber = adapter.SerialNumber;
    record.Device = adapter.Device;
    record.ImageRelease = FirmwareRelease;
    record.ImageSha256 = FirmwareImageSha256;
    record.ImageStandIn = FirmwareImageIsStandIn;
    record.Result = JournalResult(End);
    record.BlocksSent = Stats.BlocksSent;
    record.Resends = Stats.Resends;
    record.Misses = Stats.Misses;
    record.Rewinds = Stats.Rewinds;
    record.Refusals = Stats.Refusals;
    record.LateReplies = Stats.LateReplies;
    return AppendRecord(JournalPath.empty() ? DefaultJournalPath() : JournalPath, record);
}

// Callers get a bare pointer, so the constants must be zero-terminated and outlive its use. Both
// kinds of stop share one word.
const char* JournalResult(TRunEnd End) {
    switch (End) {
    case TRunEnd::NotOpened:
        return ResultNoAdapter.data();
    case TRunEnd::StoppedBeforeStart:
    case TRunEnd::Stopped:
        return ResultStopped.data();
    case TRunEnd::Succeeded:
        return ResultSuccess.data();
    case TRunEnd::Failed:
        return ResultFailure.data();
    }
    // Reached only by a value outside the enumerators.
    return "";
}
