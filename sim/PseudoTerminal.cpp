/*
 * Opens a pseudo-terminal pair and sets it up like the adapter's serial line. OpenPseudoTerminal
 * fills the struct step by step, and a failure at any step hands the half-filled struct to
 * ClosePseudoTerminal, which relies on -1 marking a descriptor that was not opened.
 */
#include "PseudoTerminal.h"

#include "SysText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

bool MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    // The adapter's line: 115200 baud, 8 data bits, 2 stop bits, no parity.
    tio.c_cflag |= CSTOPB | CLOCAL | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // A blocking read returns as soon as one byte is there, with no timeout.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

std::string OpenPseudoTerminal(PseudoTerminal& pty) {
    auto fail = [&pty](const char* what) {
        // The text is built before the close, which could overwrite errno.
        std::string error = std::string(what) + ": " + SysErrorText(errno);
        ClosePseudoTerminal(pty);
        return error;
    };
    pty.Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (pty.Master < 0)
        return fail("cannot open a pseudo-terminal");
    // The slave cannot be opened until the master has been unlocked.
    if (grantpt(pty.Master) != 0 || unlockpt(pty.Master) != 0)
        return fail("cannot unlock the pseudo-terminal");
    char name[128];
    if (ptsname_r(pty.Master, name, sizeof name) != 0)
        return fail("cannot name the pseudo-terminal");
    pty.SlavePath = name;
    pty.KeepSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.KeepSlave < 0)
        return fail("cannot open the pseudo-terminal's slave");
    // Raw before anyone can see it: an echo would send the PC's frames straight back.
    if (!MakeRaw(pty.KeepSlave))
        return fail("cannot make the pseudo-terminal raw");
    return {};
}

void ClosePseudoTerminal(PseudoTerminal& pty) {
    if (pty.KeepSlave >= 0)
        close(pty.KeepSlave);
    if (pty.Master >= 0)
        close(pty.Master);
    // Resetting the fields makes a second close harmless.
    pty.KeepSlave = -1;
    pty.Master = -1;
    pty.SlavePath.clear();
}

} // namespace sim
