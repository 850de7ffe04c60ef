#pragma once
// Small real fixtures: a pseudo-terminal whose master side the test plays as the
// adapter, and a private registry in a fresh XDG_RUNTIME_DIR, so that the registry is
// the test's own.
#include "Registry.h"
#include "RuntimeDir.h"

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
#include <termios.h>
#include <unistd.h>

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

    // The line raw, as a USB serial adapter's is: no echo, no line editing, no
    // translation of carriage returns.
    void MakeRaw() const {
        termios line{};
        tcgetattr(Slave, &line);
        cfmakeraw(&line);
        tcsetattr(Slave, TCSANOW, &line);
    }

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

// A private registry: XDG_RUNTIME_DIR points at a fresh directory for this process.
class TPrivateRegistry {
public:
    TPrivateRegistry() {
        Dir = RegistryDir();
        std::string error;
        if (!MakeRegistryDir(Dir, error))
            throw std::runtime_error(error);
    }

    // Offers a device under description, as the device twin does.
    void Offer(const std::string& description, const std::string& target) const {
        if (symlink(target.c_str(), (Dir + "/" + description).c_str()) != 0)
            throw std::runtime_error("symlink failed");
    }

    TPrivateRegistry(const TPrivateRegistry&) = delete;
    TPrivateRegistry& operator=(const TPrivateRegistry&) = delete;

    TScopedRuntimeDir Runtime;
    std::string Dir;
};
