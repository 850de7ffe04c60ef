// On Windows the program reaches devices through FTDI's driver alone, whose device list
// says nothing when it changes: the watch asks for a new listing once a second.
#include "DeviceWatch.h"

#include <chrono>

namespace {

constexpr auto ListPeriod = std::chrono::seconds(1);

} // namespace

struct TDeviceWatch::TState {
    std::chrono::steady_clock::time_point Listed;
    bool First = true;
};

TDeviceWatch::TDeviceWatch() : State_(std::make_unique<TState>()) {}

TDeviceWatch::~TDeviceWatch() = default;

bool TDeviceWatch::Changed() {
    const auto now = std::chrono::steady_clock::now();
    if (!State_->First && now - State_->Listed < ListPeriod)
        return false;
    State_->First = false;
    State_->Listed = now;
    return true;
}
