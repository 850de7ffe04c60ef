// What the journal is on every system: a record as its JSON line and back, the time
// stamps, the reading of lines, and saying once that the journal is not kept. The file,
// its lock and where it lives are each system's (journal/linux/, journal/windows/).
#include "Journal.h"
#include "JournalSystem.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

using Json = nlohmann::json; // an object keeps its members in name order

// Serial numbers and device paths come from outside: each byte that does not start a
// well-formed UTF-8 sequence (overlong forms, surrogates and code points beyond U+10FFFF
// are not well formed) becomes U+FFFD, so the line stays valid JSON.
std::string ValidUtf8(std::string_view Bytes) {
    std::string text;
    text.reserve(Bytes.size());
    const auto byte = [&](size_t At) { return static_cast<unsigned char>(Bytes[At]); };
    for (size_t at = 0; at < Bytes.size();) {
        const unsigned char lead = byte(at);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the second byte's range
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        bool whole = length > 0 && at + length <= Bytes.size();
        for (size_t i = 1; whole && i < length; ++i) {
            const unsigned char b = byte(at + i);
            whole = i == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xBF;
        }
        if (whole) {
            text.append(Bytes.substr(at, length));
            at += length;
        } else {
            text += "\xEF\xBF\xBD";
            ++at;
        }
    }
    return text;
}

std::string Text(const Json& Object, const char* Name) {
    const auto it = Object.find(Name);
    return it != Object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count; 0 when the member is missing or not a whole number, as an earlier reader took it.
int64_t Count(const Json& Object, const char* Name) {
    const auto it = Object.find(Name);
    if (it == Object.end())
        return 0;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (std::trunc(value) == value && std::fabs(value) < 9.2e18)
            return static_cast<int64_t>(value);
    }
    return 0;
}

const Json& Member(const Json& Object, const char* Name) {
    static const Json none;
    const auto it = Object.find(Name);
    return it != Object.end() && it->is_object() ? *it : none;
}

bool IsResultWord(const std::string& Word) {
    return Word == ResultSuccess || Word == ResultFailure || Word == ResultStopped ||
           Word == ResultNoAdapter;
}

} // namespace

std::string IsoLocalTime(std::chrono::system_clock::time_point Time) {
    using namespace std::chrono;
    const auto sinceEpoch = Time.time_since_epoch();
    const auto seconds = floor<std::chrono::seconds>(sinceEpoch);
    const auto ms = duration_cast<milliseconds>(sinceEpoch - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    if (!journal_system::LocalTime(t, local))
        return {};
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // The offset is what the local fields say less the time itself.
    const sys_days civil =
        year_month_day(year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                       day(static_cast<unsigned>(local.tm_mday)));
    const int64_t localSeconds = civil.time_since_epoch().count() * int64_t{86400} +
                                 int64_t{local.tm_hour} * 3600 + int64_t{local.tm_min} * 60 +
                                 local.tm_sec;
    const long offsetMin = static_cast<long>((localSeconds - t) / 60);
    const long absMin = offsetMin < 0 ? -offsetMin : offsetMin;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms),
                  offsetMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
    return text;
}

std::string RecordLine(const TRunRecord& Record) {
    const Json adapter = {{"description", ValidUtf8(Record.AdapterDescription)},
                          {"serial_number", ValidUtf8(Record.SerialNumber)},
                          {"device", ValidUtf8(Record.Device)}};
    const Json image = {{"release", ValidUtf8(Record.ImageRelease)},
                        {"sha256", ValidUtf8(Record.ImageSha256)},
                        {"stand_in", Record.ImageStandIn}};
    // Milliseconds; a whole number of seconds is written without a fraction ("57", not
    // "57.0"), as the journal has always written it.
    const double seconds = std::round(Record.Seconds * 1000.0) / 1000.0;
    Json duration = seconds;
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < 1e15)
        duration = static_cast<int64_t>(seconds);
    const Json line = {
        {"journal", std::string(JournalFormat)},
        {"start", ValidUtf8(Record.Start)},
        {"end", ValidUtf8(Record.End)},
        {"host", ValidUtf8(Record.Host)},
        {"front_end", ValidUtf8(Record.FrontEnd)},
        {"version", ValidUtf8(Record.Version)},
        {"adapter", adapter},
        {"image", image},
        {"result", ValidUtf8(Record.Result)},
        {"blocks_sent", Record.BlocksSent},
        {"resends", Record.Resends},
        {"misses", Record.Misses},
        {"rewinds", Record.Rewinds},
        {"refusals", Record.Refusals},
        {"late_replies", Record.LateReplies},
        {"seconds", duration},
    };
    // Compact: one line, control characters escaped, the rest as UTF-8.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    return text;
}

std::optional<TRunRecord> ParseRecordLine(std::string_view Line, std::string& Why) {
    Json line;
    try {
        line = Json::parse(Line.begin(), Line.end());
    } catch (const Json::parse_error& error) {
        Why = "damaged (not JSON at byte " + std::to_string(error.byte) + ")";
        return std::nullopt;
    } catch (const Json::exception&) { // a number beyond a double's range, for one
        Why = "damaged (a value out of range)";
        return std::nullopt;
    }
    if (!line.is_object() || Text(line, "journal") != JournalFormat) {
        Why = "not a run record";
        return std::nullopt;
    }
    TRunRecord record;
    record.Start = Text(line, "start");
    record.End = Text(line, "end");
    record.Result = Text(line, "result");
    // What the report needs: a day, a result and a time.
    const auto seconds = line.find("seconds");
    if (record.Start.size() < 10 || !IsResultWord(record.Result) || seconds == line.end() ||
        !seconds->is_number()) {
        Why = "not a run record (no start, result or seconds)";
        return std::nullopt;
    }
    record.Host = Text(line, "host");
    record.FrontEnd = Text(line, "front_end");
    record.Version = Text(line, "version");
    const Json& adapter = Member(line, "adapter");
    record.AdapterDescription = Text(adapter, "description");
    record.SerialNumber = Text(adapter, "serial_number");
    record.Device = Text(adapter, "device");
    const Json& image = Member(line, "image");
    record.ImageRelease = Text(image, "release");
    record.ImageSha256 = Text(image, "sha256");
    const auto standIn = image.is_object() ? image.find("stand_in") : image.end();
    record.ImageStandIn = image.is_object() && standIn != image.end() && standIn->is_boolean() &&
                          standIn->get<bool>();
    record.BlocksSent = Count(line, "blocks_sent");
    record.Resends = Count(line, "resends");
    record.Misses = Count(line, "misses");
    record.Rewinds = Count(line, "rewinds");
    record.Refusals = Count(line, "refusals");
    record.LateReplies = Count(line, "late_replies");
    record.Seconds = seconds->get<double>();
    return record;
}

bool AppendRecord(const std::string& Path, const TRunRecord& Record) {
    std::string error;
    if (journal_system::AppendLine(Path, RecordLine(Record), error))
        return true;
    // Once per process: a station that cannot keep its journal says so, and goes on
    // programming rather than repeating it for every module.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::fprintf(stderr, "%s: the run journal is not kept: %s\n",
                     journal_system::ProgramName().c_str(), error.c_str());
        std::fflush(stderr);
    }
    return false;
}

bool ReadJournal(const std::string& Path, std::vector<TRunRecord>& Records,
                 const std::function<void(const std::string&)>& Warn, std::string& Error,
                 bool* Missing) {
    std::string text;
    bool missing = false;
    if (!journal_system::ReadAll(Path, text, Error, missing))
        return false;
    if (Missing != nullptr)
        *Missing = missing;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        std::string why;
        if (std::optional<TRunRecord> record = ParseRecordLine(line, why))
            Records.push_back(std::move(*record));
        else
            Warn("line " + std::to_string(number) + ": " + why + ", skipped");
    }
    return true;
}
