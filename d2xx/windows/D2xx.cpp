// The functions of uFTDI_DLL.h, each calling its namesake in FTDI's FTD2XX.DLL.
#include "D2xx.h"

#include "DeviceFinder.h"
#include "DriverDll.h"
#include "Event.h"
#include "ThreadSlot.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum TProc : int {
    ProcOpenEx,
    ProcClose,
    ProcSetLatencyTimer,
    ProcSetUSBParameters,
    ProcSetBaudRate,
    ProcSetChars,
    ProcSetDataCharacteristics,
    ProcSetTimeouts,
    ProcSetEventNotification,
    ProcPurge,
    ProcWrite,
    ProcGetStatus,
    ProcRead,
    ProcCreateDeviceInfoList,
    ProcGetDeviceInfoDetail,
    ProcOpen,
    ProcGetDeviceInfo,
    ProcCount
};

constexpr const char* ProcNames[ProcCount] = {"FT_OpenEx",
                                              "FT_Close",
                                              "FT_SetLatencyTimer",
                                              "FT_SetUSBParameters",
                                              "FT_SetBaudRate",
                                              "FT_SetChars",
                                              "FT_SetDataCharacteristics",
                                              "FT_SetTimeouts",
                                              "FT_SetEventNotification",
                                              "FT_Purge",
                                              "FT_Write",
                                              "FT_GetStatus",
                                              "FT_Read",
                                              "FT_CreateDeviceInfoList",
                                              "FT_GetDeviceInfoDetail",
                                              "FT_Open",
                                              "FT_GetDeviceInfo"};

struct TDriver {
    TDriverProc Procs[ProcCount] = {};
    std::string Problem; // empty when every function is there
};

// Loaded at the first call, on whichever thread makes it; read-only afterwards.
const TDriver& Driver() {
    static const TDriver driver = [] {
        TDriver d;
        LoadDriverDll(ProcNames, ProcCount, d.Procs, d.Problem);
        return d;
    }();
    return driver;
}

// The driver's function Which as its own type; null without the driver.
template <typename TFunction> TFunction* Proc(TProc Which) {
    return reinterpret_cast<TFunction*>(Driver().Procs[Which]);
}

// Calls the driver's function, or gives Missing without the driver.
template <typename TFunction, typename... TArgs>
FT_STATUS Call(TProc Which, FT_STATUS Missing, TArgs... Args) {
    TFunction* f = Proc<TFunction>(Which);
    return f != nullptr ? f(Args...) : Missing;
}

std::atomic<bool> RealAllowed{true};

// The calling thread's last open error, in a slot of its own (ThreadSlot.h says why
// not a thread_local).
struct TLastOpen {
    TOpenError Error;
    std::string Text;
};

void __stdcall FreeLastOpen(void* Record) {
    std::unique_ptr<TLastOpen>(static_cast<TLastOpen*>(Record)).reset();
}

TLastOpen& LastOpen() {
    static TThreadSlot slot(&FreeLastOpen);
    if (auto* record = static_cast<TLastOpen*>(slot.Get()))
        return *record;
    auto fresh = std::make_unique<TLastOpen>();
    slot.Set(fresh.get());
    // Owned by the slot; if the system had no slot to give (never seen), the record
    // lives as long as the process, and a later call starts another.
    return *fresh.release();
}

// Opens and the listing take the driver's device list in turns: a listing is a
// snapshot that FT_Open's index refers to.
std::mutex ListLock;

} // namespace

std::string DriverMissingText() {
    return Driver().Problem;
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* NumDevs) {
    *NumDevs = 0;
    return Call<FT_STATUS(DWORD*)>(ProcCreateDeviceInfoList, FT_DEVICE_NOT_FOUND, NumDevs);
}

FT_STATUS FT_GetDeviceInfoDetail(DWORD Index, DWORD* Flags, DWORD* Type, DWORD* ID, DWORD* LocId,
                                 void* SerialNumber, void* Description, FT_HANDLE* Handle) {
    return Call<FT_STATUS(DWORD, DWORD*, DWORD*, DWORD*, DWORD*, void*, void*, FT_HANDLE*)>(
        ProcGetDeviceInfoDetail, FT_DEVICE_NOT_FOUND, Index, Flags, Type, ID, LocId, SerialNumber,
        Description, Handle);
}

FT_STATUS FT_Open(int DeviceNumber, FT_HANDLE* Handle) {
    return Call<FT_STATUS(int, FT_HANDLE*)>(ProcOpen, FT_DEVICE_NOT_FOUND, DeviceNumber, Handle);
}

namespace {

// The driver's list as it is now; the caller holds ListLock.
std::vector<TDeviceInfo> ListLocked() {
    std::vector<TDeviceInfo> devices;
    DWORD count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK)
        return devices;
    for (DWORD i = 0; i < count; ++i) {
        DWORD flags = 0, type = 0, id = 0, location = 0;
        char serial[FT_SERIAL_NUMBER_SIZE] = {};
        char description[FT_DESCRIPTION_SIZE] = {};
        FT_HANDLE handle = nullptr;
        if (FT_GetDeviceInfoDetail(i, &flags, &type, &id, &location, serial, description,
                                   &handle) != FT_OK)
            continue;
        serial[sizeof serial - 1] = '\0';
        description[sizeof description - 1] = '\0';
        TDeviceInfo device;
        device.Description = description;
        device.SerialNumber = serial;
        device.Index = static_cast<int>(i);
        device.Test = id == 0;
        char where[48];
        if (device.Test)
            std::snprintf(where, sizeof where, "test device %lu", static_cast<unsigned long>(i));
        else
            std::snprintf(where, sizeof where, "USB location 0x%lX",
                          static_cast<unsigned long>(location));
        device.Path = where;
        devices.push_back(device);
    }
    return devices;
}

} // namespace

std::vector<TDeviceInfo> TDeviceFinder::ListAll() const {
    std::lock_guard<std::mutex> lock(ListLock);
    return ListLocked();
}

namespace {

void Failed(TOpenFault Fault, const std::string& Path, const std::string& Text) {
    TLastOpen& last = LastOpen();
    last.Error.Fault = Fault;
    last.Error.Path = Path;
    last.Text = Text;
}

// FT_GetDeviceInfo: what the open device behind Handle says it is.
bool OpenedIs(FT_HANDLE Handle, const TDeviceInfo& Listed) {
    DWORD type = 0, id = 0;
    char serial[FT_SERIAL_NUMBER_SIZE] = {};
    char description[FT_DESCRIPTION_SIZE] = {};
    if (Call<FT_STATUS(FT_HANDLE, DWORD*, DWORD*, char*, char*, void*)>(
            ProcGetDeviceInfo, FT_INVALID_HANDLE, Handle, &type, &id, serial, description,
            nullptr) != FT_OK)
        return false;
    serial[sizeof serial - 1] = '\0';
    description[sizeof description - 1] = '\0';
    return Listed.SerialNumber == serial && Listed.Description == description &&
           Listed.Test == (id == 0);
}

// Opens the first device of the driver's list that Wanted takes and that opens, by its
// index. FTDI's FT_Open counts the devices attached when it is called, which need not be
// those of the list just read (one unplugged in between moves the others up), so each
// device opened is asked what it is and closed again unless it is the one listed. The
// list's lock is held throughout: no other listing of this process comes in between.
// When none opens: the first one's status, with Path and Problem saying why.
template <typename TWanted>
FT_STATUS OpenListed(TWanted Wanted, FT_HANDLE* Handle, std::string& Path, std::string& Problem) {
    std::lock_guard<std::mutex> lock(ListLock);
    FT_STATUS first = FT_DEVICE_NOT_FOUND;
    bool tried = false;
    for (const TDeviceInfo& device : ListLocked()) {
        if (!Wanted(device))
            continue;
        FT_HANDLE opened = nullptr;
        FT_STATUS status = FT_Open(device.Index, &opened);
        std::string problem;
        if (status == FT_OK && !OpenedIs(opened, device)) {
            FT_Close(opened);
            status = FT_DEVICE_NOT_FOUND;
            problem = device.Path + " was another device when it was opened: the driver's "
                                    "list changed (a device unplugged?)";
        }
        if (status == FT_OK) {
            *Handle = opened;
            return FT_OK;
        }
        if (!tried) {
            first = status;
            Path = device.Path;
            Problem = problem;
            tried = true;
        }
    }
    return first;
}

// Records why an open failed: Status as FT_OpenEx gives it, Path the device that did not
// open (empty when none matched), Problem a reason of this layer's own.
void OpenFailed(FT_STATUS Status, const std::string& Path, const std::string& Problem) {
    TLastOpen& last = LastOpen();
    switch (Status) {
    case FT_OK:
        break;
    case FT_DEVICE_NOT_FOUND:
        last.Error.Searched = TDeviceFinder::System().Searched();
        Failed(TOpenFault::NotFound, "",
               (Problem.empty() ? "no such device" : Problem) + "; looked at " +
                   last.Error.Searched);
        break;
    case FT_DEVICE_NOT_OPENED:
        // What FTDI's driver says of a device that another program holds.
        Failed(TOpenFault::Busy, Path.empty() ? std::string("the D2XX device") : Path,
               "the device is in use by another program");
        break;
    default:
        Failed(TOpenFault::Other, Path, "the driver gave status " + std::to_string(Status));
        break;
    }
}

// The step every open begins with: forgets the last open's outcome and says what this one
// asks for; false, with the reason recorded, when there is no driver to ask.
bool BeginOpen(const std::string& SerialNumber, const std::string& Description) {
    TLastOpen& last = LastOpen();
    last = TLastOpen{};
    last.Error.SerialNumber = SerialNumber;
    last.Error.Description = Description;
    if (Driver().Problem.empty())
        return true;
    Failed(TOpenFault::Other, "", Driver().Problem);
    return false;
}

} // namespace

FT_STATUS FT_OpenEx(const void* Arg, DWORD Flags, FT_HANDLE* Handle) {
    const std::string arg = Arg != nullptr ? static_cast<const char*>(Arg) : "";
    const bool bySerial = Flags == FT_OPEN_BY_SERIAL_NUMBER;
    if (!BeginOpen(bySerial ? arg : "", bySerial ? "" : arg))
        return FT_DEVICE_NOT_FOUND;
    if (Flags != FT_OPEN_BY_DESCRIPTION && Flags != FT_OPEN_BY_SERIAL_NUMBER) {
        Failed(TOpenFault::Other, "", "unsupported open flags " + std::to_string(Flags));
        return FT_NOT_SUPPORTED;
    }
    std::string path, problem;
    FT_STATUS status;
    if (RealAllowed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(ListLock);
        status = Call<FT_STATUS(const void*, DWORD, FT_HANDLE*)>(ProcOpenEx, FT_DEVICE_NOT_FOUND,
                                                                 Arg, Flags, Handle);
    } else {
        // The fence: the first test device that matches.
        status = OpenListed(
            [&](const TDeviceInfo& Device) {
                const std::string& key = bySerial ? Device.SerialNumber : Device.Description;
                return Device.Test && !key.empty() && key == arg;
            },
            Handle, path, problem);
    }
    OpenFailed(status, path, problem);
    return status;
}

FT_STATUS OpenBySerialNumber(const char* SerialNumber, const char* Description, FT_HANDLE* Handle) {
    const std::string serial = SerialNumber != nullptr ? SerialNumber : "";
    const std::string description = Description != nullptr ? Description : "";
    if (!BeginOpen(serial, description))
        return FT_DEVICE_NOT_FOUND;
    const bool realAllowed = RealAllowed.load(std::memory_order_acquire);
    std::string path, problem;
    const FT_STATUS status = OpenListed(
        [&](const TDeviceInfo& Device) {
            return (Device.Test || realAllowed) && !serial.empty() &&
                   Device.SerialNumber == serial && Device.Description == description;
        },
        Handle, path, problem);
    OpenFailed(status, path, problem);
    return status;
}

FT_STATUS FT_Close(FT_HANDLE Handle) {
    return Call<FT_STATUS(FT_HANDLE)>(ProcClose, FT_INVALID_HANDLE, Handle);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE Handle, UCHAR LatencyMs) {
    return Call<FT_STATUS(FT_HANDLE, UCHAR)>(ProcSetLatencyTimer, FT_INVALID_HANDLE, Handle,
                                             LatencyMs);
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE Handle, ULONG InTransferSize, ULONG OutTransferSize) {
    return Call<FT_STATUS(FT_HANDLE, ULONG, ULONG)>(ProcSetUSBParameters, FT_INVALID_HANDLE, Handle,
                                                    InTransferSize, OutTransferSize);
}

FT_STATUS FT_SetBaudRate(FT_HANDLE Handle, ULONG BaudRate) {
    return Call<FT_STATUS(FT_HANDLE, ULONG)>(ProcSetBaudRate, FT_INVALID_HANDLE, Handle, BaudRate);
}

FT_STATUS FT_SetChars(FT_HANDLE Handle, UCHAR EventChar, UCHAR EventCharEnabled, UCHAR ErrorChar,
                      UCHAR ErrorCharEnabled) {
    return Call<FT_STATUS(FT_HANDLE, UCHAR, UCHAR, UCHAR, UCHAR)>(
        ProcSetChars, FT_INVALID_HANDLE, Handle, EventChar, EventCharEnabled, ErrorChar,
        ErrorCharEnabled);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE Handle, UCHAR WordLength, UCHAR StopBits,
                                    UCHAR Parity) {
    return Call<FT_STATUS(FT_HANDLE, UCHAR, UCHAR, UCHAR)>(
        ProcSetDataCharacteristics, FT_INVALID_HANDLE, Handle, WordLength, StopBits, Parity);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE Handle, ULONG ReadTimeoutMs, ULONG WriteTimeoutMs) {
    return Call<FT_STATUS(FT_HANDLE, ULONG, ULONG)>(ProcSetTimeouts, FT_INVALID_HANDLE, Handle,
                                                    ReadTimeoutMs, WriteTimeoutMs);
}

// The link hands over its TEvent; FTDI's driver sets a system event, given by handle.
FT_STATUS FT_SetEventNotification(FT_HANDLE Handle, DWORD Mask, void* Param) {
    void* event = Param != nullptr ? static_cast<TEvent*>(Param)->NativeHandle() : nullptr;
    return Call<FT_STATUS(FT_HANDLE, DWORD, void*)>(ProcSetEventNotification, FT_INVALID_HANDLE,
                                                    Handle, Mask, event);
}

FT_STATUS FT_Purge(FT_HANDLE Handle, ULONG Mask) {
    return Call<FT_STATUS(FT_HANDLE, ULONG)>(ProcPurge, FT_INVALID_HANDLE, Handle, Mask);
}

FT_STATUS FT_Write(FT_HANDLE Handle, const void* Buffer, DWORD BytesToWrite, DWORD* BytesWritten) {
    return Call<FT_STATUS(FT_HANDLE, const void*, DWORD, DWORD*)>(
        ProcWrite, FT_INVALID_HANDLE, Handle, Buffer, BytesToWrite, BytesWritten);
}

FT_STATUS FT_GetStatus(FT_HANDLE Handle, DWORD* RxBytes, DWORD* TxBytes, DWORD* EventDWord) {
    return Call<FT_STATUS(FT_HANDLE, DWORD*, DWORD*, DWORD*)>(ProcGetStatus, FT_INVALID_HANDLE,
                                                              Handle, RxBytes, TxBytes, EventDWord);
}

FT_STATUS FT_Read(FT_HANDLE Handle, void* Buffer, DWORD BytesToRead, DWORD* BytesReturned) {
    return Call<FT_STATUS(FT_HANDLE, void*, DWORD, DWORD*)>(ProcRead, FT_INVALID_HANDLE, Handle,
                                                            Buffer, BytesToRead, BytesReturned);
}

std::string LastOpenErrorText() {
    return LastOpen().Text;
}

TOpenError LastOpenErrorDetails() {
    return LastOpen().Error;
}

void SetRealAdaptersAllowed(bool Allowed) {
    RealAllowed.store(Allowed, std::memory_order_release);
}

bool RealAdaptersAllowed() {
    return RealAllowed.load(std::memory_order_acquire);
}

bool RealAdapterPresent(const std::string& Description) {
    for (const TDeviceInfo& device : TDeviceFinder::System().ListAll())
        if (!device.Test && device.Description == Description)
            return true;
    return false;
}
