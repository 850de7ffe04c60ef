/*
 * Narrows the driver's device list in steps: List starts from ListAll and drops real adapters
 * while they are not allowed, and both searches start from List, so neither returns an adapter
 * that List leaves out.
 */
#include "DeviceFinder.h"

#include "D2xx.h"

std::vector<TDeviceInfo> TDeviceFinder::List() const {
    std::vector<TDeviceInfo> devices = ListAll();
    if (!RealAdaptersAllowed())
        std::erase_if(devices, [](const TDeviceInfo& device) { return !device.Test; });
    return devices;
}

std::vector<TDeviceInfo> TDeviceFinder::Find(const std::string& Description) const {
    std::vector<TDeviceInfo> devices = List();
    std::erase_if(devices,
                  [&](const TDeviceInfo& device) { return device.Description != Description; });
    return devices;
}

std::vector<TDeviceInfo> TDeviceFinder::FindBySerial(const std::string& SerialNumber) const {
    std::vector<TDeviceInfo> devices = List();
    std::erase_if(devices, [&](const TDeviceInfo& device) {
        // A device without a serial number carries an empty one, so an empty search text would
        // match each of those; it removes everything instead.
        return SerialNumber.empty() || device.SerialNumber != SerialNumber;
    });
    return devices;
}

std::string TDeviceFinder::Searched() const {
    return RealAdaptersAllowed()
               ? "the devices of FTDI's D2XX driver (FTD2XX.DLL)"
               : "the test devices of the D2XX driver (FTD2XX.DLL); real adapters are left alone";
}
