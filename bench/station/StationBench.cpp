// doz-flash --watch with many adapters: paced device twins (the wire time of 115200 baud
// and the USB latency), all modules programmed at once. Two comparisons:
//
// - station_bench [ADAPTERS]: the station against one run with one adapter; the wall
//   time until every module is programmed, and the program's CPU time per adapter.
//   Targets: wall at most 1.05 times one run's, CPU per adapter within 10 % of one run's.
//   The station's wall time runs from its start to its last "programmed" line: it
//   includes the first listing of the adapters and the first mode query (up to half a
//   second) that a single run does not make. Its CPU time, taken when it has ended after
//   Ctrl-C, includes the queries every half second while it waits for the modules to go.
//
// - station_bench ADAPTERS --pages N: the station with its page (--http) open N times
//   in headless chromium (bench/station/pages.py) against the station without pages
//   (the mean of one before and one after). Each starts with the twins' modules off;
//   once the station (and the pages) are up, every module is attached at once through
//   the twins' control pipes, and the wall time runs from there to the last
//   "programmed" line, the program's CPU time (user + system, /proc) over the same
//   span. Targets: wall at most 1.02 times, CPU per adapter within 10 %.
//
// - station_bench ADAPTERS --streams N: the same with N streams of the page's changes
//   read by curl instead of N pages in a browser: the server's own cost, without the
//   browsers' drawing, which shares the computer's cores with the twins and the runs.
//
// Takes about three full runs' time.
#include "Child.h"
#include "RuntimeDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double WallTarget = 1.05;
constexpr double CpuTarget = 1.10;
constexpr double PagesWallTarget = 1.02;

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

// The user + system seconds that process Pid has used so far.
double CpuSeconds(pid_t Pid) {
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The fields after the command's closing parenthesis; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads Fd into Out until Done(Out) or the end.
template <typename TDone> void ReadUntil(int Fd, std::string& Out, TDone Done) {
    char buf[4096];
    ssize_t n = 0;
    while (!Done(Out) && (n = read(Fd, buf, sizeof buf)) > 0)
        Out.append(buf, static_cast<size_t>(n));
}

struct TTwins {
    std::vector<pid_t> Pids;
    std::vector<std::string> Verdicts, Controls;
};

TTwins StartTwins(const std::string& Dir, int Adapters, bool Attached) {
    static int round = 0;
    ++round;
    TTwins twins;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC); // for the twins' lines
    for (int i = 0; i < Adapters; ++i) {
        const std::string name = std::to_string(round) + "-" + std::to_string(i);
        twins.Verdicts.push_back(Dir + "/verdict-" + name);
        twins.Controls.push_back(Dir + "/control-" + name);
        std::vector<std::string> args = {"--pace",
                                         "--serial",
                                         "B" + name,
                                         "--ready-file",
                                         Dir + "/ready-" + name,
                                         "--verdict",
                                         twins.Verdicts.back(),
                                         "--control",
                                         twins.Controls.back()};
        if (!Attached)
            args.push_back("--no-module");
        twins.Pids.push_back(SpawnChildOrExit(DOZ_SIM_PATH, args, quiet, quiet));
        while (!std::filesystem::exists(Dir + "/ready-" + name))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(quiet);
    return twins;
}

// Ends the twins; whether every memory matches the image.
bool StopTwins(const TTwins& Twins) {
    bool matches = true;
    for (size_t i = 0; i < Twins.Pids.size(); ++i) {
        kill(Twins.Pids[i], SIGTERM);
        WaitChild(Twins.Pids[i]);
        matches =
            matches && ReadWholeFile(Twins.Verdicts[i]).find("\"memory_matches_image\": true") !=
                           std::string::npos;
    }
    return matches;
}

// Adapters paced twins; with Watch, doz-flash --watch until each module is programmed,
// else one plain run.
TFigure Measure(const std::string& Dir, int Adapters, bool Watch) {
    const TTwins twins = StartTwins(Dir, Adapters, true);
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
        ReadUntil(fds[0], out, [&](const std::string& o) {
            return Count(o, " programmed in ") + Count(o, " failed in ") >=
                   static_cast<size_t>(Adapters);
        });
        figure.Wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        kill(flash, SIGINT);
        ReadUntil(fds[0], out, [](const std::string&) { return false; });
        close(fds[0]);
        status = WaitChild(flash, &figure.Cpu);
    } else {
        status =
            WaitChild(SpawnChildOrExit(DOZ_FLASH_PATH, {"--no-tones", "--quiet"}), &figure.Cpu);
        figure.Wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!StopTwins(twins) || status != 0)
        figure.Wall = -1;
    return figure;
}

// The station with Pages pages open (0: none), every module attached at once once all
// is up; wall and CPU from the attach to the last "programmed" line.
TFigure MeasureWithPages(const std::string& Dir, int Adapters, int Pages, bool Browser) {
    const TTwins twins = StartTwins(Dir, Adapters, false);
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    const pid_t flash = SpawnChildOrExit(
        DOZ_FLASH_PATH, {"--watch", "--no-tones", "--quiet", "--http", "127.0.0.1:0"}, fds[1]);
    close(fds[1]);
    std::string out;
    ReadUntil(fds[0], out, [&](const std::string& o) {
        return Count(o, "page at ") > 0 &&
               Count(o, " adapter plugged in") >= static_cast<size_t>(Adapters);
    });
    const size_t at = out.find("page at ") + 8;
    const std::string url = out.substr(at, out.find('\n', at) - at);
    pid_t pages = -1;
    int toPages[2] = {-1, -1};
    // Kept open until the pages end: a helper whose "ready" reaches us in two writes
    // (python with PYTHONUNBUFFERED) would otherwise fail on the second and close them.
    int fromPages[2] = {-1, -1};
    std::vector<pid_t> streams; // without a browser: the pages' streams alone
    if (Pages > 0 && !Browser) {
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        for (int i = 0; i < Pages; ++i)
            streams.push_back(
                SpawnChildOrExit("/usr/bin/curl", {"-s", "-N", url + "api/events"}, quiet, quiet));
        close(quiet);
    }
    if (Pages > 0 && Browser) {
        if (pipe(toPages) != 0 || pipe(fromPages) != 0)
            std::exit(1);
        fcntl(toPages[1], F_SETFD, FD_CLOEXEC);
        fcntl(fromPages[0], F_SETFD, FD_CLOEXEC);
        // The helper reads its standard input: a pipe of ours, whose end ends it.
        const int savedIn = dup(0);
        dup2(toPages[0], 0);
        pages = SpawnChildOrExit(DOZ_PAGES_PYTHON, {DOZ_PAGES_SCRIPT, url, std::to_string(Pages)},
                                 fromPages[1]);
        dup2(savedIn, 0);
        close(savedIn);
        close(toPages[0]);
        close(fromPages[1]);
        std::string said;
        ReadUntil(fromPages[0], said,
                  [](const std::string& s) { return s.find("ready") != std::string::npos; });
        if (said.find("ready") == std::string::npos) {
            std::printf("the pages did not open: %s\n", said.c_str());
            kill(flash, SIGKILL);
            StopTwins(twins);
            std::exit(1);
        }
    }
    const double cpuBefore = CpuSeconds(flash);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& control : twins.Controls)
        std::ofstream(control) << "attach\n";
    ReadUntil(fds[0], out, [&](const std::string& o) {
        return Count(o, " programmed in ") + Count(o, " failed in ") >=
               static_cast<size_t>(Adapters);
    });
    TFigure figure;
    figure.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figure.Cpu = CpuSeconds(flash) - cpuBefore;
    if (pages > 0) {
        close(toPages[1]);
        WaitChild(pages);
        close(fromPages[0]);
    }
    for (const pid_t stream : streams) {
        kill(stream, SIGTERM);
        WaitChild(stream);
    }
    kill(flash, SIGINT);
    ReadUntil(fds[0], out, [](const std::string&) { return false; });
    close(fds[0]);
    const int status = WaitChild(flash);
    if (!StopTwins(twins) || status != 0 || Count(out, " failed in ") > 0)
        figure.Wall = -1;
    return figure;
}

double LoadAverage() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

int WithPages(const std::string& Dir, int Adapters, int Pages, bool Browser) {
    const double loadStart = LoadAverage();
    const TFigure before = MeasureWithPages(Dir, Adapters, 0, Browser);
    const TFigure pages = MeasureWithPages(Dir, Adapters, Pages, Browser);
    const TFigure after = MeasureWithPages(Dir, Adapters, 0, Browser);
    const double loadEnd = LoadAverage();
    if (before.Wall < 0 || pages.Wall < 0 || after.Wall < 0) {
        std::printf("a run failed or a module's memory does not match\n");
        return 1;
    }
    const double wall = (before.Wall + after.Wall) / 2;
    const double cpu = (before.Cpu + after.Cpu) / 2;
    std::printf("--watch, %d paced twins, no page:   %.2f s wall (%.2f before, %.2f after), "
                "%.3f s CPU per adapter (%.2f, %.2f s in all)\n",
                Adapters, wall, before.Wall, after.Wall, cpu / Adapters, before.Cpu, after.Cpu);
    std::printf("--watch, %d paced twins, %d %s:  %.2f s wall, %.3f s CPU per adapter "
                "(%.2f s in all)\n",
                Adapters, Pages, Browser ? "pages" : "streams (curl)", pages.Wall,
                pages.Cpu / Adapters, pages.Cpu);
    std::printf("wall: %.3f x (target <= %.2f x); CPU per adapter: %.3f x (target <= %.2f x); "
                "every memory matches; load average %.2f -> %.2f\n",
                pages.Wall / wall, PagesWallTarget, pages.Cpu / cpu, CpuTarget, loadStart, loadEnd);
    return pages.Wall / wall <= PagesWallTarget && pages.Cpu / cpu <= CpuTarget ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    const int adapters = argc > 1 ? std::atoi(argv[1]) : 16;
    const TScopedRuntimeDir runtime; // the twins and doz-flash inherit it
    const std::string& dir = runtime.Path();
    if (argc > 3 && std::strcmp(argv[2], "--pages") == 0)
        return WithPages(dir, adapters, std::atoi(argv[3]), true);
    if (argc > 3 && std::strcmp(argv[2], "--streams") == 0)
        return WithPages(dir, adapters, std::atoi(argv[3]), false);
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
