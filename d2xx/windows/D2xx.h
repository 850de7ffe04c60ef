#pragma once
// What this D2XX library offers beyond the functions of uFTDI_DLL.h, on Windows: the
// reason of the last failed open, whether FTDI's driver is there at all, and a fence
// that keeps real adapters out.
//
// The functions of uFTDI_DLL.h call FTDI's driver, FTD2XX.DLL, loaded at the first
// call (DriverDll.h). Without it, or when it lacks a function, FT_OpenEx gives
// FT_DEVICE_NOT_FOUND, FT_CreateDeviceInfoList FT_DEVICE_NOT_FOUND with no devices,
// and every other function FT_INVALID_HANDLE; DriverMissingText says what to install.
//
// Devices whose USB vendor and product id (FT_GetDeviceInfoDetail's ID) are 0 are
// test devices, not USB devices: the stand-in FTD2XX.DLL of the tests offers the
// device twin that way. While SetRealAdaptersAllowed(false) holds, FT_OpenEx opens
// test devices only (by their index, FT_Open) and TDeviceFinder lists only them.
#include "uFTDI_DLL.h"

#include <string>

// Why the D2XX functions cannot be used at all, for people; empty when they can.
std::string DriverMissingText();

// Why the calling thread's last FT_OpenEx (or OpenBySerialNumber) failed, for people:
// empty after a successful open.
std::string LastOpenErrorText();

// The same failure in parts, for a front end that explains it to its user.
enum class TOpenFault {
    None,         // the last open succeeded (or none was tried)
    NotFound,     // no device with that description (or serial number)
    AccessDenied, // not given by FTDI's driver; kept for the front end's sake
    Busy,         // the device is open in another program
    Other         // any other reason, the driver's absence among them
};
struct TOpenError {
    TOpenFault Fault = TOpenFault::None;
    std::string Description;  // the description asked for; empty when opened by serial number
    std::string SerialNumber; // the serial number asked for; empty when opened by description
    std::string Path;         // the device that would not open; empty for NotFound
    std::string Searched;     // for NotFound: where devices were looked for, for people
};
// The calling thread's last FT_OpenEx or OpenBySerialNumber.
TOpenError LastOpenErrorDetails();

// Opens the device whose serial number and description are both these: a serial number
// alone may also be carried by a device of another kind, which must never be opened. It
// takes the driver's list, opens the matching entries by index (FT_Open) until one opens,
// and asks each device opened who it is (FT_GetDeviceInfo): one that is not the device
// listed (the driver's list changed in between) is closed again. Its failure is kept as
// FT_OpenEx's is (LastOpenErrorDetails), the fence holds as for FT_OpenEx.
FT_STATUS OpenBySerialNumber(const char* SerialNumber, const char* Description, FT_HANDLE* Handle);

// Whether FT_OpenEx and TDeviceFinder::List may give real adapters. Process-wide,
// true at start; with false only test devices are found.
void SetRealAdaptersAllowed(bool Allowed);
bool RealAdaptersAllowed();

// Whether a real adapter with this description is plugged in, whatever
// SetRealAdaptersAllowed says. Nothing is opened.
bool RealAdapterPresent(const std::string& Description);
