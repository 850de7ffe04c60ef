// The line's database under load, against a PostgreSQL server of the benchmark's own
// (tests/support/PostgresServer) through the real ODBC driver:
//
// - line_ship_bench [STATIONS [RUNS]]: STATIONS journals of RUNS runs each (default 50 and
//   10,000), each shipped by a doz-flash --watch of its own, all started at once: the runs
//   per second stored, from the stations' start to the last row.
// - the catch-up: one journal of CATCHUP runs (about an hour of a station with 16 adapters,
//   a run a minute each) written while the server was stopped; the time from the server's
//   start to the first row (the station's next try: at most its 16 s back-off) and from
//   there to the last row.
//
// The server syncs every commit to disk, as a real one does. The rows are counted through
// psql every 100 ms, so each figure is up to 0.1 s late.
#include "Child.h"
#include "Journal.h"
#include "PostgresServer.h"
#include "RuntimeDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CatchUpRuns = 1000;

using Clock = std::chrono::steady_clock;

void WriteJournal(const std::string& Path, int Station, int Runs) {
    std::string text;
    for (int i = 0; i < Runs; ++i) {
        TRunRecord r;
        char start[64];
        std::snprintf(start, sizeof start, "2026-12-%02dT%02d:%02d:%02d.%03d+01:00",
                      1 + i / 1440 % 28, i / 60 % 24, i % 60, Station % 60, i % 1000);
        r.Start = r.End = start;
        r.Host = "station-" + std::to_string(Station);
        r.FrontEnd = "doz-flash";
        r.Version = "1.0";
        r.AdapterDescription = "Orvane USB adapter";
        r.SerialNumber = "S" + std::to_string(i % 16);
        r.Device = "/dev/ttyUSB" + std::to_string(i % 16);
        r.ImageRelease = "P.54";
        r.ImageSha256 = "52ecab176669566eee6fa521c3b1bc004d588aec3a0dc922974f1b7f360c1853";
        r.Result = "success";
        r.BlocksSent = 6656;
        r.Seconds = 57.5;
        text += RecordLine(r);
    }
    std::ofstream(Path, std::ios::binary) << text;
}

int64_t Rows(TPostgresServer& Server) {
    const auto rows = Server.Rows("SELECT count(*) FROM doz_runs");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

double Since(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

pid_t StartStation(const TPostgresServer& Server, const std::string& Journal,
                   const std::string& Password, const std::string& Log) {
    const int out = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = SpawnChild(DOZ_FLASH_PATH,
                                 {"--watch", "--serial", "none", "--journal", Journal, "--database",
                                  Server.Connection(), "--database-password", Password},
                                 out, out);
    close(out);
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    const int stations = argc > 1 ? std::atoi(argv[1]) : 50;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 10000;
    TScopedRuntimeDir runtime;
    TPostgresServer server(true);
    if (!server.Error().empty()) {
        std::fprintf(stderr, "%s\n", server.Error().c_str());
        return 1;
    }
    const std::string dir = runtime.Path();
    const std::string password = dir + "/password";
    std::ofstream(password) << TPostgresServer::StationPassword << "\n";
    chmod(password.c_str(), 0600);

    std::vector<std::string> journals;
    for (int s = 0; s < stations; ++s) {
        journals.push_back(dir + "/journal-" + std::to_string(s) + ".jsonl");
        WriteJournal(journals.back(), s, runs);
    }
    std::vector<pid_t> pids;
    const auto start = Clock::now();
    for (int s = 0; s < stations; ++s)
        pids.push_back(StartStation(server, journals[s], password,
                                    dir + "/station-" + std::to_string(s) + ".log"));
    const int64_t all = int64_t{stations} * runs;
    while (Rows(server) < all)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double seconds = Since(start);
    for (const pid_t pid : pids) {
        kill(pid, SIGINT);
        WaitChild(pid);
    }
    std::printf("%d stations x %d runs: %lld rows in %.1f s, %.0f runs/s\n", stations, runs,
                static_cast<long long>(all), seconds, static_cast<double>(all) / seconds);

    // The catch-up: the server away while the station's journal grew.
    server.Stop();
    const std::string journal = dir + "/catch-up.jsonl";
    WriteJournal(journal, stations, CatchUpRuns);
    const pid_t station = StartStation(server, journal, password, dir + "/catch-up.log");
    // Let the station find it away and reach its longest back-off.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    const auto back = Clock::now();
    server.Start();
    while (Rows(server) <= all)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double first = Since(back);
    const auto shipping = Clock::now();
    while (Rows(server) < all + CatchUpRuns)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double rest = Since(shipping);
    kill(station, SIGINT);
    WaitChild(station);
    std::printf("catch-up of %d runs: first row %.1f s after the server's start, all %.1f s "
                "later (%.0f runs/s)\n",
                CatchUpRuns, first, rest, CatchUpRuns / rest);
    return 0;
}
