/*
 * Claims a device name with a file lock and publishes it as a symbolic link in the registry
 * directory. Claim must succeed before Link, which may then alternate with Unlink while the lock
 * stays held; Release, also run by the destructor, undoes both. LockFd_ and Target_ record which
 * of the two steps are in force.
 */
#include "Registration.h"

#include "Registry.h"
#include "SysText.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string Why(const std::string& what) {
    return what + ": " + SysErrorText(errno);
}

} // namespace

std::string EnsureRegistryDirectory(const std::string& dir) {
    std::string error;
    if (!MakeRegistryDir(dir, error))
        return "the registry directory " + error;
    return {};
}

std::string EntryName(const std::string& description, const std::string& serialNumber) {
    if (serialNumber.empty() && description.find('#') == std::string::npos)
        return description;
    // A description "A#B" without a serial number becomes "A#B#", so cutting at the last "#" gives
    // "A#B" back.
    return description + "#" + serialNumber;
}

std::string LockPathFor(const std::string& dir, const std::string& description) {
    // Hidden, so that it never looks like a device of its own.
    return dir + "/." + description + ".lock";
}

bool IsRegistered(const std::string& dir, const std::string& description) {
    const int fd = open(LockPathFor(dir, description).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A shared lock that would block means that somebody holds the exclusive one. If it is granted
    // instead, the close below gives it back.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    struct stat st {};
    // lstat looks at the link itself, so its target need not exist. A name that is claimed but not
    // linked gives false.
    return held && lstat((dir + "/" + description).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Registration::~Registration() {
    Release();
}

std::string Registration::Claim(const std::string& dir, const std::string& description) {
    // The description becomes a single path component; a slash or a dot name would lead out of the
    // entry's place in dir.
    if (description.empty() || description == "." || description == ".." ||
        description.find('/') != std::string::npos)
        return "the description \"" + description + "\" cannot name a registry entry";
    if (LockFd_ >= 0)
        return "already registered as \"" + Description_ + "\"";
    if (std::string error = EnsureRegistryDirectory(dir); !error.empty())
        return error;
    const std::string lockPath = LockPathFor(dir, description);
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Why("cannot open the lock file " + lockPath);
    // The kernel drops the lock when the holder dies, so a lock file left on disk does not block a
    // new claim.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        std::string error = busy ? "another device twin is running as \"" + description + "\" (" +
                                       dir + "/" + description + ")"
                                 : Why("cannot lock " + lockPath);
        close(fd);
        return error;
    }
    LockFd_ = fd;
    Dir_ = dir;
    Description_ = description;
    return {};
}

std::string Registration::Link(const std::string& target) {
    if (LockFd_ < 0)
        return "not registered";
    // A new link under a temporary name renamed over the old one: the entry is never
    // missing or half made for a D2XX layer that lists the directory meanwhile.
    const std::string temp = Dir_ + "/." + Description_ + "." + std::to_string(getpid()) + ".new";
    // A leftover with the same process number would make symlink fail, as it never overwrites.
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0)
        return Why("cannot create a link in " + Dir_);
    if (rename(temp.c_str(), LinkPath().c_str()) != 0) {
        std::string error = Why("cannot register " + LinkPath());
        unlink(temp.c_str());
        return error;
    }
    // Set only after the rename: if a relink fails, the old target stays recorded and Unlink still
    // recognizes the old link.
    Target_ = target;
    return {};
}

void Registration::Unlink() {
    if (Target_.empty())
        return;
    // Only our own link: never take away one that somebody else has put there since.
    std::string current(4096, '\0');
    const ssize_t n = readlink(LinkPath().c_str(), current.data(), current.size());
    if (n >= 0) {
        // readlink adds no terminator, so the text is cut to the length it returned before
        // comparing.
        current.resize(static_cast<size_t>(n));
        if (current == Target_)
            unlink(LinkPath().c_str());
    }
    Target_.clear();
}

void Registration::Release() {
    // The link goes while the lock is still held, so no other twin can claim the name and link it
    // in between.
    Unlink();
    if (LockFd_ >= 0) {
        close(LockFd_);
        LockFd_ = -1;
    }
}

} // namespace sim
