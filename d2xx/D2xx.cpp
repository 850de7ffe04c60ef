// The D2XX functions over TDevice. Handles are ids into a table of open devices, so
// a stale handle is recognised instead of followed.
#include "D2xx.h"

#include "Device.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

class THandleTable {
public:
    FT_HANDLE Add(std::shared_ptr<TDevice> Device) {
        std::lock_guard<std::mutex> lock(Lock_);
        const uintptr_t id = NextId_++;
        Devices_.emplace(id, std::move(Device));
        return reinterpret_cast<FT_HANDLE>(id);
    }
    std::shared_ptr<TDevice> Find(FT_HANDLE Handle) {
        std::lock_guard<std::mutex> lock(Lock_);
        const auto it = Devices_.find(reinterpret_cast<uintptr_t>(Handle));
        return it == Devices_.end() ? nullptr : it->second;
    }
    std::shared_ptr<TDevice> Remove(FT_HANDLE Handle) {
        std::lock_guard<std::mutex> lock(Lock_);
        const auto it = Devices_.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == Devices_.end())
            return nullptr;
        std::shared_ptr<TDevice> device = std::move(it->second);
        Devices_.erase(it);
        return device;
    }

private:
    std::mutex Lock_; // any thread that calls a D2XX function
    std::unordered_map<uintptr_t, std::shared_ptr<TDevice>> Devices_; // guarded by Lock_
    uintptr_t NextId_ = 1; // guarded by Lock_; ids are never reused, 0 is never valid
};

THandleTable& Handles() {
    static THandleTable table;
    return table;
}

// Per thread, as errno is: concurrent opens never see each other's reasons.
thread_local std::string LastOpenError;
thread_local TOpenError LastFailure;

FT_STATUS FailOpen(FT_STATUS Status, std::string Text, TOpenError Failure) {
    LastOpenError = std::move(Text);
    LastFailure = std::move(Failure);
    return Status;
}

// The driver's device list, one for the process as the vendor's is: built by
// FT_CreateDeviceInfoList, read by FT_GetDeviceInfoDetail and FT_Open; any thread.
std::mutex ListLock;
std::vector<TDeviceInfo> DeviceList; // guarded by ListLock

// FT_DEVICE_UNKNOWN: the chip behind a terminal is not asked what it is.
constexpr DWORD UnknownDeviceType = 3;

// Text into a caller's buffer of Size bytes, cut to fit, always zero-terminated.
void CopyText(const std::string& Text, void* Buffer, size_t Size) {
    if (Buffer == nullptr)
        return;
    const size_t n = std::min(Text.size(), Size - 1);
    std::memcpy(Buffer, Text.data(), n);
    static_cast<char*>(Buffer)[n] = '\0';
}

// Runs Call on the device behind Handle, or says that there is none.
template <typename F> FT_STATUS WithDevice(FT_HANDLE Handle, F&& Call) {
    const std::shared_ptr<TDevice> device = Handles().Find(Handle);
    return device ? Call(*device) : FT_INVALID_HANDLE;
}

// Opens the device of one entry found or listed; on success its handle goes to Handle
// and the last open failure is forgotten. Error and Fault say why it did not open.
FT_STATUS OpenEntry(const TDeviceInfo& Info, FT_HANDLE* Handle, std::string& Error,
                    TOpenFault& Fault) {
    std::shared_ptr<TDevice> device;
    const FT_STATUS status = TDevice::Open(Info, device, Error, Fault);
    if (status != FT_OK)
        return status;
    *Handle = Handles().Add(std::move(device));
    LastOpenError.clear();
    LastFailure = {};
    return FT_OK;
}

} // namespace

std::string LastOpenErrorText() {
    return LastOpenError;
}

TOpenError LastOpenErrorDetails() {
    return LastFailure;
}

FT_STATUS OpenWithFinder(const TDeviceFinder& Finder, const char* Description, FT_HANDLE* Handle) {
    return OpenWithFinder(Finder, FT_OPEN_BY_DESCRIPTION, Description, Handle);
}

namespace {

// Opens the first of Candidates that opens. Asked: what was asked for; Wanted and Named:
// the same for people, as "no device with the <Wanted>" and "<Named>: <why it failed>";
// Searched: where the candidates were looked for.
FT_STATUS OpenFirst(const std::vector<TDeviceInfo>& Candidates, const TOpenError& Asked,
                    const std::string& Wanted, const std::string& Named,
                    const std::string& Searched, FT_HANDLE* Handle) {
    if (Candidates.empty()) {
        TOpenError failure = Asked;
        failure.Fault = TOpenFault::NotFound;
        failure.Searched = Searched;
        return FailOpen(FT_DEVICE_NOT_FOUND, "no device with the " + Wanted + " in " + Searched,
                        std::move(failure));
    }
    FT_STATUS firstStatus = FT_OK;
    std::string firstError;
    TOpenError firstFailure;
    for (const TDeviceInfo& info : Candidates) {
        std::string error;
        TOpenFault fault = TOpenFault::None;
        const FT_STATUS status = OpenEntry(info, Handle, error, fault);
        if (status == FT_OK)
            return FT_OK;
        if (firstStatus == FT_OK) {
            firstStatus = status;
            firstError = error;
            firstFailure = Asked;
            firstFailure.Fault = fault;
            firstFailure.Path = info.Path;
        }
    }
    return FailOpen(firstStatus, Named + ": " + firstError, std::move(firstFailure));
}

} // namespace

FT_STATUS OpenWithFinder(const TDeviceFinder& Finder, DWORD Flags, const char* Arg,
                         FT_HANDLE* Handle) {
    if (Flags != FT_OPEN_BY_DESCRIPTION && Flags != FT_OPEN_BY_SERIAL_NUMBER)
        return FailOpen(FT_NOT_SUPPORTED,
                        "only opening by description or by serial number is supported",
                        {TOpenFault::Other, {}, {}, {}, {}});
    if (Arg == nullptr || Handle == nullptr)
        return FailOpen(FT_INVALID_PARAMETER, "no description or no handle given",
                        {TOpenFault::Other, {}, {}, {}, {}});
    const bool bySerial = Flags == FT_OPEN_BY_SERIAL_NUMBER;
    TOpenError asked;
    (bySerial ? asked.SerialNumber : asked.Description) = Arg;
    const std::string named =
        bySerial ? std::string("serial number \"") + Arg + "\"" : std::string("\"") + Arg + "\"";
    return OpenFirst(bySerial ? Finder.FindBySerial(Arg) : Finder.Find(Arg), asked,
                     bySerial ? named : "description " + named, named, Finder.Searched(), Handle);
}

FT_STATUS OpenBySerialNumber(const char* SerialNumber, const char* Description, FT_HANDLE* Handle) {
    if (SerialNumber == nullptr || Description == nullptr || Handle == nullptr)
        return FailOpen(FT_INVALID_PARAMETER, "no serial number, description or handle given",
                        {TOpenFault::Other, {}, {}, {}, {}});
    const TDeviceFinder finder = TDeviceFinder::System();
    std::vector<TDeviceInfo> candidates = finder.FindBySerial(SerialNumber);
    std::erase_if(candidates,
                  [&](const TDeviceInfo& Info) { return Info.Description != Description; });
    TOpenError asked;
    asked.SerialNumber = SerialNumber;
    asked.Description = Description;
    const std::string named = std::string("serial number \"") + SerialNumber + "\"";
    return OpenFirst(candidates, asked, named + " and the description \"" + Description + "\"",
                     named, finder.Searched(), Handle);
}

FT_STATUS GetRxStats(FT_HANDLE Handle, TRxStats* Stats) {
    if (Stats == nullptr)
        return FT_INVALID_PARAMETER;
    return WithDevice(Handle, [&](TDevice& d) { return d.Stats(Stats); });
}

FT_STATUS FT_OpenEx(const void* Arg, DWORD Flags, FT_HANDLE* Handle) {
    return OpenWithFinder(TDeviceFinder::System(), Flags, static_cast<const char*>(Arg), Handle);
}

FT_STATUS FT_CreateDeviceInfoList(DWORD* NumDevs) {
    if (NumDevs == nullptr)
        return FT_INVALID_PARAMETER;
    const TDeviceFinder finder = TDeviceFinder::System();
    std::vector<TDeviceInfo> devices = finder.List();
    *NumDevs = static_cast<DWORD>(devices.size());
    // Until an open from the list says otherwise, nothing was opened: that is the reason
    // of a caller that finds no entry in it to open, with where the list looked.
    TOpenError nothing;
    nothing.Fault = TOpenFault::NotFound;
    nothing.Searched = finder.Searched();
    FailOpen(FT_DEVICE_NOT_FOUND, "no matching device in " + nothing.Searched, nothing);
    std::lock_guard<std::mutex> lock(ListLock);
    DeviceList = std::move(devices);
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(DWORD Index, DWORD* Flags, DWORD* Type, DWORD* ID, DWORD* LocId,
                                 void* SerialNumber, void* Description, FT_HANDLE* Handle) {
    std::lock_guard<std::mutex> lock(ListLock);
    if (Index >= DeviceList.size())
        return FT_DEVICE_NOT_FOUND;
    const TDeviceInfo& device = DeviceList[Index];
    // Neither the chip nor its place on the bus is known behind a terminal, nor who
    // has it open.
    if (Flags != nullptr)
        *Flags = 0;
    if (Type != nullptr)
        *Type = UnknownDeviceType;
    if (ID != nullptr)
        *ID = 0;
    if (LocId != nullptr)
        *LocId = 0;
    if (Handle != nullptr)
        *Handle = nullptr;
    CopyText(device.SerialNumber, SerialNumber, FT_SERIAL_NUMBER_SIZE);
    CopyText(device.Description, Description, FT_DESCRIPTION_SIZE);
    return FT_OK;
}

FT_STATUS FT_Open(int DeviceNumber, FT_HANDLE* Handle) {
    if (Handle == nullptr)
        return FailOpen(FT_INVALID_PARAMETER, "no handle given",
                        {TOpenFault::Other, {}, {}, {}, {}});
    TDeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(ListLock);
        if (DeviceNumber < 0 || static_cast<size_t>(DeviceNumber) >= DeviceList.size())
            return FailOpen(FT_DEVICE_NOT_FOUND,
                            "no device " + std::to_string(DeviceNumber) + " in the device list",
                            {TOpenFault::NotFound, {}, {}, {}, {}});
        info = DeviceList[static_cast<size_t>(DeviceNumber)];
    }
    // The entry's own path, as the list saw it: no search again, so no other device.
    std::string error;
    TOpenFault fault = TOpenFault::None;
    const FT_STATUS status = OpenEntry(info, Handle, error, fault);
    if (status == FT_OK)
        return FT_OK;
    std::string named = "\"" + info.Description + "\"";
    if (!info.SerialNumber.empty())
        named += " (serial number \"" + info.SerialNumber + "\")";
    return FailOpen(status, named + ": " + error,
                    {fault, info.Description, info.SerialNumber, info.Path, {}});
}

FT_STATUS FT_Close(FT_HANDLE Handle) {
    std::shared_ptr<TDevice> device = Handles().Remove(Handle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->Shutdown();
    // Another thread may still be inside a call or a wait on the notification event;
    // all of them have been woken, and the terminal closes as the last lets go: the
    // close is complete, and the device free for its next opener, when this returns.
    TDevice::Release(std::move(device));
    return FT_OK;
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE Handle, UCHAR LatencyMs) {
    return WithDevice(Handle, [&](TDevice& d) { return d.SetLatencyTimer(LatencyMs); });
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE Handle, ULONG InTransferSize, ULONG OutTransferSize) {
    return WithDevice(
        Handle, [&](TDevice& d) { return d.SetUsbParameters(InTransferSize, OutTransferSize); });
}

FT_STATUS FT_SetBaudRate(FT_HANDLE Handle, ULONG BaudRate) {
    return WithDevice(Handle, [&](TDevice& d) { return d.SetBaudRate(BaudRate); });
}

FT_STATUS FT_SetChars(FT_HANDLE Handle, UCHAR EventChar, UCHAR EventCharEnabled, UCHAR ErrorChar,
                      UCHAR ErrorCharEnabled) {
    // A terminal has no error character: the kernel reports bad bytes its own way.
    (void)ErrorChar;
    (void)ErrorCharEnabled;
    return WithDevice(Handle, [&](TDevice& d) { return d.SetChars(EventChar, EventCharEnabled); });
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE Handle, UCHAR WordLength, UCHAR StopBits,
                                    UCHAR Parity) {
    return WithDevice(
        Handle, [&](TDevice& d) { return d.SetDataCharacteristics(WordLength, StopBits, Parity); });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE Handle, ULONG ReadTimeoutMs, ULONG WriteTimeoutMs) {
    return WithDevice(Handle,
                      [&](TDevice& d) { return d.SetTimeouts(ReadTimeoutMs, WriteTimeoutMs); });
}

FT_STATUS FT_SetEventNotification(FT_HANDLE Handle, DWORD Mask, void* Param) {
    return WithDevice(Handle, [&](TDevice& d) {
        return d.SetEventNotification(Mask, static_cast<TEvent*>(Param));
    });
}

FT_STATUS FT_Purge(FT_HANDLE Handle, ULONG Mask) {
    return WithDevice(Handle, [&](TDevice& d) { return d.Purge(Mask); });
}

FT_STATUS FT_Write(FT_HANDLE Handle, const void* Buffer, DWORD BytesToWrite, DWORD* BytesWritten) {
    if (BytesWritten == nullptr || (Buffer == nullptr && BytesToWrite != 0))
        return FT_INVALID_PARAMETER;
    return WithDevice(Handle, [&](TDevice& d) {
        return d.Write(static_cast<const uint8_t*>(Buffer), BytesToWrite, BytesWritten);
    });
}

FT_STATUS FT_GetStatus(FT_HANDLE Handle, DWORD* RxBytes, DWORD* TxBytes, DWORD* EventDWord) {
    if (RxBytes == nullptr || TxBytes == nullptr || EventDWord == nullptr)
        return FT_INVALID_PARAMETER;
    return WithDevice(Handle,
                      [&](TDevice& d) { return d.GetStatus(RxBytes, TxBytes, EventDWord); });
}

FT_STATUS FT_Read(FT_HANDLE Handle, void* Buffer, DWORD BytesToRead, DWORD* BytesReturned) {
    if (BytesReturned == nullptr || (Buffer == nullptr && BytesToRead != 0))
        return FT_INVALID_PARAMETER;
    return WithDevice(Handle, [&](TDevice& d) {
        return d.Read(static_cast<uint8_t*>(Buffer), BytesToRead, BytesReturned);
    });
}
