#pragma once
// doz-flash's command line and exit statuses.
#include <string>
#include <vector>

enum class TFlashAction { Program, Watch, Query, List, Report, Help, Version };

struct TFlashOptions {
    TFlashAction Action = TFlashAction::Program;
    std::string SerialNumber; // --serial; empty: the first adapter found by its description
    bool All = false;         // --all: every adapter at once
    bool Watch = false;       // --watch: the production station
    // Every --serial given; with --watch the adapters to serve (empty: all).
    std::vector<std::string> WatchSerials;
    bool NoTones = false;
    bool Quiet = false;
    // --journal FILE, or --report's FILE; empty: the default journal.
    std::string JournalPath;
    std::string Since; // --report --since: YYYY-MM-DD, the first day reported; empty: all
    bool Csv = false;  // --report --csv
    // --watch --http [ADDRESS:]PORT: where the station's page is served; HttpPort -1: no
    // page. ADDRESS as given (brackets taken off an IPv6 one); 127.0.0.1 when not given.
    std::string HttpHost;
    int HttpPort = -1;
    // --database CONNECTION: every run also stored in the line's database (a data source
    // name or an ODBC connection string without a password); with --report, the report
    // read from it. Empty: none.
    std::string Database;
    std::string DatabasePassword; // --database-password FILE; empty: the data source's own
};

// Reads the command line. False, with the reason in Error, for one that makes no sense.
bool ParseFlashOptions(int argc, char** argv, TFlashOptions& Options, std::string& Error);

// The text of --help.
extern const char* const FlashUsage;

// The default address of the station's page: this computer only.
inline constexpr const char* DefaultHttpHost = "127.0.0.1";

constexpr int ExitProgrammed = 0;
constexpr int ExitFailed = 1;    // also: --report could not read the journal
constexpr int ExitNoAdapter = 2; // none found, or it could not be opened
constexpr int ExitStopped = 3;   // SIGINT or SIGTERM
constexpr int ExitUsage = 64;    // EX_USAGE of sysexits.h
