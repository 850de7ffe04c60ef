#pragma once
// doz-sim's --control: the named pipe of commands that makes the twin a production
// station's far side, and what each command does to the twin.
#include "DeviceTwin.h"

#include <string>
#include <vector>

// The named pipe of --control: commands, one per line, from any number of writers.
class ControlPipe {
public:
    ControlPipe() = default;
    ControlPipe(const ControlPipe&) = delete;
    ControlPipe& operator=(const ControlPipe&) = delete;
    ~ControlPipe();

    // "" or the reason the pipe cannot be used.
    std::string Open(const std::string& path);

    int Fd() const { return Read_; }

    // The whole lines that have come; a partial line waits for its end.
    std::vector<std::string> ReadLines();

private:
    std::string Path_;
    bool Made_ = false;
    int Read_ = -1;
    int Keep_ = -1;
    std::string Pending_;
};

// Carries out one command of the control pipe; what was done, for standard error.
std::string Obey(sim::DeviceTwin& twin, const sim::TwinOptions& opt, const std::string& line);
