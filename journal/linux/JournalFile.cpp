// The journal's file on Linux: one write under flock on a descriptor opened with
// O_APPEND, fsync, folders made with mode 0700, the XDG state directory.
#include "Journal.h"
#include "JournalSystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

std::string ParentOf(const std::string& Path) {
    const size_t slash = Path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : Path.substr(0, slash);
}

// A new file's or folder's name lives in its folder, which must reach the disk too, or a
// power cut could lose the whole journal.
void SyncDirectory(const std::string& Dir) {
    const TFd dir(open(Dir.empty() ? "." : Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        fsync(dir.Get());
}

// Makes Dir and whatever of its parents is missing, each with mode 0700 (a journal says
// what was programmed where and when, which is nobody else's business), and syncs each
// folder made in its parent.
bool MakeDirectories(const std::string& Dir, std::string& Error) {
    if (Dir.empty())
        return true;
    for (size_t end = Dir.find('/', 1);; end = Dir.find('/', end + 1)) {
        const std::string part = Dir.substr(0, end);
        if (mkdir(part.c_str(), 0700) == 0)
            SyncDirectory(ParentOf(part));
        else if (errno != EEXIST) {
            Error = SystemError("cannot make " + part);
            return false;
        }
        if (end == std::string::npos)
            return true;
    }
}

} // namespace

namespace journal_system {

bool LocalTime(std::time_t T, std::tm& Local) {
    return localtime_r(&T, &Local) != nullptr;
}

bool AppendLine(const std::string& Path, std::string Line, std::string& Error) {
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

bool ReadAll(const std::string& Path, std::string& Text, std::string& Error, bool& Missing) {
    const TFd fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    Missing = fd.Get() < 0 && errno == ENOENT;
    if (Missing)
        return true;
    if (fd.Get() < 0) {
        Error = SystemError("cannot open " + Path);
        return false;
    }
    LockFile(fd.Get(), LOCK_SH);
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
            return true;
        Text.append(buf, static_cast<size_t>(n));
    }
}

std::string ProgramName() {
    return program_invocation_short_name;
}

} // namespace journal_system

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
