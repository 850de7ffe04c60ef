// A journal line of any bytes: the reader never crashes and never fails but by saying
// why; whatever it takes as a run record, written again, reads back as the same record.
#include "Journal.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool Condition) {
    if (!Condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string_view line(reinterpret_cast<const char*>(Data), Size);
    std::string why;
    const std::optional<TRunRecord> record = ParseRecordLine(line, why);
    if (!record) {
        Check(!why.empty());
        return 0;
    }
    const std::string again = RecordLine(*record);
    Check(!again.empty() && again.find('\n') == again.size() - 1);
    std::string whyAgain;
    const std::optional<TRunRecord> back =
        ParseRecordLine(std::string_view(again).substr(0, again.size() - 1), whyAgain);
    Check(back.has_value());
    Check(back->Start == record->Start && back->End == record->End && back->Host == record->Host &&
          back->FrontEnd == record->FrontEnd && back->Version == record->Version &&
          back->AdapterDescription == record->AdapterDescription &&
          back->SerialNumber == record->SerialNumber && back->Device == record->Device &&
          back->ImageRelease == record->ImageRelease && back->ImageSha256 == record->ImageSha256 &&
          back->ImageStandIn == record->ImageStandIn && back->Result == record->Result &&
          back->BlocksSent == record->BlocksSent && back->Resends == record->Resends &&
          back->Misses == record->Misses && back->Rewinds == record->Rewinds &&
          back->Refusals == record->Refusals && back->LateReplies == record->LateReplies);
    return 0;
}
