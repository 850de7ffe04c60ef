#pragma once
// Finds the devices that FT_OpenEx may open, by their USB description: first the
// USB serial adapters the kernel exposes as terminals, then the virtual devices
// of the registry (Registry.h).
#include <string>
#include <vector>

struct TDeviceInfo {
    std::string Description;  // USB product string, or the registry entry's name
    std::string SerialNumber; // USB serial number string; empty when the device has none
    std::string Path;         // the terminal device to open
    // The USB serial port's sysfs directory, where the driver's latency_timer and
    // event_char attributes live; empty for virtual devices.
    std::string SysfsPortDir;
};

class TDeviceFinder {
public:
    // SysRoot and DevRoot stand for /sys and /dev, so that tests can give a tree of
    // their own; RegistryDir is the virtual-device registry to search.
    TDeviceFinder(std::string SysRoot, std::string DevRoot, std::string RegistryDir);
    // /sys, /dev (in test builds, what SetSystemRoots in D2xx.h gave) and the registry
    // of RegistryDir() at the time of the call.
    static TDeviceFinder System();

    // Every device found, in search order: USB serial adapters ordered by name
    // (ttyACM before ttyUSB, numbers in numeric order), then registry entries. The USB
    // serial adapters are left out while SetRealAdaptersAllowed(false) holds.
    std::vector<TDeviceInfo> List() const;
    // The devices whose description equals Description exactly, in search order.
    std::vector<TDeviceInfo> Find(const std::string& Description) const;
    // The devices whose serial number equals SerialNumber exactly (never an empty one).
    std::vector<TDeviceInfo> FindBySerial(const std::string& SerialNumber) const;
    // The USB serial adapters alone, whatever SetRealAdaptersAllowed says.
    std::vector<TDeviceInfo> ListUsbSerial() const;
    // Where List looks, for people, e.g. "USB serial devices (/dev/ttyUSB*, /dev/ttyACM*)
    // and the virtual-device registry /run/user/1000/d2xx", with the reason when the
    // registry is ignored.
    std::string Searched() const;

private:
    std::string SysRoot_;
    std::string DevRoot_;
    std::string RegistryDir_;
};
