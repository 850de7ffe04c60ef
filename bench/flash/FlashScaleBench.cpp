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
#include "Child.h"
#include "RuntimeDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double WallTarget = 1.05;
constexpr double CpuTarget = 1.10;

std::string LoadAverage() {
    std::string text = ReadWholeFile("/proc/loadavg");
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
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < Count; ++i) {
        const std::string name = std::to_string(Count) + "-" + std::to_string(i);
        twins.push_back(
            SpawnChildOrExit(DOZ_SIM_PATH,
                             {"--pace", "--serial", "SCALE" + std::to_string(i), "--ready-file",
                              Dir + "/ready-" + name, "--verdict", Dir + "/verdict-" + name},
                             quiet));
        while (!std::filesystem::exists(Dir + "/ready-" + name))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(quiet);
    TMeasure m;
    const int out = open((Dir + "/out-" + std::to_string(Count)).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = std::chrono::steady_clock::now();
    const int status = WaitChild(SpawnChildOrExit(DOZ_FLASH_PATH, std::move(Args), out), &m.Cpu);
    close(out);
    m.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.Ok = status == 0;
    if (status != 0)
        std::printf("doz-flash ended with status %d\n", status);
    for (int i = 0; i < Count; ++i) {
        kill(twins[i], SIGTERM);
        double cpu = 0;
        WaitChild(twins[i], &cpu);
        m.TwinCpu += cpu;
        const std::string verdict =
            ReadWholeFile(Dir + "/verdict-" + std::to_string(Count) + "-" + std::to_string(i));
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
