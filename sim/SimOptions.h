#pragma once
// doz-sim's command line and exit statuses.
#include "DeviceTwin.h"

#include <string>

struct TSimOptions {
    sim::TwinOptions Twin;   // what the twin is and does
    std::string ReadyFile;   // --ready-file: the link's path goes there once registered
    std::string ImageFile;   // --image: the reference image; empty: the built-in one
    std::string VerdictFile; // --verdict
    std::string DumpFile;    // --dump-memory
    std::string ControlPath; // --control: the named pipe of commands
    bool CheckOnly = false;  // --is-registered
    double IdleSeconds = 0;  // --exit-when-idle; 0: run until a signal
};

enum class TSimParse { Run, Help, Bad };

// Reads the command line: Run with Options filled, Help for --help, or Bad with the
// reason in Error for one that makes no sense. Options are checked in the order given,
// and the first bad one is the one said.
TSimParse ParseSimOptions(int argc, char** argv, TSimOptions& Options, std::string& Error);

// The text of --help.
extern const char* const SimUsage;

constexpr int SimExitUsage = 2;
