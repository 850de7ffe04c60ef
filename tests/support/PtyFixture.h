#pragma once
// Small real fixtures for the D2XX tests: a pseudo-terminal whose master side the
// test plays as the adapter, and a private temporary directory that also serves as
// this process's XDG_RUNTIME_DIR, so that the registry is the test's own.
#include "Registry.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// Points this process's XDG_RUNTIME_DIR at Path, or unsets it for nullptr. Tests
// change the environment only while no thread of theirs runs.
inline void SetRuntimeDir(const char* Path) {
    if (Path != nullptr)
        setenv("XDG_RUNTIME_DIR", Path, 1); // NOLINT(concurrency-mt-unsafe)
    else
        unsetenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
}

class TPty {
public:
    TPty() {
        char name[128] = {};
        if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        SlavePath = name;
    }
    ~TPty() {
        CloseMaster();
        close(Slave);
    }
    TPty(const TPty&) = delete;
    TPty& operator=(const TPty&) = delete;

    // The adapter unplugged: the slave side hangs up.
    void CloseMaster() {
        if (Master >= 0)
            close(Master);
        Master = -1;
    }

    // Bytes from the adapter to the program.
    bool Send(std::string_view bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(Master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Bytes the program wrote, until count have come or timeoutMs passes.
    std::string Receive(size_t count, int timeoutMs) const {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string got;
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{Master, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[4096];
            const ssize_t n = read(Master, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    int Master = -1;
    int Slave = -1; // kept open so the test can read the line settings back
    std::string SlavePath;
};

class TTempDir {
public:
    TTempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "d2xx-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        Path = pattern;
    }
    ~TTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string Path;
};

// A private registry: XDG_RUNTIME_DIR points at a fresh directory for this process.
class TPrivateRegistry {
public:
    TPrivateRegistry() {
        SetRuntimeDir(Runtime.Path.c_str());
        Dir = RegistryDir();
        std::string error;
        if (!MakeRegistryDir(Dir, error))
            throw std::runtime_error(error);
    }
    ~TPrivateRegistry() { SetRuntimeDir(nullptr); }

    // Offers a device under description, as the device twin does.
    void Offer(const std::string& description, const std::string& target) const {
        if (symlink(target.c_str(), (Dir + "/" + description).c_str()) != 0)
            throw std::runtime_error("symlink failed");
    }

    TTempDir Runtime;
    std::string Dir;
};
