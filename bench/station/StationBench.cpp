// doz-flash --watch with many adapters against one run with one adapter: the wall time
// until every module is programmed, and the program's CPU time per adapter. Paced
// device twins (the wire time of 115200 baud and the USB latency), each with a module
// attached from the start, so that the figure is what a workshop would see when it
// attaches all modules at once. Targets: wall at most 1.05 times one run's, CPU per
// adapter within 10 % of one run's.
//
// The station's wall time runs from its start to its last "programmed" line: it includes
// the first listing of the adapters and the first mode query (up to half a second)
// that a single run does not make. Its CPU time, taken when it has ended after Ctrl-C,
// includes the queries every half second while it waits for the modules to go.
//
// Usage: station_bench [ADAPTERS] (default 16). Takes about three full runs' time.
#include "Child.h"
#include "RuntimeDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double WallTarget = 1.05;
constexpr double CpuTarget = 1.10;

struct TFigure {
    double Wall = -1; // seconds; -1: a run failed or a memory does not match
    double Cpu = 0;   // doz-flash's user + system seconds
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Adapters paced twins; with Watch, doz-flash --watch until each module is programmed,
// else one plain run.
TFigure Measure(const std::string& Dir, int Adapters, bool Watch) {
    static int round = 0;
    ++round;
    std::vector<pid_t> twins;
    std::vector<std::string> verdicts;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC); // for the twins' lines
    for (int i = 0; i < Adapters; ++i) {
        const std::string name = std::to_string(round) + "-" + std::to_string(i);
        verdicts.push_back(Dir + "/verdict-" + name);
        twins.push_back(SpawnChildOrExit(DOZ_SIM_PATH,
                                         {"--pace", "--serial", "B" + name, "--ready-file",
                                          Dir + "/ready-" + name, "--verdict", verdicts.back()},
                                         quiet, quiet));
        while (!std::filesystem::exists(Dir + "/ready-" + name))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(quiet);
    TFigure figure;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    if (Watch) {
        int fds[2];
        if (pipe(fds) != 0)
            std::exit(1);
        const pid_t flash =
            SpawnChildOrExit(DOZ_FLASH_PATH, {"--watch", "--no-tones", "--quiet"}, fds[1]);
        close(fds[1]);
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        while (Count(out, " programmed in ") + Count(out, " failed in ") <
                   static_cast<size_t>(Adapters) &&
               (n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        figure.Wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(flash, SIGINT);
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
        close(fds[0]);
        status = WaitChild(flash, &figure.Cpu);
    } else {
        status =
            WaitChild(SpawnChildOrExit(DOZ_FLASH_PATH, {"--no-tones", "--quiet"}), &figure.Cpu);
        figure.Wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    bool matches = status == 0;
    for (int i = 0; i < Adapters; ++i) {
        kill(twins[i], SIGTERM);
        WaitChild(twins[i]);
        matches = matches && ReadWholeFile(verdicts[i]).find("\"memory_matches_image\": true") !=
                                 std::string::npos;
    }
    if (!matches)
        figure.Wall = -1;
    return figure;
}

} // namespace

int main(int argc, char** argv) {
    const int adapters = argc > 1 ? std::atoi(argv[1]) : 16;
    const TScopedRuntimeDir runtime; // the twins and doz-flash inherit it
    const std::string& dir = runtime.Path();
    // One run before and one after the station, so that a change in the machine's load
    // during the measurement shows instead of tilting the figure.
    const TFigure before = Measure(dir, 1, false);
    const TFigure station = Measure(dir, adapters, true);
    const TFigure after = Measure(dir, 1, false);
    if (before.Wall < 0 || after.Wall < 0 || station.Wall < 0) {
        std::printf("a run failed or a module's memory does not match\n");
        return 1;
    }
    const double wall = (before.Wall + after.Wall) / 2;
    const double cpu = (before.Cpu + after.Cpu) / 2;
    const double cpuPerAdapter = station.Cpu / adapters;
    std::printf("one run, 1 paced twin:        %.1f s wall (%.1f before, %.1f after), "
                "%.2f s CPU\n",
                wall, before.Wall, after.Wall, cpu);
    std::printf("--watch, %d paced twins:      %.1f s wall to the last module, %.2f s CPU, "
                "%.3f s per adapter\n",
                adapters, station.Wall, station.Cpu, cpuPerAdapter);
    std::printf("wall: %.3f x (target <= %.2f x); CPU per adapter: %.3f x (target <= %.2f x); "
                "every memory matches\n",
                station.Wall / wall, WallTarget, cpuPerAdapter / cpu, CpuTarget);
    return station.Wall / wall <= WallTarget && cpuPerAdapter / cpu <= CpuTarget ? 0 : 2;
}
