#include "DeviceFinder.h"

#include "D2xx.h"
#include "Registry.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// The kernel's names for USB serial terminals: usb-serial drivers (FTDI among them)
// and CDC ACM.
constexpr std::string_view UsbSerialPrefixes[] = {"ttyACM", "ttyUSB"};

// Real adapters are found unless a front end fences them off; relaxed: the flag
// guards no other data, and an open that has begun may use either value.
std::atomic<bool> RealAdaptersAllowedFlag{true};

#ifdef DOZ_D2XX_SEAMS
// The roots that System() uses; any thread that opens or lists, and tests.
std::mutex RootsLock;
std::string SystemSysRoot = "/sys"; // guarded by RootsLock
std::string SystemDevRoot = "/dev"; // guarded by RootsLock
#endif

// The port device sits at most a few levels below its USB device (port, interface, device).
constexpr int MaxLevelsToUsbDevice = 4;

bool IsUsbSerialName(const std::string& name) {
    for (std::string_view prefix : UsbSerialPrefixes)
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return true;
    return false;
}

// ttyACM0 < ttyUSB0 < ttyUSB2 < ttyUSB10.
bool NameLess(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& s) {
        const size_t digits = s.find_first_of("0123456789");
        return std::make_pair(s.substr(0, digits), std::stoul(s.substr(digits)));
    };
    return split(a) < split(b);
}

// The path with every link resolved; empty when it leads nowhere.
std::string RealPath(const std::string& path) {
    std::error_code error;
    return std::filesystem::canonical(path, error).string();
}

bool IsRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The first line of a sysfs attribute, without its line end.
std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

TDeviceFinder::TDeviceFinder(std::string SysRoot, std::string DevRoot, std::string RegistryDir)
    : SysRoot_(std::move(SysRoot)), DevRoot_(std::move(DevRoot)),
      RegistryDir_(std::move(RegistryDir)) {}

void SetRealAdaptersAllowed(bool Allowed) {
    RealAdaptersAllowedFlag.store(Allowed, std::memory_order_relaxed);
}

bool RealAdaptersAllowed() {
    return RealAdaptersAllowedFlag.load(std::memory_order_relaxed);
}

#ifdef DOZ_D2XX_SEAMS
void SetSystemRoots(const std::string& SysRoot, const std::string& DevRoot) {
    std::lock_guard<std::mutex> lock(RootsLock);
    SystemSysRoot = SysRoot;
    SystemDevRoot = DevRoot;
}
#endif

bool RealAdapterPresent(const std::string& Description) {
    const std::vector<TDeviceInfo> real = TDeviceFinder::System().ListUsbSerial();
    return std::any_of(real.begin(), real.end(),
                       [&](const TDeviceInfo& d) { return d.Description == Description; });
}

TDeviceFinder TDeviceFinder::System() {
#ifdef DOZ_D2XX_SEAMS
    std::lock_guard<std::mutex> lock(RootsLock);
    return TDeviceFinder(SystemSysRoot, SystemDevRoot, RegistryDir());
#else
    return TDeviceFinder("/sys", "/dev", RegistryDir());
#endif
}

std::vector<TDeviceInfo> TDeviceFinder::ListUsbSerial() const {
    std::vector<std::string> names;
    std::error_code error; // a missing class/tty simply lists nothing
    for (const auto& entry : std::filesystem::directory_iterator(SysRoot_ + "/class/tty", error)) {
        std::string name = entry.path().filename().string();
        if (IsUsbSerialName(name))
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), NameLess);

    const std::string sysRoot = RealPath(SysRoot_);
    std::vector<TDeviceInfo> devices;
    for (const std::string& name : names) {
        // The tty's device is the port (usb-serial) or the interface (CDC ACM); the
        // product string belongs to the USB device above it.
        const std::string port = RealPath(SysRoot_ + "/class/tty/" + name + "/device");
        if (port.empty())
            continue;
        std::string dir = port;
        for (int level = 0; level <= MaxLevelsToUsbDevice; ++level) {
            // idVendor marks the USB device itself; its product string may be absent.
            if (IsRegularFile(dir + "/idVendor")) {
                devices.push_back({ReadAttribute(dir + "/product"), ReadAttribute(dir + "/serial"),
                                   DevRoot_ + "/" + name, port});
                break;
            }
            const size_t slash = dir.rfind('/');
            if (slash == std::string::npos || slash <= sysRoot.size())
                break;
            dir.resize(slash);
        }
    }
    return devices;
}

std::vector<TDeviceInfo> TDeviceFinder::List() const {
    std::vector<TDeviceInfo> devices;
    if (RealAdaptersAllowed())
        devices = ListUsbSerial();
    for (const TVirtualDevice& v : ListVirtualDevices(RegistryDir_))
        devices.push_back({v.Description, v.SerialNumber, v.Path, std::string()});
    return devices;
}

std::vector<TDeviceInfo> TDeviceFinder::Find(const std::string& Description) const {
    std::vector<TDeviceInfo> found = List();
    std::erase_if(found, [&](const TDeviceInfo& d) { return d.Description != Description; });
    return found;
}

std::vector<TDeviceInfo> TDeviceFinder::FindBySerial(const std::string& SerialNumber) const {
    std::vector<TDeviceInfo> found = List();
    std::erase_if(found, [&](const TDeviceInfo& d) {
        return SerialNumber.empty() || d.SerialNumber != SerialNumber;
    });
    return found;
}

std::string TDeviceFinder::Searched() const {
    std::string why;
    ListVirtualDevices(RegistryDir_, &why);
    std::string registry = "the virtual-device registry " + RegistryDir_;
    if (!why.empty()) {
        // The reason without the directory's name, which the text has just given.
        const std::string prefix = RegistryDir_ + ": ";
        const std::string reason =
            why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
        registry +=
            reason == "does not exist" ? " (which does not exist)" : " (ignored: " + reason + ")";
    }
    if (!RealAdaptersAllowed())
        return registry + "; real USB serial devices are left alone";
    std::string usb = "USB serial devices (";
    for (std::string_view prefix : UsbSerialPrefixes)
        usb += (usb.back() == '(' ? "" : ", ") + DevRoot_ + "/" + std::string(prefix) + "*";
    return usb + ") and " + registry;
}
