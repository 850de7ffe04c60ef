#pragma once
// The module's program-memory image that the programmer installs, compiled in.
#include <cstdint>

// Release P.54 of 9 February 2011: the whole 64 KiB program memory of the module.
constexpr int FirmwareImageSize = 65536;
extern const uint8_t FirmwareImage[FirmwareImageSize];

// True when the build carries the stand-in image shipped with the sources (decided by
// its content), not the module's real program: such a build must never reach a real
// module, so it opens virtual devices only.
extern const bool FirmwareImageIsStandIn;

// The SHA-256 of the 64 KiB image, in lower-case hex: which image a run sent.
extern const char* const FirmwareImageSha256;

// The release the window names.
inline constexpr const char* FirmwareRelease = "P.54";

// A run sends addresses 0x0000..0xCFFF; everything above is erased memory.
constexpr int SendLength = 53248;
