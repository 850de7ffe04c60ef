/*
 * Turns the command line into a filled TSimOptions, or into a one-line reason why it cannot be
 * used. A getopt_long loop hands each option to a case that stores its text, sets a flag, installs
 * a callback, or passes the value to a range check or a fault parser. The first failure ends the
 * scan with the reason in Error. Checks that concern a finished value, such as the description's,
 * wait until the loop is over. The scan uses getopt's global state (optind, optarg, opterr) and
 * does not rewind optind, so it counts on being the process's first scan.
 */
#include "SimOptions.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <type_traits>

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its source file. The text is a raw string, so it must not contain
// a closing parenthesis directly followed by a double quote, which would end it. Option names,
// ranges and defaults are repeated here by hand: a change to longOptions, to a case below or to a
// default in the structs needs the same change here.
const char* const SimUsage = R"(Usage: doz-sim [OPTION]...
The device twin of the DOZ Iviro programmer: a simulated USB adapter on a
pseudo-terminal, registered for the D2XX layer under its device description, with
the vehicle bus behind it and the DOZ Iviro module at node 3 (64 KiB program
memory, erased at start). Runs until SIGINT or SIGTERM (or --exit-when-idle), then
prints one line and removes its registration.

Attachment:
  --description TEXT      device description to register (default "Orvane USB adapter")
  --serial SN             USB serial number of the adapter; several twins of one
                          description may run at once with different numbers
  --registry DIR          registry directory (default $XDG_RUNTIME_DIR/d2xx, or
                          /tmp/d2xx-<uid> without XDG_RUNTIME_DIR)
  --ready-file PATH       once registered, write the link's path to PATH
  --is-registered         only check: exit 0 if a live twin holds the description, else 1

Timing:
  --pace[=packets|bytes]  take the wire time of 115200 baud, 8 data bits, 2 stop bits
                          for every byte in both directions, plus the USB latency per
                          transfer; without it the twin answers as fast as it can.
                          packets (the default): received bytes go to the PC as the
                          adapter's chip sends them, one transfer at each carriage
                          return, each 62 bytes or when the latency timer runs out;
                          bytes: every byte a transfer of its own (the worst case)
  --latency-ms MS         USB latency per transfer when pacing (default 1)
  --ack-after-reply       acknowledge a frame only after the module's reply to it
                          (as an adapter that holds its acknowledgement back until
                          the bus is done): replies come before acknowledgements

Module:
  --mode-byte N           first byte of the reply to the mode query, command 90
                          (default 0: update allowed)
  --no-module             start with no module on the bus (node 3 answers nothing)
  --control FIFO          read commands, one per line, from the named pipe FIFO
                          (made with mode 0600 if missing, removed at the end if
                          made), while the twin runs; each is confirmed on stderr:
                            detach             take the module off the bus; the
                                               adapter stays, node 3 answers nothing
                            attach [mode=N]    put a fresh, erased module on the bus
                                               that answers the mode query with N
                                               (default: --mode-byte)
                            quiet N            the module answers none of the next
                                               N mode queries that reach the bus
                                               (as while it restarts)
                            unplug, plug       pull the adapter out, plug it in again
  --log-queries           say on stderr each mode query that reaches the bus, and
                          whether the module answered it

Faults (of command-83 frames, counted from 1):
  --fault N:ACTION[,...]  what happens to the N-th programming request; ACTION is
                          answer, noreply (lost on the bus), refuse (reply byte 0),
                          noack (acknowledgement lost), neither (frame lost by the
                          adapter), late=MS (reply MS later), corrupt (reply with a bad
                          checksum), duplicate (reply twice) or duplicate=MS (the
                          second reply MS after the first); may be repeated
  --random-faults KIND=P[,...]
                          for requests the script leaves alone, each KIND (as above,
                          not answer) with probability P; late ones wait --late-ms
  --late-ms MS            delay of random late replies (default 300)
  --duplicate-ms MS       delay of random duplicates after the first reply (default 0)
  --seed N                seed of the random faults (default 1)
  --unplug-after N        pull the adapter out on the N-th frame from the PC (the
                          frame goes unanswered; terminal closed, link removed)
  --replug-after-ms MS    then plug it in again after MS (new terminal, same name)

Other nodes:
  --node2-period-ms MS    node 2 asks the PC for an automatic answer (command 1) every MS
  --broadcast-period-ms MS
                          a command-7 broadcast (destination 0) every MS
  --flood-rate N          N unsolicited messages per second to the PC
  --noise-period-ms MS    a noise report (frame type 19) every MS
  --noise-level N         the noise level that it reports (default 32)

End of run:
  --exit-when-idle SECONDS
                          end once SECONDS have passed without a byte from the PC,
                          after the first one
  --image FILE            reference image (at least 53248 bytes) for the verdict;
                          default the image built into the programmer
  --verdict FILE          write the verdict as JSON to FILE; its memory fields are the
                          last module's, and "modules" lists every module that was on
                          the bus with its blocks_written, memory_matches_image and
                          times_programmed (whole programmings of 0x0000..0xCFFF)
  --dump-memory FILE      write the module's 64 KiB program memory to FILE
  --verbose               log unplugs, faults and malformed frames to stderr
  --help                  show this text and exit

Exit status: 0 after a clean end, 1 if the twin cannot start, 2 on bad options.
)";

namespace {

// Stores the reason and gives back the status, so that a case can fail in one return statement.
// Cases built on Number return TSimParse::Bad directly, because Number has already written Error.
TSimParse Bad(const std::string& Message, std::string& Error) {
    Error = Message;
    return TSimParse::Bad;
}

// Prints a bound for Number's message. Floating-point bounds go through %g, which drops trailing
// zeros: 0.001 stays 0.001 and 86400.0 becomes 86400, where std::to_string would add six decimals.
template <typename T> std::string Text(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", value);
        return buf;
    } else {
        // The unary plus promotes small types to int, so a uint8_t bound of 255 is handled as a
        // number and not as a character.
        return std::to_string(+value);
    }
}

// A number from min to max, the whole text; false with the reason in Error otherwise.
template <typename T>
bool Number(const char* option, const char* text, T min, T max, T& Value, std::string& Error) {
    // Parsing goes into a local first, so the caller's Value keeps its default when the text is
    // refused.
    T value{};
    const char* end = text + std::strlen(text);
    // from_chars ignores the locale and accepts neither leading blanks nor a plus sign, and for
    // unsigned types no minus sign. Integers are read as decimal: '0x10' yields 0 and stops at the
    // x, which the test of ptr then catches.
    auto [ptr, ec] = std::from_chars(text, end, value);
    // ec reports text without a number and values too large for T, ptr catches trailing characters
    // as in '12ms', and the bounds do the rest. For --mode-byte 300 the uint8_t overflows, so ec
    // is already set and the bounds decide nothing; for --latency-ms 2000 the parse succeeds and
    // the maximum of 1000 refuses it. Both give the same kind of message.
    if (ec != std::errc() || ptr != end || *text == '\0' || value < min || value > max) {
        Error = std::string("--") + option + ": '" + text + "' is not a number from " + Text(min) +
                " to " + Text(max);
        return false;
    }
    Value = value;
    return true;
}

} // namespace

// Returns Run only after the whole line and the final checks have passed. On Bad or Help, Options
// may be partly filled and should not be used. A repeated plain option overwrites its earlier
// value, so the last one counts.
TSimParse ParseSimOptions(int argc, char** argv, TSimOptions& Options, std::string& Error) {
    // The values start at 1000 to stay clear of the character codes that getopt_long returns
    // itself, ':' for a missing value and '?' for an option it cannot accept. They share one
    // switch with those codes.
    enum : int {
        OptDescription = 1000,
        OptSerial,
        OptRegistry,
        OptReadyFile,
        OptIsRegistered,
        OptPace,
        OptLatency,
        OptAckAfterReply,
        OptModeByte,
        OptNoModule,
        OptControl,
        OptFault,
        OptRandomFaults,
        OptLateMs,
        OptDuplicateMs,
        OptSeed,
        OptUnplug,
        OptReplug,
        OptNode2,
        OptBroadcast,
        OptFlood,
        OptNoisePeriod,
        OptNoiseLevel,
        OptIdle,
        OptImage,
        OptVerdict,
        OptDump,
        OptVerbose,
        OptLogQueries,
        OptHelp
    };
    // Each row ties a long name to the enum value that the switch receives; the null flag pointer
    // is what makes getopt_long return that value. The row of zeros ends the table and must stay
    // last. getopt_long also accepts unambiguous abbreviations, such as --verb for --verbose, so a
    // new name can make an abbreviation ambiguous that worked before.
    const option longOptions[] = {
        {"description", required_argument, nullptr, OptDescription},
        {"serial", required_argument, nullptr, OptSerial},
        {"registry", required_argument, nullptr, OptRegistry},
        {"ready-file", required_argument, nullptr, OptReadyFile},
        {"is-registered", no_argument, nullptr, OptIsRegistered},
        {"pace", optional_argument, nullptr, OptPace},
        {"latency-ms", required_argument, nullptr, OptLatency},
        {"ack-after-reply", no_argument, nullptr, OptAckAfterReply},
        {"mode-byte", required_argument, nullptr, OptModeByte},
        {"no-module", no_argument, nullptr, OptNoModule},
        {"control", required_argument, nullptr, OptControl},
        {"fault", required_argument, nullptr, OptFault},
        {"random-faults", required_argument, nullptr, OptRandomFaults},
        {"late-ms", required_argument, nullptr, OptLateMs},
        {"duplicate-ms", required_argument, nullptr, OptDuplicateMs},
        {"seed", required_argument, nullptr, OptSeed},
        {"unplug-after", required_argument, nullptr, OptUnplug},
        {"replug-after-ms", required_argument, nullptr, OptReplug},
        {"node2-period-ms", required_argument, nullptr, OptNode2},
        {"broadcast-period-ms", required_argument, nullptr, OptBroadcast},
        {"flood-rate", required_argument, nullptr, OptFlood},
        {"noise-period-ms", required_argument, nullptr, OptNoisePeriod},
        {"noise-level", required_argument, nullptr, OptNoiseLevel},
        {"exit-when-idle", required_argument, nullptr, OptIdle},
        {"image", required_argument, nullptr, OptImage},
        {"verdict", required_argument, nullptr, OptVerdict},
        {"dump-memory", required_argument, nullptr, OptDump},
        {"verbose", no_argument, nullptr, OptVerbose},
        {"log-queries", no_argument, nullptr, OptLogQueries},
        {"help", no_argument, nullptr, OptHelp},
        {nullptr, 0, nullptr, 0},
    };

    // Starts from the struct's defaults, so nothing the caller had in Options survives and an
    // option that is not given keeps its default.
    Options = TSimOptions{};
    // One day, 86,400,000 ms, as the upper limit for delays and periods; it fits an int with room
    // to spare.
    constexpr int MaxMs = 24 * 3600 * 1000;

    // Silences getopt's own messages, since the reason travels back in Error and the caller prints
    // it. The leading colon in the option string below makes a missing value come back as ':'
    // instead of '?', and the lack of letters after it means that there are no short options.
    opterr = 0;
    int c;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread starts
    while ((c = getopt_long(argc, argv, ":", longOptions, nullptr)) != -1) {
        switch (c) {
        case OptDescription:
            Options.Twin.Description = optarg;
            break;
        case OptSerial:
            Options.Twin.SerialNumber = optarg;
            break;
        case OptRegistry:
            Options.Twin.RegistryDir = optarg;
            break;
        case OptReadyFile:
            Options.ReadyFile = optarg;
            break;
        case OptIsRegistered:
            Options.CheckOnly = true;
            break;
        case OptPace:
            Options.Twin.Pace = true;
            // The value is optional, so it is taken only when joined with '='. A bare --pace
            // leaves optarg null, which must be tested before strcmp. With '--pace bytes' the pace
            // is by packets, and 'bytes' is later refused as an unexpected argument.
            if (optarg == nullptr || std::strcmp(optarg, "packets") == 0)
                Options.Twin.PaceBy = sim::TwinOptions::PaceKind::Packets;
            else if (std::strcmp(optarg, "bytes") == 0)
                Options.Twin.PaceBy = sim::TwinOptions::PaceKind::Bytes;
            else
                return Bad(std::string("--pace: packets or bytes, not ") + optarg, Error);
            break;
        case OptLatency:
            // Latency is a double, so fractions of a millisecond such as 0.5 are accepted.
            if (!Number<double>("latency-ms", optarg, 0, 1000, Options.Twin.LatencyMs, Error))
                return TSimParse::Bad;
            break;
        case OptAckAfterReply:
            Options.Twin.AckAfterReply = true;
            break;
        case OptModeByte:
            if (!Number<uint8_t>("mode-byte", optarg, 0, 255, Options.Twin.ModeByte, Error))
                return TSimParse::Bad;
            break;
        case OptNoModule:
            Options.Twin.ModuleAttached = false;
            break;
        case OptControl:
            Options.ControlPath = optarg;
            break;
        case OptFault:
            // The parser writes into Faults and returns an empty string on success. Each --fault
            // passes the same Faults object, which is how a repeated option can add to the script.
            if (std::string e = sim::ParseFaultScript(optarg, Options.Twin.Faults); !e.empty())
                return Bad("--fault: " + e, Error);
            break;
        case OptRandomFaults:
            // Random also holds the delays and the seed that the next three options set. For these
            // options to work in either order, the parser has to leave those fields alone.
            if (std::string e = sim::ParseRandomFaults(optarg, Options.Twin.Random); !e.empty())
                return Bad("--random-faults: " + e, Error);
            break;
        case OptLateMs:
            if (!Number<int>("late-ms", optarg, 0, MaxMs, Options.Twin.Random.LateMs, Error))
                return TSimParse::Bad;
            break;
        case OptDuplicateMs:
            if (!Number<int>("duplicate-ms", optarg, 0, MaxMs, Options.Twin.Random.DuplicateMs,
                             Error))
                return TSimParse::Bad;
            break;
        case OptSeed:
            if (!Number<uint64_t>("seed", optarg, 0, UINT64_MAX, Options.Twin.Random.Seed, Error))
                return TSimParse::Bad;
            break;
        case OptUnplug:
            // Frames are counted from 1 here, so 1 means the very first frame from the PC and 0 is
            // refused.
            if (!Number<uint64_t>("unplug-after", optarg, 1, UINT64_MAX,
                                  Options.Twin.UnplugAfterFrame, Error))
                return TSimParse::Bad;
            break;
        case OptReplug:
            // Zero is allowed, for plugging in again without a wait, unlike the periods below,
            // which start at 1.
            if (!Number<int>("replug-after-ms", optarg, 0, MaxMs, Options.Twin.ReplugAfterMs,
                             Error))
                return TSimParse::Bad;
            break;
        case OptNode2:
            // A period of 0 cannot be asked for; leaving the option out keeps the struct's
            // default. The same holds for the broadcast and noise periods.
            if (!Number<int>("node2-period-ms", optarg, 1, MaxMs, Options.Twin.Node2PeriodMs,
                             Error))
                return TSimParse::Bad;
            break;
        case OptBroadcast:
            if (!Number<int>("broadcast-period-ms", optarg, 1, MaxMs,
                             Options.Twin.BroadcastPeriodMs, Error))
                return TSimParse::Bad;
            break;
        case OptFlood:
            // A rate rather than a period, and a double, so 0.5 asks for one message every two
            // seconds.
            if (!Number<double>("flood-rate", optarg, 0, 1e6, Options.Twin.FloodPerSecond, Error))
                return TSimParse::Bad;
            break;
        case OptNoisePeriod:
            if (!Number<int>("noise-period-ms", optarg, 1, MaxMs, Options.Twin.NoisePeriodMs,
                             Error))
                return TSimParse::Bad;
            break;
        case OptNoiseLevel:
            if (!Number<uint8_t>("noise-level", optarg, 0, 255, Options.Twin.NoiseLevel, Error))
                return TSimParse::Bad;
            break;
        case OptIdle:
            // The minimum is above zero because IdleSeconds 0 means no idle limit. The smallest
            // value, 0.001, becomes 1,000,000 ns in Serve, and the largest, 86400 s, still fits
            // poll's int timeout in milliseconds.
            if (!Number<double>("exit-when-idle", optarg, 0.001, 86400, Options.IdleSeconds, Error))
                return TSimParse::Bad;
            break;
        case OptImage:
            Options.ImageFile = optarg;
            break;
        case OptVerdict:
            Options.VerdictFile = optarg;
            break;
        case OptDump:
            Options.DumpFile = optarg;
            break;
        case OptVerbose:
            // The callback writes to stderr, which keeps stdout for the verdict line.
            Options.Twin.Log = [](const std::string& line) {
                std::fprintf(stderr, "doz-sim: %s\n", line.c_str());
            };
            break;
        case OptLogQueries:
            // Independent of --verbose: each option installs its own callback, so either can be
            // used alone.
            Options.Twin.ModeQuerySeen = [](bool Answered) {
                std::fprintf(stderr, "doz-sim: mode query %s\n",
                             Answered ? "answered" : "unanswered");
            };
            break;
        case OptHelp:
            // Leaves at once, so whatever follows --help is not checked. '--help --seed x' shows
            // the help, while '--seed x --help' fails on the seed.
            return TSimParse::Help;
        // Reached only when the option is the last argument, since otherwise the next argument is
        // taken as its value, even one with dashes. '--seed --verbose' therefore fails in Number,
        // with '--verbose' as the text that is not a number.
        case ':':
            return Bad(std::string("option ") + argv[optind - 1] + " needs a value", Error);
        // Covers unknown names, ambiguous abbreviations and a value joined to an option that takes
        // none, as in --verbose=1.
        default:
            return Bad(std::string("unknown option ") + argv[optind - 1], Error);
        }
    }
    // By default the GNU getopt_long moves plain arguments behind the options, so optind points at
    // the first of them once the loop ends. No plain argument is accepted.
    if (optind < argc)
        return Bad(std::string("unexpected argument '") + argv[optind] + "'", Error);
    // Checked after the loop, so that the final value is judged, be it the default or the last one
    // given. The description becomes part of the entry name that is looked up in the registry
    // directory, where a '/' would separate path components.
    if (Options.Twin.Description.empty() || Options.Twin.Description.find('/') != std::string::npos)
        return Bad("--description: a description cannot be empty or contain '/'", Error);
    // An empty serial number passes. The '#' is refused only here; a description may contain one.
    if (Options.Twin.SerialNumber.find_first_of("/#") != std::string::npos)
        return Bad("--serial: a serial number cannot contain '/' or '#'", Error);
    return TSimParse::Run;
}
