#pragma once
// The twin's end of the serial line: a pseudo-terminal whose slave stands in for the
// adapter's device node.
#include <string>

namespace sim {

struct PseudoTerminal {
    int Master = -1;    // the twin reads and writes here; non-blocking
    int KeepSlave = -1; // the twin's own slave descriptor (see Open)
    std::string SlavePath;
};

// Opens a raw pseudo-terminal. The twin keeps a slave descriptor of its own so that
// the master never hangs up while the programmer has the device closed between runs.
// "" or the reason.
std::string OpenPseudoTerminal(PseudoTerminal& pty);
void ClosePseudoTerminal(PseudoTerminal& pty);

// Makes a terminal raw: no echo, no line editing, no translation, 8 bits.
bool MakeRaw(int fd);

} // namespace sim
