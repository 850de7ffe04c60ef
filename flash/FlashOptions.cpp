#include "FlashOptions.h"

#include <getopt.h>

const char* const FlashUsage = R"(Usage: doz-flash [OPTION]...
Programs the DOZ Iviro module with the firmware image built into this program,
through the "Orvane USB adapter", from a terminal or a script: the same run as the
window doz-programmer, with its waits, resends, texts and tones.

  --query       only ask the module for its operating mode and print the answer
  --list        list every adapter found (description, serial number, path)
  --serial SN   use the adapter with the USB serial number SN
  --all         program through every "Orvane USB adapter" found, all at once
  --no-tones    no tones at the end of a run
  --quiet       print only the closing line of each run
  --help        show this text and exit
  --version     show the version and exit

Without --serial or --all the first "Orvane USB adapter" found is used, as the
window does; --all leaves out adapters without a serial number (program each
alone). On a terminal a progress bar shows the share sent, blocks done, the rate
and the time left; otherwise one line per 10 % is printed. SIGINT (Ctrl-C) or
SIGTERM stops a run before its next block; before the runs begin (the search for
adapters), and during --query and --list, it ends doz-flash at once.

Exit status:
  0   programmed (with --all: every adapter found); --query: the module answered;
      --list: at least one adapter found
  1   a run failed (the module stopped answering); --query: no reply
  2   no adapter, or it could not be opened, or --all left one out (the reason
      goes to standard error)
  3   stopped by SIGINT or SIGTERM
  64  bad usage
With --all the status is the first of 1, 2 and 3 that applies to any adapter: a
stop never hides a failed run or an adapter that was not programmed.
)";

bool ParseFlashOptions(int argc, char** argv, TFlashOptions& Options, std::string& Error) {
    enum : int {
        OptQuery = 1000,
        OptList,
        OptSerial,
        OptAll,
        OptNoTones,
        OptQuiet,
        OptHelp,
        OptVersion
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
        {nullptr, 0, nullptr, 0},
    };
    Options = TFlashOptions{};
    bool query = false, list = false, help = false, version = false, serial = false;
    opterr = 0;
    optind = 1;
    int c;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread starts
    while ((c = getopt_long(argc, argv, ":", longOptions, nullptr)) != -1) {
        switch (c) {
        case OptQuery:
            query = true;
            break;
        case OptList:
            list = true;
            break;
        case OptSerial:
            serial = true;
            Options.SerialNumber = optarg;
            break;
        case OptAll:
            Options.All = true;
            break;
        case OptNoTones:
            Options.NoTones = true;
            break;
        case OptQuiet:
            Options.Quiet = true;
            break;
        case OptHelp:
            help = true;
            break;
        case OptVersion:
            version = true;
            break;
        case ':':
            Error = std::string("option ") + argv[optind - 1] + " needs a value";
            return false;
        default:
            Error = std::string("unknown option ") + argv[optind - 1];
            return false;
        }
    }
    if (optind < argc) {
        Error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    if (help || version) {
        Options.Action = help ? TFlashAction::Help : TFlashAction::Version;
        return true;
    }
    if (serial && Options.SerialNumber.empty()) {
        Error = "--serial: the serial number is empty";
        return false;
    }
    if (query && list) {
        Error = "--query and --list exclude each other";
        return false;
    }
    if (Options.All && serial) {
        Error = "--all and --serial exclude each other";
        return false;
    }
    if (Options.All && (query || list)) {
        Error =
            std::string("--all programs; it does not go with ") + (query ? "--query" : "--list");
        return false;
    }
    Options.Action = query  ? TFlashAction::Query
                     : list ? TFlashAction::List
                            : TFlashAction::Program;
    return true;
}
