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
#include "../OpenFailure.h"
#include "uFTDI_DLL.h"

#include <string>

// Why the D2XX functions cannot be used at all, for people; empty when they can.
std::string DriverMissingText();

// Opens the device whose serial number and description are both these: a serial number
// alone may also be carried by a device of another kind, which must never be opened. It
// takes the driver's list, opens the matching entries by index (FT_Open) until one opens,
// and asks each device opened who it is (FT_GetDeviceInfo): one that is not the device
// listed (the driver's list changed in between) is closed again. Its failure is kept as
// FT_OpenEx's is (LastOpenErrorDetails), the fence holds as for FT_OpenEx.
FT_STATUS OpenBySerialNumber(const char* SerialNumber, const char* Description, FT_HANDLE* Handle);
