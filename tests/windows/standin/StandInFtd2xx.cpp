// A stand-in for FTDI's FTD2XX.DLL, for tests only: its devices are device twins on
// serial ports. Each entry of the folder %LOCALAPPDATA%\d2xx is a device: the entry's
// name is its description, or DESCRIPTION#SERIAL as in the Linux registry, and the file
// holds the name of the serial port that carries it ("COM9"). In the name, %XX (two hex
// digits) stands for that byte: what a device's strings may hold but a Windows file name
// cannot (a line break, ESC, a colon: "DESCRIPTION#W%0aT9%3a ok"). Under wine a serial
// port is a link in the prefix's dosdevices folder, so COM9 can lead to the
// pseudo-terminal of a doz-sim running on Linux. For the tests of what FTDI's driver lists and
// opens:
// - a file of several lines, one port each, is that many devices of the same name
//   (clone chips that share a serial number);
// - a port followed by the word "busy" ("COM9 busy") is a device that another program
//   holds: listed as FTDI's driver lists such a device (the opened flag, no serial
//   number, no description) and never opened;
// - a port followed by a USB vendor and product id ("COM11 0403:6001") is a real
//   adapter, not a test device;
// - a line "listed once" makes the entry's devices go as soon as they have been listed
//   (the entry is removed): an adapter unplugged between a program's listing and its open.
//
// It keeps what the adapter link relies on from FTDI's driver: the notification event
// is set as bytes arrive, FT_Read waits up to the read time-out and returns what it
// has, FT_GetStatus counts the receive queue, FT_Purge empties it, and once the port
// has gone (the twin unplugged) FT_Write gives FT_IO_ERROR, FT_Read and FT_GetStatus
// what is still queued and then FT_IO_ERROR. Its devices say that they are no USB
// devices (vendor and product id 0), unless the entry's file names a USB id after the
// port ("COM11 0403:6001"): then the device stands for a real adapter, as FTDI's driver
// lists one, with that id and a location.
//
// Bytes come in on a thread of each open device, as they do on the USB thread of
// FTDI's driver: an overlapped read of one byte waits for the first (a wait for the
// port's events would poll slowly under wine), then the rest that the port holds is
// taken at once.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using FT_STATUS = DWORD;
using FT_HANDLE = void*;

namespace {

constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
constexpr FT_STATUS FT_OTHER_ERROR = 18;
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
constexpr DWORD FT_EVENT_RXCHAR = 1;
constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;
constexpr DWORD FT_FLAGS_OPENED = 1;
constexpr DWORD FT_DEVICE_UNKNOWN = 3;

// The receive queue's capacity, as FTDI's driver holds: bytes beyond it are dropped.
constexpr size_t RxQueueCapacity = 64 * 1024;

std::string Utf8(const std::wstring& Text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// An entry's name with each %XX turned into its byte.
std::string Unescaped(const std::string& Name) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string text;
    for (size_t at = 0; at < Name.size(); ++at) {
        if (Name[at] == '%' && at + 2 < Name.size() && hex(Name[at + 1]) && hex(Name[at + 2])) {
            text += static_cast<char>(std::stoi(Name.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            text += Name[at];
        }
    }
    return text;
}

struct TEntry {
    std::string Description;
    std::string SerialNumber;
    std::wstring Port; // "COM9"
    DWORD UsbId = 0;   // vendor id << 16 | product id; 0: a test device
    std::wstring File; // the registry entry
    bool ListedOnce = false;
    bool Busy = false; // held by another program
};

std::wstring RegistryDir() {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    return std::wstring(base, n) + L"\\d2xx";
}

// The registry's entries, sorted by name.
std::vector<TEntry> ReadRegistry() {
    std::vector<std::pair<std::wstring, std::wstring>> files;
    const std::wstring dir = RegistryDir();
    if (dir.empty())
        return {};
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return {};
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            files.emplace_back(found.cFileName, dir + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(files.begin(), files.end());
    std::vector<TEntry> entries;
    for (const auto& [name, path] : files) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            continue;
        char text[512] = {}; // ports' names, maybe paths, and options
        DWORD got = 0;
        ReadFile(file, text, sizeof text - 1, &got, nullptr);
        CloseHandle(file);
        const std::string full = Unescaped(Utf8(name));
        const size_t hash = full.rfind('#');
        const std::string lines(text, got);
        const bool listedOnce = lines.find("listed once") != std::string::npos;
        for (size_t start = 0; start < lines.size();) {
            size_t eol = lines.find('\n', start);
            if (eol == std::string::npos)
                eol = lines.size();
            std::string line = lines.substr(start, eol - start);
            start = eol + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            if (line == "listed once")
                continue;
            const size_t space = line.find(' ');
            const std::string port = line.substr(0, space);
            if (port.empty())
                continue;
            TEntry entry;
            // The words after the port: a USB id ("0403:6001") or "busy".
            for (size_t word = space; word != std::string::npos;) {
                const size_t from = word + 1;
                word = line.find(' ', from);
                const std::string w =
                    line.substr(from, word == std::string::npos ? word : word - from);
                unsigned vendor = 0, product = 0;
                if (std::sscanf(w.c_str(), "%4x:%4x", &vendor, &product) == 2)
                    entry.UsbId = vendor << 16 | product;
                entry.Busy = entry.Busy || w == "busy";
            }
            entry.File = path;
            entry.ListedOnce = listedOnce;
            entry.Description = hash == std::string::npos ? full : full.substr(0, hash);
            entry.SerialNumber = hash == std::string::npos ? std::string() : full.substr(hash + 1);
            entry.Port.assign(port.begin(), port.end());
            entries.push_back(entry);
        }
    }
    return entries;
}

class TDevice {
public:
    explicit TDevice(HANDLE Port) : Port_(Port) {
        StopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WriteDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Reader_ = std::thread([this] { Read(); });
    }
    ~TDevice() {
        SetEvent(StopEvent_);
        Reader_.join();
        CloseHandle(StopEvent_);
        CloseHandle(WriteDone_);
        CloseHandle(Port_);
    }
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;

    FT_STATUS SetLine(DWORD BaudRate, BYTE Bits, BYTE StopBits, BYTE Parity) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(Port_, &dcb))
            return FT_IO_ERROR;
        dcb.fBinary = TRUE;
        if (BaudRate != 0)
            dcb.BaudRate = BaudRate;
        if (Bits != 0) {
            dcb.ByteSize = Bits;
            dcb.StopBits = StopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
            dcb.Parity = Parity;
            dcb.fParity = Parity != NOPARITY;
        }
        return SetCommState(Port_, &dcb) ? FT_OK : FT_INVALID_PARAMETER;
    }

    void SetTimeouts(ULONG ReadMs, ULONG WriteMs) {
        std::lock_guard<std::mutex> lock(Lock_);
        ReadTimeoutMs_ = ReadMs;
        WriteTimeoutMs_ = WriteMs;
    }

    void SetNotification(DWORD Mask, HANDLE Event) {
        std::lock_guard<std::mutex> lock(Lock_);
        NotifyMask_ = Mask;
        NotifyEvent_ = Event;
        if ((Mask & FT_EVENT_RXCHAR) != 0 && Event != nullptr && !Queue_.empty())
            SetEvent(Event);
    }

    void Purge(ULONG Mask) {
        if ((Mask & FT_PURGE_RX) != 0) {
            PurgeComm(Port_, PURGE_RXCLEAR);
            std::lock_guard<std::mutex> lock(Lock_);
            Queue_.clear();
        }
        if ((Mask & FT_PURGE_TX) != 0)
            PurgeComm(Port_, PURGE_TXCLEAR);
    }

    FT_STATUS Write(const void* Buffer, DWORD Count, DWORD* Written) {
        *Written = 0;
        DWORD timeoutMs;
        {
            std::lock_guard<std::mutex> lock(Lock_);
            if (Gone_)
                return FT_IO_ERROR;
            timeoutMs = WriteTimeoutMs_;
        }
        // One write at a time (the link writes from its main thread only); the event is
        // the device's own, kept from write to write.
        std::lock_guard<std::mutex> writing(WriteLock_);
        OVERLAPPED ov{};
        ov.hEvent = WriteDone_;
        FT_STATUS status = FT_OK;
        if (WriteFile(Port_, Buffer, Count, Written, &ov)) {
            // Done at once: the count is in Written already.
        } else if (GetLastError() != ERROR_IO_PENDING) {
            status = FT_IO_ERROR;
        } else {
            if (WaitForSingleObject(ov.hEvent, timeoutMs == 0 ? INFINITE : timeoutMs) !=
                WAIT_OBJECT_0)
                CancelIo(Port_);
            // The count that went, also after a time-out (FT_OK, as FTDI's driver does).
            if (!GetOverlappedResult(Port_, &ov, Written, TRUE) &&
                GetLastError() != ERROR_OPERATION_ABORTED)
                status = FT_IO_ERROR;
        }
        if (status == FT_IO_ERROR)
            MarkGone();
        return status;
    }

    FT_STATUS Read(void* Buffer, DWORD Count, DWORD* Returned) {
        *Returned = 0;
        std::unique_lock<std::mutex> lock(Lock_);
        const auto enough = [&] { return Queue_.size() >= Count || Gone_; };
        if (ReadTimeoutMs_ == 0)
            Arrived_.wait(lock, enough);
        else
            Arrived_.wait_for(lock, std::chrono::milliseconds(ReadTimeoutMs_), enough);
        if (Queue_.empty() && Gone_)
            return FT_IO_ERROR;
        const DWORD n = std::min<DWORD>(Count, static_cast<DWORD>(Queue_.size()));
        std::copy_n(Queue_.begin(), n, static_cast<uint8_t*>(Buffer));
        Queue_.erase(Queue_.begin(), Queue_.begin() + n);
        *Returned = n;
        return FT_OK;
    }

    FT_STATUS Status(DWORD* RxBytes, DWORD* TxBytes, DWORD* EventDWord) {
        std::lock_guard<std::mutex> lock(Lock_);
        if (Queue_.empty() && Gone_)
            return FT_IO_ERROR;
        *RxBytes = static_cast<DWORD>(Queue_.size());
        *TxBytes = 0;
        // Received characters: since the last look, or still waiting.
        *EventDWord = ArrivedSinceStatus_ || !Queue_.empty() ? FT_EVENT_RXCHAR : 0;
        ArrivedSinceStatus_ = false;
        return FT_OK;
    }

private:
    void MarkGone() {
        std::lock_guard<std::mutex> lock(Lock_);
        Gone_ = true;
        Arrived_.notify_all();
        if ((NotifyMask_ & FT_EVENT_RXCHAR) != 0 && NotifyEvent_ != nullptr)
            SetEvent(NotifyEvent_);
    }

    void Take(const uint8_t* Bytes, DWORD Count) {
        std::lock_guard<std::mutex> lock(Lock_);
        const size_t room = RxQueueCapacity - std::min(RxQueueCapacity, Queue_.size());
        Queue_.insert(Queue_.end(), Bytes, Bytes + std::min<size_t>(Count, room));
        ArrivedSinceStatus_ = true;
        Arrived_.notify_all();
        if ((NotifyMask_ & FT_EVENT_RXCHAR) != 0 && NotifyEvent_ != nullptr)
            SetEvent(NotifyEvent_);
    }

    // Reads Count bytes into Buffer, overlapped; false when the port has gone or
    // the device is closing.
    bool ReadPort(OVERLAPPED& Ov, uint8_t* Buffer, DWORD Count, DWORD& Got) {
        Got = 0;
        if (ReadFile(Port_, Buffer, Count, &Got, &Ov))
            return true; // the bytes were there already
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        const HANDLE waits[2] = {Ov.hEvent, StopEvent_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(Port_);
            GetOverlappedResult(Port_, &Ov, &Got, TRUE);
            return false;
        }
        return GetOverlappedResult(Port_, &Ov, &Got, FALSE) != 0;
    }

    void Read() {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<uint8_t> buffer(4096);
        int empty = 0; // reads in a row that completed with nothing: the port's end
        for (;;) {
            DWORD got = 0;
            if (!ReadPort(ov, buffer.data(), 1, got))
                break;
            if (got == 0) {
                if (++empty >= 3)
                    break;
                continue;
            }
            empty = 0;
            DWORD errors = 0;
            COMSTAT stat{};
            if (ClearCommError(Port_, &errors, &stat) && stat.cbInQue > 0) {
                DWORD more = 0;
                const DWORD want = std::min<DWORD>(stat.cbInQue, 4095);
                if (!ReadPort(ov, buffer.data() + 1, want, more))
                    more = 0;
                got += more;
            }
            Take(buffer.data(), got);
        }
        CloseHandle(ov.hEvent);
        if (WaitForSingleObject(StopEvent_, 0) != WAIT_OBJECT_0)
            MarkGone();
    }

    const HANDLE Port_;
    HANDLE StopEvent_ = nullptr;
    HANDLE WriteDone_ = nullptr;
    std::mutex WriteLock_; // the writing callers
    std::mutex Lock_;      // guards what follows: the reader thread and the callers
    std::condition_variable Arrived_;
    std::deque<uint8_t> Queue_;
    bool ArrivedSinceStatus_ = false;
    bool Gone_ = false;
    DWORD NotifyMask_ = 0;
    HANDLE NotifyEvent_ = nullptr;
    ULONG ReadTimeoutMs_ = 0; // 0: no limit, as FTDI's driver starts
    ULONG WriteTimeoutMs_ = 0;
    std::thread Reader_; // last: it starts once the rest exists
};

// Handles are small numbers, never pointers, so a stale one is recognised.
std::mutex DevicesLock;
std::map<uintptr_t, std::shared_ptr<TDevice>> Devices; // under DevicesLock
std::map<uintptr_t, TEntry> Opened; // what each open device is, under DevicesLock
uintptr_t NextHandle = 1;           // under DevicesLock
std::vector<TEntry> Snapshot;       // FT_CreateDeviceInfoList's, under DevicesLock

std::shared_ptr<TDevice> Find(FT_HANDLE Handle) {
    std::lock_guard<std::mutex> lock(DevicesLock);
    const auto it = Devices.find(reinterpret_cast<uintptr_t>(Handle));
    return it == Devices.end() ? nullptr : it->second;
}

FT_STATUS OpenPort(const TEntry& Entry, FT_HANDLE* Handle) {
    const std::wstring path = L"\\\\.\\" + Entry.Port;
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION
                   ? FT_DEVICE_NOT_OPENED
                   : FT_DEVICE_NOT_FOUND;
    // No time-outs: the reader's one-byte read waits until a byte comes.
    COMMTIMEOUTS timeouts{};
    SetCommTimeouts(port, &timeouts);
    auto device = std::make_shared<TDevice>(port);
    device->SetLine(115200, 8, 2, NOPARITY); // the adapter's line until told otherwise
    std::lock_guard<std::mutex> lock(DevicesLock);
    const uintptr_t id = NextHandle++;
    Devices[id] = device;
    Opened[id] = Entry;
    *Handle = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

} // namespace

#ifdef DOZ_STANDIN_STUCK
// Built as a driver that hangs: FT_CreateDeviceInfoList never returns and holds the
// driver's lock, which the DLL's unload takes too, as a driver that tidies up on unload
// does. A program ended while one of its threads is in that call must not run the DLLs'
// unload code (ExitProcess does: it would then never end). A slim reader/writer lock, for
// which neither system makes an exception at the process's end, as they do for a
// critical section that a thread cut off held.
namespace {
SRWLOCK StuckLock = SRWLOCK_INIT;
} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID) {
    if (Reason == DLL_PROCESS_DETACH) {
        AcquireSRWLockExclusive(&StuckLock);
        ReleaseSRWLockExclusive(&StuckLock);
    }
    return TRUE;
}
#endif

// Exported by name through FTD2XX.def (as FTDI's DLL exports them), and nothing else.
extern "C" {

FT_STATUS WINAPI FT_CreateDeviceInfoList(DWORD* NumDevs) {
#ifdef DOZ_STANDIN_STUCK
    AcquireSRWLockExclusive(&StuckLock);
    // What the test waits for before it sends Ctrl-C.
    const char said[] = "FTD2XX.DLL: stuck in FT_CreateDeviceInfoList\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, sizeof said - 1, &written, nullptr);
    Sleep(INFINITE);
#endif
    std::vector<TEntry> entries = ReadRegistry();
    for (const TEntry& entry : entries)
        if (entry.ListedOnce)
            DeleteFileW(entry.File.c_str());
    std::lock_guard<std::mutex> lock(DevicesLock);
    Snapshot = std::move(entries);
    *NumDevs = static_cast<DWORD>(Snapshot.size());
    return FT_OK;
}

FT_STATUS WINAPI FT_GetDeviceInfoDetail(DWORD Index, DWORD* Flags, DWORD* Type, DWORD* ID,
                                        DWORD* LocId, void* SerialNumber, void* Description,
                                        FT_HANDLE* Handle) {
    std::lock_guard<std::mutex> lock(DevicesLock);
    if (Index >= Snapshot.size())
        return FT_DEVICE_NOT_FOUND;
    const TEntry& entry = Snapshot[Index];
    // A device that another program holds: FTDI's driver gives its opened flag and
    // nothing of its serial number or description.
    *Flags = entry.Busy ? FT_FLAGS_OPENED : 0;
    *Type = FT_DEVICE_UNKNOWN;
    *ID = entry.UsbId; // 0: not a USB device
    *LocId = entry.UsbId != 0 ? 0x10 + Index : 0;
    std::strncpy(static_cast<char*>(SerialNumber), entry.Busy ? "" : entry.SerialNumber.c_str(),
                 15);
    static_cast<char*>(SerialNumber)[15] = '\0';
    std::strncpy(static_cast<char*>(Description), entry.Busy ? "" : entry.Description.c_str(), 63);
    static_cast<char*>(Description)[63] = '\0';
    *Handle = nullptr;
    return FT_OK;
}

// The device at that place among those attached now, as FTDI's driver counts them: not
// necessarily the one that FT_CreateDeviceInfoList listed there.
FT_STATUS WINAPI FT_Open(int DeviceNumber, FT_HANDLE* Handle) {
    const std::vector<TEntry> entries = ReadRegistry();
    if (DeviceNumber < 0 || static_cast<size_t>(DeviceNumber) >= entries.size())
        return FT_DEVICE_NOT_FOUND;
    const TEntry& entry = entries[static_cast<size_t>(DeviceNumber)];
    return entry.Busy ? FT_DEVICE_NOT_OPENED : OpenPort(entry, Handle);
}

// What the open device is: its type, id (0: not a USB device), serial number and
// description.
FT_STATUS WINAPI FT_GetDeviceInfo(FT_HANDLE Handle, DWORD* Type, DWORD* ID, char* SerialNumber,
                                  char* Description, void*) {
    std::lock_guard<std::mutex> lock(DevicesLock);
    const auto it = Opened.find(reinterpret_cast<uintptr_t>(Handle));
    if (it == Opened.end())
        return FT_INVALID_HANDLE;
    *Type = FT_DEVICE_UNKNOWN;
    *ID = 0;
    std::strncpy(SerialNumber, it->second.SerialNumber.c_str(), 15);
    SerialNumber[15] = '\0';
    std::strncpy(Description, it->second.Description.c_str(), 63);
    Description[63] = '\0';
    return FT_OK;
}

FT_STATUS WINAPI FT_OpenEx(void* Arg, DWORD Flags, FT_HANDLE* Handle) {
    if (Flags != FT_OPEN_BY_DESCRIPTION && Flags != FT_OPEN_BY_SERIAL_NUMBER)
        return FT_NOT_SUPPORTED;
    const std::string arg = static_cast<const char*>(Arg);
    FT_STATUS first = FT_DEVICE_NOT_FOUND;
    bool tried = false;
    for (const TEntry& entry : ReadRegistry()) {
        const std::string& key =
            Flags == FT_OPEN_BY_SERIAL_NUMBER ? entry.SerialNumber : entry.Description;
        if (key.empty() || key != arg)
            continue;
        const FT_STATUS status = entry.Busy ? FT_DEVICE_NOT_OPENED : OpenPort(entry, Handle);
        if (status == FT_OK)
            return FT_OK;
        if (!tried)
            first = status;
        tried = true;
    }
    return first;
}

FT_STATUS WINAPI FT_Close(FT_HANDLE Handle) {
    std::shared_ptr<TDevice> device;
    {
        std::lock_guard<std::mutex> lock(DevicesLock);
        const auto it = Devices.find(reinterpret_cast<uintptr_t>(Handle));
        if (it == Devices.end())
            return FT_INVALID_HANDLE;
        device = std::move(it->second);
        Devices.erase(it);
        Opened.erase(reinterpret_cast<uintptr_t>(Handle));
    }
    return FT_OK; // the device closes its port as the last reference goes
}

FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE Handle, UCHAR LatencyMs) {
    if (!Find(Handle))
        return FT_INVALID_HANDLE;
    return LatencyMs >= 1 ? FT_OK : FT_INVALID_PARAMETER;
}

FT_STATUS WINAPI FT_SetUSBParameters(FT_HANDLE Handle, ULONG, ULONG) {
    return Find(Handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS WINAPI FT_SetBaudRate(FT_HANDLE Handle, ULONG BaudRate) {
    const auto device = Find(Handle);
    return device ? device->SetLine(BaudRate, 0, 0, 0) : FT_INVALID_HANDLE;
}

FT_STATUS WINAPI FT_SetChars(FT_HANDLE Handle, UCHAR, UCHAR, UCHAR, UCHAR) {
    return Find(Handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS WINAPI FT_SetDataCharacteristics(FT_HANDLE Handle, UCHAR Bits, UCHAR StopBits,
                                           UCHAR Parity) {
    const auto device = Find(Handle);
    if (!device)
        return FT_INVALID_HANDLE;
    if ((Bits != 7 && Bits != 8) || (StopBits != 0 && StopBits != 2) || Parity > 4)
        return FT_INVALID_PARAMETER;
    return device->SetLine(0, Bits, StopBits, Parity);
}

FT_STATUS WINAPI FT_SetTimeouts(FT_HANDLE Handle, ULONG ReadMs, ULONG WriteMs) {
    const auto device = Find(Handle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->SetTimeouts(ReadMs, WriteMs);
    return FT_OK;
}

FT_STATUS WINAPI FT_SetEventNotification(FT_HANDLE Handle, DWORD Mask, void* Param) {
    const auto device = Find(Handle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->SetNotification(Mask, static_cast<HANDLE>(Param));
    return FT_OK;
}

FT_STATUS WINAPI FT_Purge(FT_HANDLE Handle, ULONG Mask) {
    const auto device = Find(Handle);
    if (!device)
        return FT_INVALID_HANDLE;
    device->Purge(Mask);
    return FT_OK;
}

FT_STATUS WINAPI FT_Write(FT_HANDLE Handle, void* Buffer, DWORD Count, DWORD* Written) {
    const auto device = Find(Handle);
    return device ? device->Write(Buffer, Count, Written) : FT_INVALID_HANDLE;
}

FT_STATUS WINAPI FT_GetStatus(FT_HANDLE Handle, DWORD* RxBytes, DWORD* TxBytes, DWORD* EventDWord) {
    const auto device = Find(Handle);
    return device ? device->Status(RxBytes, TxBytes, EventDWord) : FT_INVALID_HANDLE;
}

FT_STATUS WINAPI FT_Read(FT_HANDLE Handle, void* Buffer, DWORD Count, DWORD* Returned) {
    const auto device = Find(Handle);
    return device ? device->Read(Buffer, Count, Returned) : FT_INVALID_HANDLE;
}

} // extern "C"
