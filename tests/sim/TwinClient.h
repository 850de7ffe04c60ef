#pragma once
// The PC's side of the line in its plainest form, for tests and benchmarks of the
// device twin: opens the registered terminal, writes frames and reads what comes back.
// The frames it writes are built by tests/support/Wire.h, not by the twin's own code.
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "AdapterFrame.h"
#include "DeviceTwin.h"
#include "PseudoTerminal.h"
#include "Wire.h"
#include "uMessages.h"

namespace twintest {

using Clock = std::chrono::steady_clock;

struct Item {
    bool Malformed = false;
    sim::FrameFault Fault = sim::FrameFault::None;
    sim::Frame Frame;
    Clock::time_point At;
};

class TwinClient {
public:
    explicit TwinClient(const std::string& path)
        : Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (Fd >= 0)
            sim::MakeRaw(Fd);
    }
    ~TwinClient() {
        if (Fd >= 0)
            close(Fd);
    }
    TwinClient(const TwinClient&) = delete;
    TwinClient& operator=(const TwinClient&) = delete;

    bool Ok() const { return Fd >= 0; }

    // False with errno set when the line refuses the bytes.
    bool Write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(Fd, bytes.data() + done, bytes.size() - done);
            if (n < 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next frame or malformed run; nothing on time-out or hang-up (HungUp tells).
    std::optional<Item> Next(int timeoutMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Ready.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left < 0)
                return std::nullopt;
            pollfd p{Fd, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r == 0)
                return std::nullopt;
            uint8_t buf[512];
            const ssize_t n = r > 0 ? read(Fd, buf, sizeof buf) : -1;
            if (n <= 0) {
                HungUp = true;
                return std::nullopt;
            }
            const auto at = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                switch (Assembler.Feed(buf[i])) {
                case sim::FrameAssembler::Outcome::Pending:
                    break;
                case sim::FrameAssembler::Outcome::Frame:
                    Ready.push_back(Item{false, sim::FrameFault::None, Assembler.Last(), at});
                    break;
                case sim::FrameAssembler::Outcome::Malformed:
                    Ready.push_back(Item{true, Assembler.LastFault(), {}, at});
                    break;
                }
            }
        }
        Item item = std::move(Ready.front());
        Ready.pop_front();
        return item;
    }

    int Fd;
    bool HungUp = false;

private:
    sim::FrameAssembler Assembler;
    std::deque<Item> Ready;
};

// A programming request as the programmer sends it: address low byte first, then data.
inline std::vector<uint8_t> ProgramFrame(uint16_t address, std::vector<uint8_t> data) {
    data.insert(data.begin(), {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)});
    return WireFrame(sim::FrameNetOut,
                     MessageBytes(MakeMsg(sim::PcNode, sim::ModuleNode, sim::CmdProgram,
                                          std::move(data), true)));
}

inline std::vector<uint8_t> ModeQueryFrame() {
    return WireFrame(sim::FrameNetOut,
                     MessageBytes(MakeMsg(sim::PcNode, sim::ModuleNode, sim::CmdMode,
                                          {0x01, 0xC0, 0xFF}, true)));
}

inline std::optional<TLanMsg> MessageOf(const Item& item) {
    if (item.Malformed || item.Frame.Type != sim::FrameNetIn)
        return std::nullopt;
    std::array<uint8_t, LanMaxBytes> buf{};
    std::copy(item.Frame.Payload.begin(), item.Frame.Payload.end(), buf.begin());
    TLanMsg m;
    if (!m.Decode(buf, static_cast<uint8_t>(item.Frame.Payload.size())))
        return std::nullopt;
    return m;
}

} // namespace twintest
