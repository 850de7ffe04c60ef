#pragma once
// The devices of FTDI's driver, as FT_CreateDeviceInfoList and FT_GetDeviceInfoDetail
// give them.
#include <string>
#include <vector>

struct TDeviceInfo {
    std::string Description;  // the USB product string
    std::string SerialNumber; // the USB serial number; empty when the device has none
    std::string Path;         // where it is, for people: its USB location, or "test device N"
    int Index = 0;            // in the driver's list, for FT_Open
    bool Test = false;        // a test device (ID 0), not a USB device
};

class TDeviceFinder {
public:
    // The driver's devices at the time of the call.
    static TDeviceFinder System() { return {}; }

    // Every device found, in the driver's order; real adapters are left out while
    // SetRealAdaptersAllowed(false) holds.
    std::vector<TDeviceInfo> List() const;
    // The devices whose description equals Description exactly, in that order.
    std::vector<TDeviceInfo> Find(const std::string& Description) const;
    // The devices whose serial number equals SerialNumber exactly (never an empty one).
    std::vector<TDeviceInfo> FindBySerial(const std::string& SerialNumber) const;
    // Every device, real adapters too, whatever SetRealAdaptersAllowed says.
    std::vector<TDeviceInfo> ListAll() const;
    // Where List looks, for people.
    std::string Searched() const;
};
