#include "Registry.h"

#include "SysText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

std::string RegistryDir() {
    // The environment is set before any thread starts and never changed afterwards.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
    if (runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/d2xx";
    return "/tmp/d2xx-" + std::to_string(getuid());
}

bool RegistryTrusted(const std::string& Dir, std::string& Why) {
    struct stat st {};
    if (lstat(Dir.c_str(), &st) != 0) {
        Why = Dir + ": " + SysErrorText(errno);
        return false;
    }
    // A link could be pointed elsewhere by whoever owns its parent; accept only the directory.
    if (!S_ISDIR(st.st_mode)) {
        Why = Dir + ": not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        Why = Dir + ": owned by another user";
        return false;
    }
    // Anyone who can write here could offer a device of their own under our adapter's name.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Why = Dir + ": writable by others";
        return false;
    }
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

std::vector<TVirtualDevice> ListVirtualDevices(const std::string& Dir) {
    std::vector<TVirtualDevice> devices;
    std::string why;
    if (!RegistryTrusted(Dir, why))
        return devices;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Dir, error)) {
        // Only links to character devices: the twin's own lock files and anything else
        // that lands here are not devices.
        std::error_code ignored;
        if (entry.is_symlink(ignored) &&
            std::filesystem::is_character_file(entry.path(), ignored)) {
            TVirtualDevice device = ParseEntryName(entry.path().filename().string());
            device.Path = entry.path().string();
            devices.push_back(std::move(device));
        }
    }
    std::sort(devices.begin(), devices.end(), [](const TVirtualDevice& a, const TVirtualDevice& b) {
        return a.Description != b.Description ? a.Description < b.Description
                                              : a.SerialNumber < b.SerialNumber;
    });
    return devices;
}
