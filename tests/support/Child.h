#pragma once
// The programs under test (doz-sim, doz-flash) as child processes of a test or a
// benchmark, and the files they leave.
#include <string>
#include <sys/types.h>
#include <vector>

// Starts the program at Path with Args (Path itself is argv[0]), in this process's
// environment but for Env's "NAME=VALUE" entries, which take the place of their names';
// its standard output goes to Out and its standard error to Err, each inherited when -1.
// -1 when it cannot be started.
pid_t SpawnChild(const std::string& Path, std::vector<std::string> Args, int Out = -1, int Err = -1,
                 std::vector<std::string> Env = {});

// Waits for the child Pid to end; its exit status, -1 when a signal ended it. Cpu, when
// given, gets the user and system seconds the child used.
int WaitChild(pid_t Pid, double* Cpu = nullptr);

// The whole content of the file at Path; empty when it cannot be read.
std::string ReadWholeFile(const std::string& Path);

// As SpawnChild; a program that cannot be started ends this one with status 1, said on
// standard error (for benchmarks, which have nothing to measure then).
pid_t SpawnChildOrExit(const std::string& Path, std::vector<std::string> Args, int Out = -1,
                       int Err = -1);
