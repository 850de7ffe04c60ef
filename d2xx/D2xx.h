#pragma once
// What this D2XX library offers beyond the functions of uFTDI_DLL.h: the reason of
// the last failed open, receive-queue figures, opening through a finder of one's
// own (tests give it a fake sysfs tree), and a fence that keeps real adapters out.
//
// Behaviour of the D2XX functions here, where a caller might wonder:
// - Handles are opaque ids, never pointers; a closed or unknown handle gives
//   FT_INVALID_HANDLE from every function.
// - FT_OpenEx supports FT_OPEN_BY_DESCRIPTION and FT_OPEN_BY_SERIAL_NUMBER (other
//   flags: FT_NOT_SUPPORTED); a real adapter's serial number is its USB device's
//   serial string, a virtual device's is in its registry entry's name (Registry.h).
//   It tries the matching devices in search order (DeviceFinder.h) and opens the
//   first one it can; when none opens, it returns the first one's reason:
//   FT_DEVICE_NOT_FOUND (no such device), FT_DEVICE_NOT_OPENED (in use by another
//   opener, or the line cannot be configured), FT_ACCESS_DENIED (no permission).
// - FT_CreateDeviceInfoList lists the devices that FT_OpenEx would search, in the same
//   order (the fence included), for the whole process; FT_GetDeviceInfoDetail gives
//   an entry's serial number and description (cut to FTDI's 15 and 63 characters),
//   type FT_DEVICE_UNKNOWN and zero flags, id and location; FT_Open(i) opens entry i's
//   device itself, searching nothing. After FT_CreateDeviceInfoList the calling
//   thread's last open failure is "not found" with where the list looked, until an
//   FT_Open from it succeeds or fails for a reason of its own, which names the entry's
//   description, serial number and path.
// - Time-outs of 0 (the default) mean no time limit. FT_Read returns once it has
//   all the bytes asked for, or at the read time-out with those it has (maybe none);
//   it takes them from the queue as they come, so a read of more than the queue holds
//   finishes too. FT_Write returns at the write time-out with FT_OK and the count that
//   went.
// - FT_Close wakes every call under way on the handle and every wait on its
//   notification event, and returns once the terminal is closed: the device may be
//   opened again at once.
// - FT_SetBaudRate takes the standard terminal rates only (others:
//   FT_INVALID_PARAMETER). FT_SetDataCharacteristics takes 7 or 8 data bits, stop
//   bits 0 (one) or 2 (two), parity 0 none, 1 odd, 2 even, 3 mark, 4 space. Both
//   read the settings back; a change that the terminal does not take fully is undone
//   and gives FT_OTHER_ERROR (pseudo-terminals keep 8 data bits and no parity).
// - FT_SetLatencyTimer writes the USB serial driver's latency_timer where the device
//   has a writable one, else asks for the low-latency flag; FT_NOT_SUPPORTED where
//   the device has neither (pseudo-terminals); 0 ms is FT_INVALID_PARAMETER.
// - FT_SetChars writes the driver's event_char where the device has one; where it
//   has none (pseudo-terminals, CDC ACM) the request is meaningless and gives FT_OK;
//   FT_NOT_SUPPORTED when the attribute exists but may not be written.
// - FT_SetUSBParameters checks its sizes (multiples of 64 from 64 to 65536) and
//   otherwise has no effect: a terminal has no transfer sizes.
// - FT_SetEventNotification signals FT_EVENT_RXCHAR only; other mask bits are ignored.
// - FT_GetStatus reports FT_EVENT_RXCHAR when bytes arrived since its last call or
//   still wait in the queue.
// - The receive queue holds 64 KiB; bytes beyond it are dropped and counted. Bytes
//   move into it from the device whenever FT_Read, FT_GetStatus or GetRxStats is
//   called or a wait on the notification event is under way (the wait watches the
//   device too); meanwhile the terminal's own buffers hold them.
// - Once the device has gone (unplugged, pseudo-terminal master closed), FT_Write
//   gives FT_IO_ERROR, and FT_Read and FT_GetStatus give what is still queued and
//   then FT_IO_ERROR.
#include "DeviceFinder.h"
#include "OpenFailure.h"
#include "uFTDI_DLL.h"

#include <cstdint>
#include <string>

// FT_OpenEx: the device exists but this user may not open it.
constexpr FT_STATUS FT_ACCESS_DENIED = 32;

// The receive queue's capacity in bytes.
constexpr uint32_t RxQueueCapacity = 64 * 1024;

#ifdef DOZ_D2XX_SEAMS
// Test programs whose property DOZ_D2XX_SEAMS is on only (they link d2xx_seams): where
// FT_OpenEx, TDeviceFinder::System and RealAdapterPresent look for USB serial devices, a
// tree of the test's own in place of "/sys" and "/dev". Any thread may call it.
void SetSystemRoots(const std::string& SysRoot, const std::string& DevRoot);
#endif

// FT_OpenEx over the devices that Finder finds, by description.
FT_STATUS OpenWithFinder(const TDeviceFinder& Finder, const char* Description, FT_HANDLE* Handle);
// The same, with FT_OpenEx's flags saying what Arg names.
FT_STATUS OpenWithFinder(const TDeviceFinder& Finder, DWORD Flags, const char* Arg,
                         FT_HANDLE* Handle);

// Opens the device whose serial number and description are both these: a serial number
// alone may also be carried by a device of another description (a modem's ttyACM,
// another program's virtual device), which must never be opened, let alone configured.
// It tries them in search order and opens the first one it can; its failure is kept as
// FT_OpenEx's is, naming both.
FT_STATUS OpenBySerialNumber(const char* SerialNumber, const char* Description, FT_HANDLE* Handle);

// Why the D2XX functions cannot be used at all, for people; empty when they can. Here
// they always can: the kernel's serial drivers are part of the system.
inline std::string DriverMissingText() {
    return {};
}

struct TRxStats {
    uint32_t Queued = 0;   // bytes in the receive queue now
    uint64_t Received = 0; // bytes read from the device since open
    uint64_t Dropped = 0;  // of those, bytes that found the queue full
    bool Gone = false;     // the device has gone
};

FT_STATUS GetRxStats(FT_HANDLE Handle, TRxStats* Stats);
