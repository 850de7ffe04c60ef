#pragma once
// The password file that --database-password names: each system's check that only its
// owner may read it (linedb/linux/, linedb/windows/).
#include <string>

// The file's first line (without its line end). False, with the reason in Error, when
// it cannot be read, is not a plain file, or others than its owner (this user) may read
// or write it.
bool ReadPasswordFile(const std::string& Path, std::string& Password, std::string& Error);

// The password on Text's first line (without its line end), as both systems' readers take
// it from the file's text; false, with the reason in Error, when that line is empty.
inline bool PasswordFromFirstLine(const std::string& Path, const std::string& Text,
                                  std::string& Password, std::string& Error) {
    Password = Text.substr(0, Text.find_first_of("\r\n"));
    if (Password.empty()) {
        Error = "the password file " + Path + " holds no password on its first line";
        return false;
    }
    return true;
}
