// doz-flash --all at a production station's scale: sixteen paced device twins (the wire
// time of 115200 baud and the USB latency, as with real adapters) against one run with
// one twin. Gives the wall time of --all relative to the single run's (target: at most
// 1.05 times) and doz-flash's own CPU time (user + system of the child, from wait4)
// per adapter relative to the single run's (target: within 10 %). The twins are
// children of their own, so their work is not counted as the program's.
//
// Usage: flash_scale_bench [ADAPTERS] (default 16). Takes about three full runs' time:
// one run before and one after --all, whose mean is the reference, so that a change in
// the machine's load during the measurement shows rather than tilting the figure.
#include "RuntimeDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double WallTarget = 1.05;
constexpr double CpuTarget = 1.10;

pid_t Spawn(const char* Path, std::vector<std::string> Args, const std::string& Output = {}) {
    Args.insert(Args.begin(), Path);
    std::vector<char*> argv;
    for (std::string& a : Args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!Output.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, Path, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s\n", Path);
        std::exit(1);
    }
    return pid;
}

// The child's exit status (-1 when a signal ended it) and, in Cpu, its CPU seconds.
int Wait(pid_t Pid, double* Cpu = nullptr) {
    int status = 0;
    rusage usage{};
    wait4(Pid, &status, 0, &usage);
    if (Cpu != nullptr)
        *Cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& Path) {
    std::ifstream in(Path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string LoadAverage() {
    std::string text = Slurp("/proc/loadavg");
    const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return third == std::string::npos ? text : text.substr(0, third);
}

struct TMeasure {
    bool Ok = false;    // status 0 and every module's memory equal to the image
    double Wall = 0;    // seconds, from doz-flash's start to its end
    double Cpu = 0;     // doz-flash's user + system seconds
    double TwinCpu = 0; // the twins' together: the machine's share that the hardware does
};

// Runs doz-flash with Args against Count paced twins, each with its own serial number.
TMeasure Measure(const std::string& Dir, int Count, std::vector<std::string> Args) {
    std::vector<pid_t> twins;
    for (int i = 0; i < Count; ++i) {
        const std::string name = std::to_string(Count) + "-" + std::to_string(i);
        twins.push_back(Spawn(DOZ_SIM_PATH,
                              {"--pace", "--serial", "SCALE" + std::to_string(i), "--ready-file",
                               Dir + "/ready-" + name, "--verdict", Dir + "/verdict-" + name},
                              "/dev/null"));
        while (!std::filesystem::exists(Dir + "/ready-" + name))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TMeasure m;
    const auto start = std::chrono::steady_clock::now();
    const int status =
        Wait(Spawn(DOZ_FLASH_PATH, std::move(Args), Dir + "/out-" + std::to_string(Count)), &m.Cpu);
    m.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.Ok = status == 0;
    if (status != 0)
        std::printf("doz-flash ended with status %d\n", status);
    for (int i = 0; i < Count; ++i) {
        kill(twins[i], SIGTERM);
        double cpu = 0;
        Wait(twins[i], &cpu);
        m.TwinCpu += cpu;
        const std::string verdict =
            Slurp(Dir + "/verdict-" + std::to_string(Count) + "-" + std::to_string(i));
        if (verdict.find("\"memory_matches_image\": true") == std::string::npos) {
            std::printf("twin SCALE%d: the memory does not equal the image\n", i);
            m.Ok = false;
        }
    }
    return m;
}

} // namespace

int main(int argc, char** argv) {
    const int adapters = argc > 1 ? std::atoi(argv[1]) : 16;
    if (adapters < 2) {
        std::fprintf(stderr, "usage: flash_scale_bench [ADAPTERS >= 2]\n");
        return 64;
    }
    const TScopedRuntimeDir runtime; // the twins and doz-flash inherit it
    const std::string& dir = runtime.Path();
    std::printf("load average at the start: %s\n", LoadAverage().c_str());
    std::fflush(stdout);
    const TMeasure before = Measure(dir, 1, {"--no-tones"});
    const TMeasure all = Measure(dir, adapters, {"--all", "--no-tones"});
    const TMeasure after = Measure(dir, 1, {"--no-tones"});
    std::printf("load average at the end:   %s\n", LoadAverage().c_str());
    if (!before.Ok || !all.Ok || !after.Ok) {
        std::printf("a run failed or a module's memory does not equal the image\n");
        return 1;
    }
    const double wall = (before.Wall + after.Wall) / 2;
    const double cpu = (before.Cpu + after.Cpu) / 2;
    const double wallRatio = all.Wall / wall;
    const double cpuRatio = all.Cpu / adapters / cpu;
    std::printf("one run, 1 paced twin:    %.2f s wall, %.3f s CPU (before %.2f s / %.3f s, "
                "after %.2f s / %.3f s)\n",
                wall, cpu, before.Wall, before.Cpu, after.Wall, after.Cpu);
    std::printf("--all, %d paced twins:    %.2f s wall, %.3f s CPU, %.3f s CPU per adapter\n",
                adapters, all.Wall, all.Cpu, all.Cpu / adapters);
    std::printf("the twins' CPU:           %.3f s for the one, %.3f s for the %d (not counted "
                "above: a real adapter does that work)\n",
                (before.TwinCpu + after.TwinCpu) / 2, all.TwinCpu, adapters);
    std::printf("wall: --all / one run:    %.3f x (target <= %.2f x)\n", wallRatio, WallTarget);
    std::printf("CPU per adapter / one run: %.3f x (target <= %.2f x)\n", cpuRatio, CpuTarget);
    std::printf("every module's memory equals the image\n");
    return wallRatio <= WallTarget && cpuRatio <= CpuTarget ? 0 : 2;
}
