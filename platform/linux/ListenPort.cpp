/*
 * Sets SO_REUSEADDR; Linux still refuses a bind while another socket listens.
 */
#include "ListenPort.h"

#include <sys/socket.h>

bool HoldListeningPortAlone(std::uintptr_t Socket) {
    const int yes = 1;
    return setsockopt(static_cast<int>(Socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}
