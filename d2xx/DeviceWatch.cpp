// The Linux watch: the udev monitor reports USB serial terminals (subsystem tty) as
// udev has finished with them, inotify the registry's links as programs add and remove
// them. Without either (no udev daemon, or no registry folder yet) the watch looks again
// once a second, so that no device is missed for good.
#include "DeviceWatch.h"

#include "Registry.h"

#include <chrono>
#include <cstdlib>
#include <libudev.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr auto RetryPeriod = std::chrono::seconds(1);

// udevd's control socket: while it exists, udevd runs and the monitor will report.
const char* UdevControl() {
#ifdef DOZ_D2XX_SEAMS
    // Test builds only: a udev test bed stands for the daemon where this names a file of
    // its own, so that the tests take the monitor's path where no udevd runs.
    if (const char* testBed = std::getenv("DOZ_TEST_UDEV_CONTROL")) // NOLINT(concurrency-mt-unsafe)
        return testBed;
#endif
    return "/run/udev/control";
}

constexpr uint32_t RegistryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

struct TDeviceWatch::TState {
    udev* Udev = nullptr;
    udev_monitor* Monitor = nullptr;
    int Inotify = -1;
    int RegistryWatch = -1; // -1 while the registry folder is not watched
    std::string Registry = RegistryDir();
    bool First = true;
    std::chrono::steady_clock::time_point Tried; // the last look without a full watch

    ~TState() {
        if (Monitor != nullptr)
            udev_monitor_unref(Monitor);
        if (Udev != nullptr)
            udev_unref(Udev);
        if (Inotify >= 0)
            close(Inotify);
    }

    void WatchRegistry() {
        if (Inotify >= 0 && RegistryWatch < 0)
            RegistryWatch = inotify_add_watch(Inotify, Registry.c_str(),
                                              RegistryEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    }

    // Takes what udev has reported; true if anything.
    bool TakeUdev() const {
        bool any = false;
        while (Monitor != nullptr) {
            udev_device* device = udev_monitor_receive_device(Monitor); // non-blocking
            if (device == nullptr)
                break;
            udev_device_unref(device);
            any = true;
        }
        return any;
    }

    // Takes what inotify has reported; true if anything. Notices the folder's removal.
    bool TakeInotify() {
        if (Inotify < 0)
            return false;
        bool any = false;
        alignas(inotify_event) char buf[4096];
        ssize_t n = 0;
        while ((n = read(Inotify, buf, sizeof buf)) > 0) {
            any = true;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                if ((event->mask & IN_IGNORED) != 0 && event->wd == RegistryWatch)
                    RegistryWatch = -1; // the folder went; watched again once it is back
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return any;
    }
};

TDeviceWatch::TDeviceWatch() : State_(std::make_unique<TState>()) {
    TState& s = *State_;
    // Without a udev daemon (a container, a minimal system) the monitor would open and
    // never report; the look once a second stands in. udevd's control socket says it runs.
    if (access(UdevControl(), F_OK) == 0)
        s.Udev = udev_new();
    if (s.Udev != nullptr)
        s.Monitor = udev_monitor_new_from_netlink(s.Udev, "udev");
    if (s.Monitor != nullptr &&
        (udev_monitor_filter_add_match_subsystem_devtype(s.Monitor, "tty", nullptr) < 0 ||
         udev_monitor_enable_receiving(s.Monitor) < 0)) {
        udev_monitor_unref(s.Monitor);
        s.Monitor = nullptr;
    }
    s.Inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s.WatchRegistry();
    s.Tried = std::chrono::steady_clock::now();
}

TDeviceWatch::~TDeviceWatch() = default;

bool TDeviceWatch::Changed() {
    TState& s = *State_;
    bool changed = s.First;
    s.First = false;
    changed = s.TakeUdev() || changed;
    changed = s.TakeInotify() || changed;
    const auto now = std::chrono::steady_clock::now();
    if ((s.Monitor == nullptr || s.RegistryWatch < 0) && now - s.Tried >= RetryPeriod) {
        s.Tried = now;
        s.WatchRegistry();
        changed = true;
    }
    return changed;
}
