// doz-flash's command line: each row's outcome and text. The same table runs on Linux
// (glibc's getopt_long) and under wine (mingw's), so both programs read it alike.
#include "FlashOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Args leaves out the program's name, which the loop puts in front. Action is compared only when
// Ok is true and Error only when it is false, so the Program in a failing row just fills its place
// in the initializer.
struct TRow {
    std::vector<std::string> Args;
    bool Ok;
    TFlashAction Action;
    std::string Error; // when not Ok
};

} // namespace

TEST(FlashOptions, ReadTheCommandLineAsOnLinux) {
    const TRow rows[] = {
        {{}, true, TFlashAction::Program, ""},
        {{"--query"}, true, TFlashAction::Query, ""},
        {{"--list"}, true, TFlashAction::List, ""},
        {{"--serial", "A1B2"}, true, TFlashAction::Program, ""},
        {{"--serial=A1B2", "--quiet", "--no-tones"}, true, TFlashAction::Program, ""},
        {{"--all", "--quiet"}, true, TFlashAction::Program, ""},
        {{"--list", "--help"}, true, TFlashAction::Help, ""},
        {{"-h"}, true, TFlashAction::Help, ""},
        {{"--version"}, true, TFlashAction::Version, ""},
        {{"--watch", "--serial", "A", "--serial", "B"}, true, TFlashAction::Watch, ""},
        {{"--serial", "A", "--serial", "B"},
         false,
         TFlashAction::Program,
         "--serial names one adapter; several go with --watch only"},
        {{"--watch", "--all"},
         false,
         TFlashAction::Program,
         "--watch programs as modules come; it does not go with --all"},
        {{"--serial"}, false, TFlashAction::Program, "option --serial needs a value"},
        {{"--bogus"}, false, TFlashAction::Program, "unknown option --bogus"},
        {{"extra"}, false, TFlashAction::Program, "unexpected argument 'extra'"},
        {{"--serial="}, false, TFlashAction::Program, "--serial: the serial number is empty"},
        {{"--query", "--list"},
         false,
         TFlashAction::Program,
         "--query and --list exclude each other"},
        {{"--all", "--serial", "X"},
         false,
         TFlashAction::Program,
         "--all and --serial exclude each other"},
        {{"--all", "--query"},
         false,
         TFlashAction::Program,
         "--all programs; it does not go with --query"},
    };
    // Every row is parsed in the same process, so a row also depends on the parser starting
    // afresh: getopt_long keeps its position in global variables between calls.
    for (const TRow& row : rows) {
        std::string joined;
        for (const std::string& arg : row.Args)
            joined += arg + " ";
        SCOPED_TRACE(joined);
        // The parser expects the program's name in argv[0], as main gets it. With {"--serial",
        // "A1B2"} storage holds three strings and the count passed is 3.
        std::vector<std::string> storage = {"doz-flash"};
        storage.insert(storage.end(), row.Args.begin(), row.Args.end());
        std::vector<char*> argv;
        // The pointers lead into storage's own strings, so storage must be complete before this
        // loop and stay unchanged until the parse is over. A reference to const would give no
        // char*.
        for (std::string& arg : storage)
            argv.push_back(arg.data());
        // The closing null stands at argv[argc] as in main's argv, and is not counted in the size
        // passed.
        argv.push_back(nullptr);
        TFlashOptions options;
        std::string error;
        const bool ok =
            ParseFlashOptions(static_cast<int>(storage.size()), argv.data(), options, error);
        EXPECT_EQ(ok, row.Ok);
        if (row.Ok)
            EXPECT_EQ(options.Action, row.Action);
        else
            EXPECT_EQ(error, row.Error);
    }
}

TEST(FlashOptions, KeepTheSerialNumberAndTheSwitches) {
    // Strings of the test's own, because argv needs writable characters and a literal's are const.
    std::string args[] = {"doz-flash", "--quiet", "--serial", "A1B2", "--no-tones"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                    args[3].data(), args[4].data(), nullptr};
    TFlashOptions options;
    std::string error;
    // The 5 leaves out the null. A failed parse ends the test here and shows its error, since the
    // fields below matter only after success.
    ASSERT_TRUE(ParseFlashOptions(5, argv, options, error)) << error;
    EXPECT_EQ(options.SerialNumber, "A1B2");
    EXPECT_TRUE(options.Quiet);
    EXPECT_TRUE(options.NoTones);
    EXPECT_FALSE(options.All);
}
