#pragma once
// What a front end tells its user on standard error about reaching the adapter: that
// a build with the stand-in image leaves real adapters alone, and why the adapter did
// not open. The window itself stays silent about both; these lines are for the
// person who started the program. Main thread only, like the adapter's Open.
#include <string>

// The USB description by which the programmer finds its adapter.
inline constexpr const char* AdapterDescription = "Orvane USB adapter";

// Once at start, before the first Open: a build that carries the stand-in image
// opens virtual devices only, and says so on standard error (one line, once per
// process) when a real adapter is plugged in. A build with another image changes
// nothing.
void ApplyImageFence();

enum class TOpenFailureKind {
    None,             // the last open succeeded, or its reason is not known
    NoDevice,         // no adapter found
    PermissionDenied, // found, but this user may not open it
    Busy,             // found, but in use by another program
    Other
};

struct TOpenFailure {
    TOpenFailureKind Kind = TOpenFailureKind::None;
    std::string Text; // the line ExplainOpenFailure writes (without the program's name)
};

// Why the last open on this thread failed, as kind and the line for people.
// SerialNumber: the one the adapter was opened by, if any, for a failure that names
// none (no adapter in the device list carried it).
TOpenFailure LastOpenFailure(const std::string& SerialNumber = std::string());

// After Open returned false: writes LastOpenFailure's line to standard error, each
// distinct line at most once per process, so repeated attempts do not flood it.
void ExplainOpenFailure(const std::string& SerialNumber = std::string());

// Whether the D2XX driver itself is missing (on Windows: FTDI's driver, FTD2XX.DLL,
// is not installed, or lacks a function the program calls). When it is, writes why
// and what to install to standard error, once per process, and returns true.
bool ExplainMissingDriver();

// The adapter as a journal names it.
struct TAdapterIdentity {
    std::string SerialNumber; // empty when it has none or none was found
    std::string Device;       // its device path; empty when none was found
};

// After a run on this thread, the adapter it used: after an open that failed, the device
// that would not open; otherwise the first "Orvane USB adapter" (with SerialNumber, when
// not empty) in the order the open tries them. With several adapters of one description
// and no serial number asked for, that is the one the open took unless it was busy.
TAdapterIdentity IdentifyAdapter(const std::string& SerialNumber);
