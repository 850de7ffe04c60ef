#pragma once
// Intel HEX, the form in which PIC18 toolchains hand out a program, to and from the
// module's 64 KiB program-memory image. Pure functions over bytes: the build's
// image converter and its tests (and any fuzzer) call them alike.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t ProgramMemoryBytes = 65536;
using TProgramImage = std::array<uint8_t, ProgramMemoryBytes>;

// Reads Intel HEX into Image: data records (00), end of file (01), extended segment
// (02) and extended linear (04) addresses; start addresses (03, 05) say where the
// program begins and are checked and skipped. Bytes no record gives are 0xFF, the
// erased value. False, with Error naming the line, for a malformed line, a bad
// checksum, an unknown record type, a byte at or above 0x10000, a byte that an
// earlier record gave another value, a record after the end of file, or no end
// of file. Lines may end in CR LF; blank lines are skipped.
bool ReadIntelHex(std::string_view Text, TProgramImage& Image, std::string& Error);

// Image as Intel HEX: 16 data bytes a record, rows of erased memory (all 0xFF) left
// out, an extended linear address record first and the end-of-file record last.
std::string WriteIntelHex(const TProgramImage& Image);

// Whether File is to be read as Intel HEX rather than taken as a raw image: its
// first non-blank byte is ':' and, if it has the raw image's size, it is all text.
bool LooksLikeIntelHex(std::string_view File);
