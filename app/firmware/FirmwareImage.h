#pragma once
// The module's program-memory image that the programmer installs, compiled in.
#include <cstdint>

// Release P.54 of 9 February 2011: the whole 64 KiB program memory of the module.
constexpr int FirmwareImageSize = 65536;
extern const uint8_t FirmwareImage[FirmwareImageSize];

// A run sends addresses 0x0000..0xCFFF; everything above is erased memory.
constexpr int SendLength = 53248;
