/*
 * Sets SO_EXCLUSIVEADDRUSE, which has to be done before bind to have effect.
 */
#include "ListenPort.h"

#include <winsock2.h>

bool HoldListeningPortAlone(std::uintptr_t Socket) {
    const BOOL yes = TRUE;
    return setsockopt(static_cast<SOCKET>(Socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&yes), sizeof yes) == 0;
}
