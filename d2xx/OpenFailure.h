#pragma once
// Why an open failed, and the fence that keeps real adapters out: the same on both
// systems (each system's D2xx.h includes it; what each system's driver can tell apart
// differs, as the comments say).
#include <string>

// Why the calling thread's last FT_OpenEx or OpenBySerialNumber (on Linux also FT_Open
// and OpenWithFinder) failed, for people: empty after a successful open.
std::string LastOpenErrorText();

// The same failure in parts, for a front end that explains it to its user.
enum class TOpenFault {
    None,     // the last open succeeded (or none was tried)
    NotFound, // no device with that description (or serial number)
    // the device exists, this user may not open it; FTDI's driver on Windows never says
    // so, the value is kept for the front end's sake
    AccessDenied,
    Busy, // the device is open in another program
    // any other reason (a bad argument, a line that refused its settings; on Windows the
    // driver's absence)
    Other
};
struct TOpenError {
    TOpenFault Fault = TOpenFault::None;
    // What was asked for: by FT_OpenEx one of the two, the other empty; by
    // OpenBySerialNumber both; on Linux, by FT_Open the entry's (either may be empty) and
    // after FT_CreateDeviceInfoList alone, neither.
    std::string Description;
    std::string SerialNumber;
    std::string Path;     // the device that would not open; empty for NotFound
    std::string Searched; // for NotFound: where devices were looked for, for people
};
// The calling thread's last open, as LastOpenErrorText gives it (and, on Linux, see
// D2xx.h, after FT_CreateDeviceInfoList).
TOpenError LastOpenErrorDetails();

// The fence. Whether FT_OpenEx and TDeviceFinder::List may give real adapters.
// Process-wide, true at start; with false only the test devices are found (on Linux the
// registry's virtual devices, on Windows devices with USB ids 0). Any thread may call
// it; opens that have begun keep what they saw.
void SetRealAdaptersAllowed(bool Allowed);
bool RealAdaptersAllowed();

// Whether a real adapter with this description is plugged in, whatever
// SetRealAdaptersAllowed says. Nothing is opened.
bool RealAdapterPresent(const std::string& Description);
