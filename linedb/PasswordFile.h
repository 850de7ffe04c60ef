#pragma once
// The password file that --database-password names: each system's check that only its
// owner may read it (linedb/linux/, linedb/windows/).
#include <string>

// The file's first line (without its line end). False, with the reason in Error, when
// it cannot be read, is not a plain file, or others than its owner (this user) may read
// or write it.
bool ReadPasswordFile(const std::string& Path, std::string& Password, std::string& Error);
