#pragma once
// Tells when devices may have come or gone, so that a program that serves every adapter
// plugged in (doz-flash --watch) lists them again only then. Linux: the udev monitor
// for USB serial terminals and inotify on the virtual-device registry; Windows: FTDI's
// driver has no notification of its own, so the answer is yes once a second.
#include <memory>

class TDeviceWatch {
public:
    // Starts watching: a device plugged in from now on makes Changed true.
    TDeviceWatch();
    ~TDeviceWatch();
    TDeviceWatch(const TDeviceWatch&) = delete;
    TDeviceWatch& operator=(const TDeviceWatch&) = delete;

    // True at the first call and whenever devices may have been plugged in or pulled
    // out since the last call that returned true: list them again. Never blocks. One
    // thread at a time.
    bool Changed();

private:
    struct TState;
    std::unique_ptr<TState> State_;
};
