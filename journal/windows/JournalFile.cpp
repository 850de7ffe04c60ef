// The journal's file on Windows: one write in append mode under LockFileEx on the whole
// file, FlushFileBuffers, the journal under %LOCALAPPDATA%. Paths are UTF-8 (what the
// program itself makes); a path that is not, such as a narrow command line's, is taken
// in the ANSI code page.
#include "Journal.h"
#include "JournalSystem.h"

#include <shlobj.h>
#include <windows.h>

#include <string_view>

namespace {

std::wstring Wide(std::string_view Text) {
    if (Text.empty())
        return {};
    const int size = static_cast<int>(Text.size());
    UINT codePage = CP_UTF8;
    int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, Text.data(), size, nullptr, 0);
    if (length == 0) {
        codePage = CP_ACP;
        length = MultiByteToWideChar(codePage, 0, Text.data(), size, nullptr, 0);
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, Text.data(), size, wide.data(), length);
    return wide;
}

std::string Utf8(std::wstring_view Text) {
    if (Text.empty())
        return {};
    const int size = static_cast<int>(Text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, Text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// What went wrong, in the system's words. Code is taken first, before building What can
// touch the thread's last error.
std::string SystemError(DWORD Code, const std::string& What) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text = length > 0 ? std::wstring(message, length) : std::wstring();
    if (message != nullptr)
        LocalFree(message);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    return What + ": " + (text.empty() ? "error " + std::to_string(Code) : Utf8(text));
}

// A file handle that holds a lock on the whole file while it lives, or no lock after
// Lock failed; both go with it.
class TLockedFile {
public:
    explicit TLockedFile(HANDLE File) : File(File) {}
    ~TLockedFile() {
        if (Locked) {
            OVERLAPPED whole{};
            UnlockFileEx(File, 0, MAXDWORD, MAXDWORD, &whole);
        }
        if (File != INVALID_HANDLE_VALUE)
            CloseHandle(File);
    }
    TLockedFile(const TLockedFile&) = delete;
    TLockedFile& operator=(const TLockedFile&) = delete;
    HANDLE Get() const { return File; }
    bool Open() const { return File != INVALID_HANDLE_VALUE; }

    // Waits for the lock on every byte the file has or will have.
    bool Lock(bool Exclusive) {
        OVERLAPPED whole{};
        Locked = LockFileEx(File, Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD,
                            &whole) != 0;
        return Locked;
    }

private:
    const HANDLE File;
    bool Locked = false;
};

// Makes the folders of Path that are missing. Under %LOCALAPPDATA% they inherit the
// user's own permissions, which keep other users out.
bool MakeDirectories(const std::wstring& Path, std::string& Error) {
    const size_t last = Path.find_last_of(L"\\/");
    if (last == std::wstring::npos || last == 0)
        return true;
    // Past a drive ("C:\") or a share ("\\server\share\"): those are not ours to make.
    size_t from = 0;
    if (Path.size() > 2 && Path[1] == L':')
        from = 3;
    else if (Path.rfind(L"\\\\", 0) == 0) {
        const size_t server = Path.find_first_of(L"\\/", 2);
        const size_t share =
            server == std::wstring::npos ? server : Path.find_first_of(L"\\/", server + 1);
        from = share == std::wstring::npos ? Path.size() : share + 1;
    }
    for (size_t end = Path.find_first_of(L"\\/", from); end != std::wstring::npos && end <= last;
         end = Path.find_first_of(L"\\/", end + 1)) {
        if (end == 0 || Path[end - 1] == L'\\' || Path[end - 1] == L'/')
            continue;
        const std::wstring part = Path.substr(0, end);
        if (CreateDirectoryW(part.c_str(), nullptr) == 0 &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            const DWORD code = GetLastError();
            Error = SystemError(code, "cannot make " + Utf8(part));
            return false;
        }
    }
    return true;
}

} // namespace

namespace journal_system {

bool LocalTime(std::time_t T, std::tm& Local) {
    return localtime_s(&Local, &T) == 0;
}

bool AppendLine(const std::string& Path, std::string Line, std::string& Error) {
    if (Path.empty()) {
        Error = "no journal file: the folder LOCALAPPDATA is not known";
        return false;
    }
    const std::wstring path = Wide(Path);
    if (!MakeDirectories(path, Error))
        return false;
    // Append mode: every write goes to the end of the file, wherever that is by then.
    // Read too: the last byte tells whether the line before ends.
    TLockedFile file(CreateFileW(path.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Open()) {
        const DWORD code = GetLastError();
        Error = SystemError(code, "cannot open " + Path);
        return false;
    }
    if (!file.Lock(true)) {
        const DWORD code = GetLastError();
        Error = SystemError(code, "cannot lock " + Path);
        return false;
    }
    // A writer that died in the middle of its line (a crash, a full disk) left it without
    // its newline: this line starts on a line of its own, so only the broken one is lost.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.Get(), &size) != 0 && size.QuadPart > 0) {
        OVERLAPPED at{};
        const auto offset = static_cast<ULONGLONG>(size.QuadPart - 1);
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(file.Get(), &last, 1, &got, &at) != 0 && got == 1 && last != '\n')
            Line.insert(Line.begin(), '\n');
    }
    DWORD written = 0;
    if (WriteFile(file.Get(), Line.data(), static_cast<DWORD>(Line.size()), &written, nullptr) ==
            0 ||
        written != Line.size()) {
        // An append-only handle cannot take a part back; the next line starts a line of
        // its own after it (see above), so only this one is lost.
        const DWORD code = GetLastError();
        Error = written == 0 ? SystemError(code, "cannot write " + Path)
                             : "cannot write " + Path + ": only part of the line went";
        return false;
    }
    if (FlushFileBuffers(file.Get()) == 0) {
        const DWORD code = GetLastError();
        Error = SystemError(code, "cannot flush " + Path);
        return false;
    }
    return true;
}

bool ReadAll(const std::string& Path, std::string& Text, std::string& Error, bool& Missing) {
    TLockedFile file(CreateFileW(Wide(Path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Missing = false;
    if (!file.Open()) {
        const DWORD code = GetLastError();
        Missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        if (Missing)
            return true;
        Error = SystemError(code, "cannot open " + Path);
        return false;
    }
    // Windows' locks bind every handle: under our writers' exclusive lock this read
    // would fail rather than see half a line, so it waits for its shared one.
    file.Lock(false);
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (ReadFile(file.Get(), buf, sizeof buf, &got, nullptr) == 0) {
            const DWORD code = GetLastError();
            Error = SystemError(code, "cannot read " + Path);
            return false;
        }
        if (got == 0)
            return true;
        Text.append(buf, got);
    }
}

std::string ProgramName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring_view name(path, length);
    if (const size_t slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    if (const size_t dot = name.rfind(L'.'); dot != std::wstring_view::npos)
        name = name.substr(0, dot);
    return name.empty() ? std::string("doz-flash") : Utf8(name);
}

} // namespace journal_system

std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = 256;
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &size) == 0)
        return {};
    return Utf8(std::wstring_view(name, size));
}

std::string DefaultJournalPath() {
    std::wstring base;
    if (const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0); length > 1) {
        base.resize(length);
        base.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), length));
    }
    if (base.empty()) {
        PWSTR known = nullptr;
        if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK)
            base = known;
        CoTaskMemFree(known);
    }
    if (base.empty())
        return {};
    return Utf8(base) + "\\doz-programmer\\runs.jsonl";
}
