#include "Journal.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string SystemError(const std::string& What) {
    return What + ": " + std::strerror(errno); // NOLINT(concurrency-mt-unsafe): glibc's is safe
}

// Closes the descriptor when it goes; the lock on it goes with it.
class TFd {
public:
    explicit TFd(int Fd) : Fd(Fd) {}
    ~TFd() {
        if (Fd >= 0)
            close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }

private:
    const int Fd;
};

bool LockFile(int Fd, int Operation) {
    while (flock(Fd, Operation) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Makes Dir and whatever of its parents is missing, each with mode 0700: a journal
// says what was programmed where and when, which is nobody else's business.
bool MakeDirectories(const std::string& Dir, std::string& Error) {
    if (Dir.empty())
        return true;
    for (size_t end = Dir.find('/', 1);; end = Dir.find('/', end + 1)) {
        const std::string part = Dir.substr(0, end);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            Error = SystemError("cannot make " + part);
            return false;
        }
        if (end == std::string::npos)
            return true;
    }
}

std::string ParentOf(const std::string& Path) {
    const size_t slash = Path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : Path.substr(0, slash);
}

// A new file's name must reach the disk too, or a power cut could lose the whole journal.
void SyncDirectory(const std::string& Dir) {
    const TFd dir(open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        fsync(dir.Get());
}

bool WriteLine(const std::string& Path, std::string Line, std::string& Error) {
    if (Path.empty()) {
        Error = "no journal file: neither XDG_STATE_HOME nor the home directory is known";
        return false;
    }
    if (!MakeDirectories(ParentOf(Path), Error))
        return false;
    struct stat before {};
    const bool existed = stat(Path.c_str(), &before) == 0;
    // Read too: the last byte tells whether the line before ends.
    const TFd fd(open(Path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.Get() < 0) {
        Error = SystemError("cannot open " + Path);
        return false;
    }
    if (!LockFile(fd.Get(), LOCK_EX)) {
        Error = SystemError("cannot lock " + Path);
        return false;
    }
    struct stat st {};
    const bool regular = fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
    // A writer that died in the middle of its line (a crash, a full disk) left it without
    // its newline: this line starts on a line of its own, so only the broken one is lost.
    if (regular && st.st_size > 0) {
        char last = '\n';
        if (pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            Line.insert(Line.begin(), '\n');
    }
    ssize_t written;
    do
        written = write(fd.Get(), Line.data(), Line.size());
    while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(Line.size())) {
        Error = written < 0 ? SystemError("cannot write " + Path)
                            : "cannot write " + Path + ": only part of the line went";
        // Under the lock nobody has written after this part: take it back.
        if (written > 0 && regular && ftruncate(fd.Get(), st.st_size) != 0)
            Error += " (and it could not be taken back)";
        return false;
    }
    if (fsync(fd.Get()) != 0) {
        Error = SystemError("cannot sync " + Path);
        return false;
    }
    if (!existed)
        SyncDirectory(ParentOf(Path));
    return true;
}

QString Text(const std::string& Utf8) {
    // Serial numbers and device paths come from outside: bytes that are not UTF-8
    // become U+FFFD rather than an invalid line.
    return QString::fromUtf8(Utf8.data(), static_cast<qsizetype>(Utf8.size()));
}

std::string Utf8(const QJsonValue& Value) {
    return Value.toString().toStdString();
}

bool IsResultWord(const std::string& Word) {
    return Word == ResultSuccess || Word == ResultFailure || Word == ResultStopped ||
           Word == ResultNoAdapter;
}

} // namespace

std::string IsoLocalTime(std::chrono::system_clock::time_point Time) {
    const auto sinceEpoch = Time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const long offsetMin = local.tm_gmtoff / 60;
    const long absMin = offsetMin < 0 ? -offsetMin : offsetMin;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms),
                  offsetMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
    return text;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string DefaultJournalPath() {
    // The variables are read, never written, once the program runs.
    const char* state = std::getenv("XDG_STATE_HOME"); // NOLINT(concurrency-mt-unsafe)
    std::string base;
    // Relative values are invalid and ignored, as for every XDG base directory.
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') // NOLINT
            home = h;
        else {
            passwd entry{};
            passwd* found = nullptr;
            char buf[4096];
            if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr &&
                found->pw_dir != nullptr && found->pw_dir[0] == '/')
                home = found->pw_dir;
        }
        if (home.empty())
            return {};
        base = home + "/.local/state";
    }
    return base + "/doz-programmer/runs.jsonl";
}

std::string RecordLine(const TRunRecord& Record) {
    QJsonObject adapter{{"description", Text(Record.AdapterDescription)},
                        {"serial_number", Text(Record.SerialNumber)},
                        {"device", Text(Record.Device)}};
    QJsonObject image{{"release", Text(Record.ImageRelease)},
                      {"sha256", Text(Record.ImageSha256)},
                      {"stand_in", Record.ImageStandIn}};
    QJsonObject line{
        {"journal", Text(std::string(JournalFormat))},
        {"start", Text(Record.Start)},
        {"end", Text(Record.End)},
        {"host", Text(Record.Host)},
        {"front_end", Text(Record.FrontEnd)},
        {"version", Text(Record.Version)},
        {"adapter", adapter},
        {"image", image},
        {"result", Text(Record.Result)},
        {"blocks_sent", static_cast<qint64>(Record.BlocksSent)},
        {"resends", static_cast<qint64>(Record.Resends)},
        {"misses", static_cast<qint64>(Record.Misses)},
        {"rewinds", static_cast<qint64>(Record.Rewinds)},
        {"refusals", static_cast<qint64>(Record.Refusals)},
        {"late_replies", static_cast<qint64>(Record.LateReplies)},
        {"seconds", std::round(Record.Seconds * 1000.0) / 1000.0},
    };
    // Compact: one line, control characters escaped, the rest as UTF-8.
    std::string text = QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
    text += '\n';
    return text;
}

std::optional<TRunRecord> ParseRecordLine(std::string_view Line, std::string& Why) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(Line.data(), static_cast<qsizetype>(Line.size())), &error);
    if (error.error != QJsonParseError::NoError) {
        Why = "damaged (" + error.errorString().toStdString() + " at byte " +
              std::to_string(error.offset) + ")";
        return std::nullopt;
    }
    const QJsonObject line = document.object();
    if (!document.isObject() || line["journal"].toString() != Text(std::string(JournalFormat))) {
        Why = "not a run record";
        return std::nullopt;
    }
    TRunRecord record;
    record.Start = Utf8(line["start"]);
    record.End = Utf8(line["end"]);
    record.Result = Utf8(line["result"]);
    // What the report needs: a day, a result and a time.
    if (record.Start.size() < 10 || !IsResultWord(record.Result) || !line["seconds"].isDouble()) {
        Why = "not a run record (no start, result or seconds)";
        return std::nullopt;
    }
    record.Host = Utf8(line["host"]);
    record.FrontEnd = Utf8(line["front_end"]);
    record.Version = Utf8(line["version"]);
    const QJsonObject adapter = line["adapter"].toObject();
    record.AdapterDescription = Utf8(adapter["description"]);
    record.SerialNumber = Utf8(adapter["serial_number"]);
    record.Device = Utf8(adapter["device"]);
    const QJsonObject image = line["image"].toObject();
    record.ImageRelease = Utf8(image["release"]);
    record.ImageSha256 = Utf8(image["sha256"]);
    record.ImageStandIn = image["stand_in"].toBool();
    record.BlocksSent = line["blocks_sent"].toInteger();
    record.Resends = line["resends"].toInteger();
    record.Misses = line["misses"].toInteger();
    record.Rewinds = line["rewinds"].toInteger();
    record.Refusals = line["refusals"].toInteger();
    record.LateReplies = line["late_replies"].toInteger();
    record.Seconds = line["seconds"].toDouble();
    return record;
}

bool AppendRecord(const std::string& Path, const TRunRecord& Record) {
    std::string error;
    if (WriteLine(Path, RecordLine(Record), error))
        return true;
    // Once per process: a station that cannot keep its journal says so, and goes on
    // programming rather than repeating it for every module.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::fprintf(stderr, "%s: the run journal is not kept: %s\n", program_invocation_short_name,
                     error.c_str());
        std::fflush(stderr);
    }
    return false;
}

bool ReadJournal(const std::string& Path, std::vector<TRunRecord>& Records,
                 const std::function<void(const std::string&)>& Warn, std::string& Error) {
    const TFd fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        Error = SystemError("cannot open " + Path);
        return false;
    }
    // Shared: a writer's line is either all there or not yet there.
    LockFile(fd.Get(), LOCK_SH);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error = SystemError("cannot read " + Path);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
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
