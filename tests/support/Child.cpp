/*
 * Starts programs with posix_spawn, reaps them with wait4 and reads back files they leave. A pid
 * from SpawnChild goes to WaitChild, which collects the exit status and the processor time in one
 * call.
 */
#include "Child.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

pid_t SpawnChild(const std::string& Path, std::vector<std::string> Args, int Out, int Err,
                 std::vector<std::string> Env) {
    Args.insert(Args.begin(), Path);
    std::vector<char*> argv;
    // Pointers are taken after Path is inserted, since the insertion may move the strings; Args
    // and Env must then stay untouched until posix_spawn returns.
    for (std::string& a : Args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : Env)
        envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
        // Keeping the '=' makes the match exact: an Env entry "PATH=/x" drops the inherited
        // "PATH=/bin" but leaves "PATHS=1".
        const std::string_view name(*e, std::strcspn(*e, "=") + 1); // with its '='
        if (std::none_of(Env.begin(), Env.end(),
                         [&](const std::string& mine) { return mine.rfind(name, 0) == 0; }))
            envp.push_back(*e);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (Out >= 0)
        posix_spawn_file_actions_adddup2(&actions, Out, 1);
    if (Err >= 0)
        posix_spawn_file_actions_adddup2(&actions, Err, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, Path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

pid_t SpawnChildOrExit(const std::string& Path, std::vector<std::string> Args, int Out, int Err) {
    const pid_t pid = SpawnChild(Path, std::move(Args), Out, Err);
    if (pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", Path.c_str());
        std::exit(1);
    }
    return pid;
}

int WaitChild(pid_t Pid, double* Cpu) {
    int status = 0;
    rusage usage{};
    if (wait4(Pid, &status, 0, &usage) != Pid)
        return -1;
    // Microseconds are summed before dividing, so 1.9 s user and 0.3 s system give 1 + 1200000 /
    // 1e6 = 2.2.
    if (Cpu != nullptr)
        *Cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadWholeFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
