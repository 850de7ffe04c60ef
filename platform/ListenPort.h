#pragma once
// A listening socket that holds its port alone.
#include <cstdint>

// Sets, on Socket (the system's handle, before its bind), what makes the bind fail while
// any other socket (this program's, another station's, any program's) holds the port:
// Linux: SO_REUSEADDR alone, so that a restarted program binds while the last one's
// connections wait out TIME_WAIT, and never SO_REUSEPORT, which would let two listen at
// once and the kernel share the requests between them. Windows: SO_EXCLUSIVEADDRUSE,
// without which a later program that binds with SO_REUSEADDR could take the port over.
// False when the system refuses the option.
bool HoldListeningPortAlone(std::uintptr_t Socket);
