/*
 * Turns the outcome of the last attempt to open the adapter into text a person can act on, and
 * writes it to standard error under the program's name. The failure is not passed in: the
 * functions read the connection layer's record of the last open error, so they belong right after
 * the open they explain. ApplyImageFence comes before the first open, because it decides whether
 * real adapters may be opened. Flags and a set of lines already written last as long as the
 * process and keep repeated attempts from repeating a message.
 */
#include "OpenDiagnostics.h"

#include "D2xx.h"
#include "DeviceFinder.h"
#include "FirmwareImage.h"
#include "Process.h"
#include "VisibleText.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

namespace {

void WriteLine(const std::string& Text) {
    // The name the user typed, so the line says who speaks.
    std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), Text.c_str());
    std::fflush(stderr);
}

// Other leaves the switch and shares the final return, so a value outside the listed ones also
// becomes Other.
TOpenFailureKind KindOf(TOpenFault Fault) {
    switch (Fault) {
    case TOpenFault::None:
        return TOpenFailureKind::None;
    case TOpenFault::NotFound:
        return TOpenFailureKind::NoDevice;
    case TOpenFault::AccessDenied:
        return TOpenFailureKind::PermissionDenied;
    case TOpenFault::Busy:
        return TOpenFailureKind::Busy;
    case TOpenFault::Other:
        break;
    }
    return TOpenFailureKind::Other;
}

} // namespace

void ApplyImageFence() {
    if (!FirmwareImageIsStandIn)
        return;
    // Set on each call; only the message below is limited to once.
    SetRealAdaptersAllowed(false);
    // Once per process, however many windows or adapters a front end makes.
    static std::atomic<bool> told{false};
    // The order matters: told is set only when a real adapter is present, so a call that finds
    // none leaves the message for a later one.
    if (RealAdapterPresent(AdapterDescription) && !told.exchange(true))
        WriteLine(std::string("this build carries the stand-in firmware image, not the module's "
                              "real program, so the real '") +
                  AdapterDescription +
                  "' is left alone; to program a module, build with the real image "
                  "(cmake -DDOZ_FIRMWARE_IMAGE=/path/to/release.hex, Intel HEX or a "
                  "65536-byte raw image)");
}

// The serial number in the error record wins over the argument, which only fills in when the
// record has none. With both empty the text names the description instead. Kind None comes back
// with an empty Text.
TOpenFailure LastOpenFailure(const std::string& SerialNumber) {
    const TOpenError error = LastOpenErrorDetails();
    TOpenFailure failure{KindOf(error.Fault), {}};
    // Opened by serial number (a terminal front end's choice) or, as the window does,
    // by description. A device list in which no adapter matched names neither. The names
    // and the path come from the device (or the registry): their control characters are
    // shown as escapes, since the line goes to a console.
    const std::string serial =
        VisibleText(error.SerialNumber.empty() ? SerialNumber : error.SerialNumber);
    const std::string description = VisibleText(
        error.Description.empty() ? std::string(AdapterDescription) : error.Description);
    const std::string path = VisibleText(error.Path);
    const std::string name = serial.empty() ? "'" + description + "'"
                                            : "adapter with the serial number '" + serial + "'";
    switch (failure.Kind) {
    case TOpenFailureKind::None:
        break;
    case TOpenFailureKind::NoDevice:
        failure.Text = "no " + name + " found; looked at " + error.Searched;
        break;
    case TOpenFailureKind::PermissionDenied:
        failure.Text = "permission denied opening " + path + " (" + name +
                       "); add yourself to the 'dialout' group (sudo adduser $USER dialout) "
                       "and log in again, or install the doz-programmer package, whose udev "
                       "rule gives the adapter to the logged-in user";
        break;
    case TOpenFailureKind::Busy:
        failure.Text = path + " (" + name + ") is in use by another program";
        break;
    case TOpenFailureKind::Other:
        failure.Text = "cannot open the adapter: " + VisibleText(LastOpenErrorText());
        break;
    }
    return failure;
}

// Repeats are recognised by the whole text, not the kind: busy, not found, then the same busy line
// again prints two lines, while busy on another path prints a new one.
void ExplainOpenFailure(const std::string& SerialNumber) {
    static std::mutex lock;
    static std::set<std::string> said; // guarded by lock
    const TOpenFailure failure = LastOpenFailure(SerialNumber);
    if (failure.Kind == TOpenFailureKind::None)
        return;
    {
        // Held for the set alone, so a slow console does not block other threads here.
        std::lock_guard<std::mutex> guard(lock);
        if (!said.insert(failure.Text).second)
            return;
    }
    WriteLine(failure.Text);
}

// The result is true on each call while the driver is missing, even when the line was already
// written.
bool ExplainMissingDriver() {
    const std::string problem = DriverMissingText();
    if (problem.empty())
        return false;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        WriteLine(problem);
    return true;
}

TAdapterIdentity IdentifyAdapter(const std::string& SerialNumber) {
    const TOpenError error = LastOpenErrorDetails();
    // After a failed open the error record gives the path, and no device search is made.
    if (error.Fault != TOpenFault::None)
        return {SerialNumber, error.Path};
    const TDeviceFinder finder = TDeviceFinder::System();
    const std::vector<TDeviceInfo> devices =
        SerialNumber.empty() ? finder.Find(AdapterDescription) : finder.FindBySerial(SerialNumber);
    // A search by serial number can return a device with another description, so it is checked
    // here; the first match wins.
    for (const TDeviceInfo& device : devices)
        if (device.Description == AdapterDescription)
            return {device.SerialNumber, device.Path};
    // Nothing matched: the caller's serial number comes back with an empty path.
    return {SerialNumber, {}};
}
