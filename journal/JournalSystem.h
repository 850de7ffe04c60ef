#pragma once
// What the journal needs of the operating system: the file, its lock, local time and
// the program's name. journal/linux/ and journal/windows/ implement it; the records,
// their JSON lines and the reading of lines are common (Journal.cpp).
#include <ctime>
#include <string>

namespace journal_system {

// The local time of T; false when the system cannot say it.
bool LocalTime(std::time_t T, std::tm& Local);

// Appends Line (with its newline) to the journal at Path with a single write in append
// mode, under an exclusive lock on the whole file, then flushes it to the disk. Makes
// the missing folders. A line that follows a writer's broken half line gets a newline
// before it. False, with the reason in Error, when the line was not written whole.
bool AppendLine(const std::string& Path, std::string Line, std::string& Error);

// The whole journal at Path, read under a shared lock, so that a writer's line is either
// all there or not yet there. False, with the reason in Error, when it cannot be read.
// A file that does not exist (nor its folder) reads as empty, with Missing set.
bool ReadAll(const std::string& Path, std::string& Text, std::string& Error, bool& Missing);

// The running program's short name, for what it says on standard error.
std::string ProgramName();

} // namespace journal_system
