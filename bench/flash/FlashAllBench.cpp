// How much longer doz-flash --all takes with four adapters than one run with one:
// paced device twins (the wire time of 115200 baud and the USB latency), so that the
// figure is what a workshop would see. Target: at most 1.15 times.
//
// Usage: flash_all_bench [ADAPTERS] (default 4). Takes about three full runs' time.
#include "Child.h"
#include "RuntimeDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double Target = 1.15;

// Runs doz-flash with Args against Count paced twins; the seconds it took, or -1 when
// it failed or a module's memory does not match.
double Measure(const std::string& Dir, int Count, std::vector<std::string> Args) {
    std::vector<pid_t> twins;
    for (int i = 0; i < Count; ++i) {
        const std::string name = std::to_string(Count) + "-" + std::to_string(i);
        std::vector<std::string> args = {"--pace", "--ready-file", Dir + "/ready-" + name,
                                         "--verdict", Dir + "/verdict-" + name};
        if (Count > 1)
            args.insert(args.end(), {"--serial", "BENCH" + std::to_string(i)});
        twins.push_back(SpawnChildOrExit(DOZ_SIM_PATH, args));
        while (!std::filesystem::exists(Dir + "/ready-" + name))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = WaitChild(SpawnChildOrExit(DOZ_FLASH_PATH, std::move(Args)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool matches = status == 0;
    for (int i = 0; i < Count; ++i) {
        kill(twins[i], SIGTERM);
        WaitChild(twins[i]);
        const std::string verdict =
            ReadWholeFile(Dir + "/verdict-" + std::to_string(Count) + "-" + std::to_string(i));
        matches = matches && verdict.find("\"memory_matches_image\": true") != std::string::npos;
    }
    return matches ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int adapters = argc > 1 ? std::atoi(argv[1]) : 4;
    const TScopedRuntimeDir runtime; // the twins and doz-flash inherit it
    const std::string& dir = runtime.Path();
    // One run before and one after --all, so that a change in the machine's load
    // during the measurement shows instead of tilting the figure.
    const double before = Measure(dir, 1, {"--no-tones", "--quiet"});
    const double all = Measure(dir, adapters, {"--all", "--no-tones", "--quiet"});
    const double after = Measure(dir, 1, {"--no-tones", "--quiet"});
    const double one = (before + after) / 2;
    if (before < 0 || after < 0 || all < 0) {
        std::printf("a run failed or a module's memory does not match\n");
        return 1;
    }
    std::printf("one run, 1 paced twin:          %.1f s (%.1f s before, %.1f s after)\n", one,
                before, after);
    std::printf("--all, %d paced twins:           %.1f s\n", adapters, all);
    std::printf("--all / one run:                %.3f x (target <= %.2f x), every memory matches\n",
                all / one, Target);
    return all / one <= Target ? 0 : 2;
}
