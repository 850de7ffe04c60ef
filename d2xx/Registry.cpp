#include "Registry.h"

#include "SysText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens Dir and checks it through that one descriptor; -1 with the reason in Why.
int OpenTrusted(const std::string& Dir, std::string& Why) {
    // O_NOFOLLOW: a link could be pointed elsewhere by whoever owns its parent; accept
    // only the directory itself.
    const int fd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        Why = Dir + (err == ENOTDIR || err == ELOOP ? std::string(": not a directory")
                     : err == ENOENT                ? std::string(": does not exist")
                                                    : ": " + SysErrorText(err));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0)
        Why = Dir + ": " + SysErrorText(errno);
    // The effective user is the one whose rights every open here uses.
    else if (st.st_uid != geteuid())
        Why = Dir + ": belongs to another user";
    // Anyone who can write here could offer a device of their own under our adapter's name.
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        Why = Dir + ": writable by other users";
    else
        return fd;
    close(fd);
    return -1;
}

} // namespace

std::string RegistryDir() {
    // The environment is set before any thread starts and never changed afterwards.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
    if (runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/d2xx";
    return "/tmp/d2xx-" + std::to_string(geteuid());
}

bool RegistryTrusted(const std::string& Dir, std::string& Why) {
    const int fd = OpenTrusted(Dir, Why);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool MakeRegistryDir(const std::string& Dir, std::string& Error) {
    if (mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Error = Dir + ": " + SysErrorText(errno);
        return false;
    }
    return RegistryTrusted(Dir, Error);
}

TVirtualDevice ParseEntryName(const std::string& Name) {
    const size_t hash = Name.rfind('#');
    if (hash == std::string::npos)
        return {Name, std::string(), std::string()};
    return {Name.substr(0, hash), Name.substr(hash + 1), std::string()};
}

std::vector<TVirtualDevice> ListVirtualDevices(const std::string& Dir, std::string* Why) {
    std::vector<TVirtualDevice> devices;
    std::string why;
    const int fd = OpenTrusted(Dir, why);
    if (fd < 0) {
        if (Why != nullptr)
            *Why = why;
        return devices;
    }
    // The stream takes the descriptor over; entries are examined relative to it.
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        if (Why != nullptr)
            *Why = Dir + ": " + SysErrorText(errno);
        close(fd);
        return devices;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        // Only links to character devices: the twin's own lock files and anything else
        // that lands here are not devices.
        struct stat link {
        }, target{};
        if (fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
            continue;
        if (fstatat(fd, name.c_str(), &target, 0) != 0 || !S_ISCHR(target.st_mode))
            continue;
        TVirtualDevice device = ParseEntryName(name);
        device.Path = Dir + "/" + name;
        devices.push_back(std::move(device));
    }
    closedir(stream);
    std::sort(devices.begin(), devices.end(), [](const TVirtualDevice& a, const TVirtualDevice& b) {
        return a.Description != b.Description ? a.Description < b.Description
                                              : a.SerialNumber < b.SerialNumber;
    });
    if (Why != nullptr)
        Why->clear();
    return devices;
}
