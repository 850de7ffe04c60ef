/*
 * Turns the command line into one action with its settings, or into one error text.
 * ParseFlashOptions first collects what was given, partly into Options and partly into local
 * flags, and judges the combination only after the last argument has been read, so the order of
 * the options does not matter for what may go together. Help and version are settled first, then
 * --http, then --report with its own rules, and last a table of combinations that make no sense.
 * On failure Options may be partly filled, so callers should use it only after a true result.
 */
#include "FlashOptions.h"

#include <algorithm>
#include <cstdio>
#include <getopt.h>

// Kept by hand next to the option table in ParseFlashOptions: an option added, renamed or given a
// value has to change in both places.
const char* const FlashUsage = R"(Usage: doz-flash [OPTION]...
  or:  doz-flash --watch [--serial SN]... [--http [ADDRESS:]PORT] [OPTION]...
  or:  doz-flash --report [--since DATE] [--csv] [FILE]
Programs the DOZ Iviro module with the firmware image built into this program,
through the "Orvane USB adapter", from a terminal or a script: the same run as the
window doz-programmer, with its waits, resends, texts and tones.

  --query       only ask the module for its operating mode and print the answer
  --list        list every adapter found (description, serial number, path)
  --serial SN   use the adapter with the USB serial number SN
  --all         program through every "Orvane USB adapter" found, all at once
  --watch       the production station: keep running, and through every adapter
                present or plugged in later (only those named by --serial, which
                may then be given several times) program each module that answers
                the mode query (asked every half second), once; then wait until it
                is taken away before waiting for the next. One line per event;
                Ctrl-C ends it with a summary per adapter
  --http [ADDRESS:]PORT
                with --watch: also serve a live page of the station (a tile per
                adapter, today's counts from the journal) at http://ADDRESS:PORT/,
                read-only; ADDRESS is 127.0.0.1 (this computer only) unless given,
                PORT 0 takes a free one (the address is printed at the start)
  --no-tones    no tones at the end of a run
  --quiet       print only the closing line of each run
  --journal FILE
                append each run's line to FILE instead of the default journal,
                $XDG_STATE_HOME/doz-programmer/runs.jsonl (~/.local/state/...)
  --report      print the modules programmed and failed per day and per adapter,
                and their median time, from the journal (FILE, the one --journal
                names, or the default one)
  --since DATE  with --report: only runs from DATE (YYYY-MM-DD) on
  --csv         with --report: comma-separated values for spreadsheets
  -h, --help    show this text and exit
  --version     show the version and exit

Without --serial or --all the first "Orvane USB adapter" found is used, as the
window does; --all leaves out adapters without a serial number (program each
alone). On a terminal a progress bar shows the share sent, blocks done, the rate
and the time left; otherwise one line per 10 % is printed. SIGINT (Ctrl-C) or
SIGTERM stops a run before its next block; before the runs begin (the search for
adapters), and during --query and --list, it ends doz-flash at once.
Every run, failed, stopped or without an adapter too, appends one line to the
journal; a journal that cannot be written is said once and stops no run.

Exit status:
  0   programmed (with --all: every adapter found); --query: the module answered;
      --list: at least one adapter found; --report: the report was printed
  1   a run failed (the module stopped answering); --query: no reply;
      --report: the journal could not be read
  2   no adapter, or it could not be opened, or --all left one out (the reason
      goes to standard error)
  3   stopped by SIGINT or SIGTERM
  64  bad usage
  1 also when --http's address cannot be served (in use, or not this computer's).
With --all the status is the first of 1, 2 and 3 that applies to any adapter: a
stop never hides a failed run or an adapter that was not programmed. --watch ends
only on SIGINT or SIGTERM, with the first of 1, 2 and 3 that applies to any of its
runs (2 also for an adapter left out for want of a serial number), else 0.
)";

namespace {

// YYYY-MM-DD, a day that exists.
bool IsDate(const std::string& Text) {
    int year = 0, month = 0, day = 0;
    // Stays unread for a good date: sscanf then returns 3. A fourth conversion would mean that
    // something follows the day.
    char tail = 0;
    if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-' ||
        std::sscanf(Text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3)
        return false;
    // The scan alone is too lenient, as %d also takes blanks and signs: "2024-+1-05" has the right
    // length and dashes and scans as month 1. Here the '+' at index 5 refuses it.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (Text[i] < '0' || Text[i] > '9')
            return false;
    // 2024 is a leap year by the first half, 1900 is not, and 2000 is one by the second half.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it serves as an index into days. For 2023-02-29 leap is false,
    // days[1] is 28 and the day is refused.
    return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1];
}

// [ADDRESS:]PORT, ADDRESS an IPv6 address in brackets when it holds colons. False, with
// the reason in Error, for one that makes no sense.
bool ParseHttpAddress(const std::string& Text, std::string& Host, int& Port, std::string& Error) {
    // A text without a colon is a port alone, so these two starting values are already the answer
    // for "8080".
    std::string host = DefaultHttpHost;
    std::string port = Text;
    // For "[::1]:8080" the closing bracket is at index 4 and the colon at 5, so the host is the 3
    // characters from index 1, "::1", and the port starts at index 6. "[::1]" ends at its bracket
    // and is refused, since no port follows.
    if (!Text.empty() && Text[0] == '[') {
        const size_t close = Text.find(']');
        if (close == std::string::npos || close + 1 >= Text.size() || Text[close + 1] != ':') {
            Error = "--http: '" + Text + "' is not [ADDRESS]:PORT";
            return false;
        }
        host = Text.substr(1, close - 1);
        port = Text.substr(close + 2);
    } else if (const size_t colon = Text.rfind(':'); colon != std::string::npos) {
        // Split at the last colon: "localhost:8080" gives "localhost" and "8080".
        host = Text.substr(0, colon);
        port = Text.substr(colon + 1);
        // A colon left in the host means an IPv6 address without brackets, where the split is a
        // guess. "::1:8080" is refused with the spelling "[::1]:8080" as the suggestion.
        if (host.find(':') != std::string::npos) {
            Error = "--http: write an IPv6 address in brackets, [" + host + "]:" + port;
            return false;
        }
    }
    // ":8080" ends here with an empty host; whoever wants the default address leaves the colon out
    // too.
    if (host.empty() || host.find_first_of(" \t/") != std::string::npos) {
        Error = "--http: '" + Text + "' names no address";
        return false;
    }
    // The order matters: stoi runs last, on one to five digits, so it can neither throw nor
    // overflow. 99999 is the largest number it can meet, and the limit then refuses it.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        Error = "--http: '" + port + "' is not a port (0 to 65535)";
        return false;
    }
    // Written after all checks, so a refused text leaves Host and Port as they were.
    Host = host;
    Port = std::stoi(port);
    return true;
}

} // namespace

bool ParseFlashOptions(int argc, char** argv, TFlashOptions& Options, std::string& Error) {
    // Starting at 1000 keeps these values apart from the characters that getopt_long returns as
    // well: 'h', ':' and '?'.
    enum : int {
        OptQuery = 1000,
        OptList,
        OptSerial,
        OptAll,
        OptNoTones,
        OptQuiet,
        OptHelp,
        OptVersion,
        OptJournal,
        OptReport,
        OptSince,
        OptCsv,
        OptWatch,
        OptHttp
    };
    const option longOptions[] = {
        {"query", no_argument, nullptr, OptQuery},
        {"list", no_argument, nullptr, OptList},
        {"serial", required_argument, nullptr, OptSerial},
        {"all", no_argument, nullptr, OptAll},
        {"no-tones", no_argument, nullptr, OptNoTones},
        {"quiet", no_argument, nullptr, OptQuiet},
        {"help", no_argument, nullptr, OptHelp},
        {"version", no_argument, nullptr, OptVersion},
        {"journal", required_argument, nullptr, OptJournal},
        {"report", no_argument, nullptr, OptReport},
        {"since", required_argument, nullptr, OptSince},
        {"csv", no_argument, nullptr, OptCsv},
        {"watch", no_argument, nullptr, OptWatch},
        {"http", required_argument, nullptr, OptHttp},
        {nullptr, 0, nullptr, 0},
    };
    // Starts from the defaults, so nothing of an earlier parse into the same object stays, such as
    // its collected serial numbers.
    Options = TFlashOptions{};
    bool query = false, list = false, help = false, version = false, serial = false;
    // programOnly notes --no-tones and --quiet for the sake of --report, which refuses them;
    // --query and --list accept both.
    bool report = false, journal = false, since = false, programOnly = false;
    int serials = 0;  // --serial beyond the first
    std::string http; // --http's value
    bool httpGiven = false;
    // Keeps getopt_long from printing messages of its own; the caller gets the text in Error
    // instead.
    opterr = 0;
    optind = 0; // 0, not 1: getopt then forgets a cluster of short options it was in
    int c;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread starts
    while ((c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
        switch (c) {
        case OptQuery:
            query = true;
            break;
        case OptList:
            list = true;
            break;
        case OptSerial:
            // Three --serial options leave serials at 2. SerialNumber keeps the last one given,
            // while WatchSerials collects all of them in order.
            serials += serial ? 1 : 0;
            serial = true;
            Options.SerialNumber = optarg;
            Options.WatchSerials.emplace_back(optarg);
            break;
        case OptWatch:
            Options.Watch = true;
            break;
        case OptHttp:
            // A flag of its own, because an empty value is still a given one and has to be refused
            // by ParseHttpAddress, not ignored.
            httpGiven = true;
            http = optarg;
            break;
        case OptAll:
            Options.All = true;
            break;
        case OptNoTones:
            Options.NoTones = true;
            programOnly = true;
            break;
        case OptQuiet:
            Options.Quiet = true;
            programOnly = true;
            break;
        case OptJournal:
            journal = true;
            Options.JournalPath = optarg;
            break;
        case OptReport:
            report = true;
            break;
        case OptSince:
            since = true;
            Options.Since = optarg;
            break;
        case OptCsv:
            Options.Csv = true;
            break;
        case 'h': // the short form every user tries first
        case OptHelp:
            help = true;
            break;
        case OptVersion:
            version = true;
            break;
        // The colon at the head of ":h" makes getopt_long return ':' for a missing value;
        // otherwise it would be '?', the same as for an unknown option.
        case ':':
            // A value can be missing only after the last argument, and optind has already moved
            // past that option.
            Error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        default:
            Error = std::string("unknown option ") + argv[optind - 1];
            return false;
        }
    }
    // getopt_long moves plain arguments behind the options, so FILE may also stand before --csv.
    // One FILE is taken here; a second one falls to the check for unexpected arguments below.
    if (report && optind < argc) {
        if (journal) {
            Error = "--report: give the journal either as FILE or with --journal";
            return false;
        }
        journal = true;
        Options.JournalPath = argv[optind++];
    }
    if (optind < argc) {
        Error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    // Help wins over version, and both win over the checks further down: "--help --query --list"
    // shows the help. An unknown option or a stray argument has already failed by now.
    if (help || version) {
        Options.Action = help ? TFlashAction::Help : TFlashAction::Version;
        return true;
    }
    // Covers "--journal=" and an empty FILE after --report alike.
    if (journal && Options.JournalPath.empty()) {
        Error = "--journal: the file name is empty";
        return false;
    }
    if (httpGiven && !Options.Watch) {
        Error = "--http serves the station's page; it goes with --watch only";
        return false;
    }
    // ParseHttpAddress fills Error itself, so there is nothing to add here.
    if (httpGiven && !ParseHttpAddress(http, Options.HttpHost, Options.HttpPort, Error))
        return false;
    // Has to come before the table below, whose first row refuses --since and --csv for every
    // other action.
    if (report) {
        if (query || list || serial || Options.All || Options.Watch || programOnly) {
            Error = "--report reads the journal; it goes with --since, --csv and a FILE only";
            return false;
        }
        // An empty --since value fails here as well, since IsDate wants exactly ten characters.
        if (since && !IsDate(Options.Since)) {
            Error = "--since: '" + Options.Since + "' is not a date (YYYY-MM-DD)";
            return false;
        }
        Options.Action = TFlashAction::Report;
        return true;
    }
    // Which options go with which action: each row is a combination that makes no sense
    // and what to say of it; the first row that applies is said, so a command line with
    // several faults always gets the same one.
    const bool emptySerial = std::any_of(Options.WatchSerials.begin(), Options.WatchSerials.end(),
                                         [](const std::string& Number) { return Number.empty(); });
    // Reads "--list" even when neither option was given; that does no harm, as the rows that show
    // it apply only when one of the two was.
    const char* const queryOrList = query ? "--query" : "--list";
    // All texts are built before the first row is tested, so a text must be valid to build even
    // when its row does not apply.
    const struct {
        bool Applies;
        std::string Text;
    } exclusions[] = {
        {since || Options.Csv,
         std::string(since ? "--since" : "--csv") + " goes with --report only"},
        {journal && (query || list),
         std::string("--journal is for runs; ") + queryOrList + " writes none"},
        {emptySerial, "--serial: the serial number is empty"},
        {Options.Watch && (query || list || Options.All),
         std::string("--watch programs as modules come; it does not go with ") +
             (query || list ? queryOrList : "--all")},
        {serials > 0 && !Options.Watch, "--serial names one adapter; several go with --watch only"},
        {query && list, "--query and --list exclude each other"},
        {Options.All && serial, "--all and --serial exclude each other"},
        {Options.All && (query || list),
         std::string("--all programs; it does not go with ") + queryOrList},
    };
    // "--all --serial A --serial B" fits two rows: serials is 1 without --watch, and --all stands
    // with --serial. The row on several adapters comes first, so that is the text given. Moving
    // rows changes which message users see.
    for (const auto& exclusion : exclusions)
        if (exclusion.Applies) {
            Error = exclusion.Text;
            return false;
        }
    // The table has left at most one of query, list and Watch set, so the order of this chain
    // decides nothing. --all gets no action of its own: it stays a setting of Program.
    Options.Action = query           ? TFlashAction::Query
                     : list          ? TFlashAction::List
                     : Options.Watch ? TFlashAction::Watch
                                     : TFlashAction::Program;
    return true;
}
