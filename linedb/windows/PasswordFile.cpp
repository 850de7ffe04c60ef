/*
 * Reads the password from a file only after walking the access list of the open handle. An entry
 * that lets anyone but the owner, the system or the administrators read or write refuses the file.
 * Later steps are skipped once ok is false, but the descriptor and the handle are released on
 * every path after the open.
 */
#include "PasswordFile.h"

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

namespace {

std::wstring Wide(const std::string& Utf8) {
    // The first call only measures, the second converts. As the length is given explicitly, n
    // counts no terminating zero; the wstring adds its own.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), out.data(), n);
    return out;
}

// The SIDs that may read any file anyway: the system and the administrators.
bool IsSystemOrAdministrators(PSID Sid) {
    return IsWellKnownSid(Sid, WinLocalSystemSid) != FALSE ||
           IsWellKnownSid(Sid, WinBuiltinAdministratorsSid) != FALSE;
}

} // namespace

bool ReadPasswordFile(const std::string& Path, std::string& Password, std::string& Error) {
    const std::wstring path = Wide(Path);
    // Checked on the open handle, so that what is checked is what is read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Error = "cannot read the password file " + Path + " (error " +
                std::to_string(GetLastError()) + ")";
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // This needs the READ_CONTROL right requested at the open. owner and dacl point into
    // descriptor, which must therefore stay allocated until the loop below is done.
    bool ok = GetSecurityInfo(file, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
    if (!ok)
        Error = "cannot read the permissions of the password file " + Path;
    else if (dacl == nullptr) {
        ok = false; // no list at all: everyone may do everything
        Error = "the password file " + Path + " may be read by everyone; make it its owner's alone";
    }
    // An empty list, unlike a missing one, grants nobody anything, so the loop finds nothing to
    // refuse.
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (GetAce(dacl, i, &ace) == FALSE)
            continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        // A deny entry can only take rights away, so it cannot open the file to others.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The SID starts in SidStart and runs on past the structure, so its address is used, not
        // its value.
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // Writing counts as well as reading. An entry that grants only READ_CONTROL, for example,
        // has none of these bits and passes.
        const DWORD reads = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                            GENERIC_WRITE | GENERIC_ALL;
        if ((allowed->Mask & reads) != 0 && EqualSid(sid, owner) == FALSE &&
            !IsSystemOrAdministrators(sid)) {
            ok = false;
            Error = "the password file " + Path +
                    " may be read or written by others than its owner; make it its owner's "
                    "alone (icacls FILE /inheritance:r /grant:r %USERNAME%:R)";
        }
    }
    if (descriptor != nullptr)
        LocalFree(descriptor);
    std::string text;
    char buf[4096];
    while (ok) {
        DWORD n = 0;
        // The end of the file is a success with n at 0. After a failure n is 0 too, so both leave
        // the loop below.
        if (ReadFile(file, buf, sizeof buf, &n, nullptr) == FALSE) {
            ok = false;
            Error = "cannot read the password file " + Path;
        }
        if (n == 0)
            break;
        text.append(buf, n);
    }
    CloseHandle(file);
    return ok && PasswordFromFirstLine(Path, text, Password, Error);
}
