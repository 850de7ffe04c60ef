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
    // The system's roots and the registry of RegistryDir() at the time of the call.
    static TDeviceFinder System();

    // Every device found, in search order: USB serial adapters ordered by name
    // (ttyACM before ttyUSB, numbers in numeric order), then registry entries.
    std::vector<TDeviceInfo> List() const;
    // The devices whose description equals Description exactly, in search order.
    std::vector<TDeviceInfo> Find(const std::string& Description) const;
    // The devices whose serial number equals SerialNumber exactly (never an empty one).
    std::vector<TDeviceInfo> FindBySerial(const std::string& SerialNumber) const;

private:
    std::vector<TDeviceInfo> ListUsbSerial() const;

    std::string SysRoot_;
    std::string DevRoot_;
    std::string RegistryDir_;
};
