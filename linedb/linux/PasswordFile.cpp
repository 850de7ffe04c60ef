/*
 * Reads the password from a file only after its type, owner and mode have passed. Each failure
 * after the open clears ok and sets Error, and control still runs down to the one close.
 */
#include "PasswordFile.h"
#include "SysText.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool ReadPasswordFile(const std::string& Path, std::string& Password, std::string& Error) {
    // Checked on the open file, so that what is checked is what is read.
    const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Error = "cannot read the password file " + Path + ": " + SysErrorText(errno);
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    if (!ok)
        Error = "cannot read the password file " + Path + ": " + SysErrorText(errno);
    else if (!S_ISREG(info.st_mode)) {
        ok = false;
        Error = "the password file " + Path + " is not a plain file";
    } else if (info.st_uid != geteuid()) {
        ok = false;
        Error =
            "the password file " + Path + " belongs to another user; it must be this user's own";
    } else if ((info.st_mode & 077) != 0) {
        // The mask covers the group's and others' bits: 0640 leaves 040 and is refused, while 0600
        // and 0400 pass.
        ok = false;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        Error = "the password file " + Path + " may be read or written by others (mode " + mode +
                "); make it its owner's alone: chmod 600 " + Path;
    }
    std::string text;
    char buf[4096];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal may interrupt the read before any byte arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            Error = "cannot read the password file " + Path + ": " + SysErrorText(errno);
        }
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // PasswordFromFirstLine runs only when ok still holds, so it cannot replace an earlier Error.
    return ok && PasswordFromFirstLine(Path, text, Password, Error);
}
