// The Windows platform layer: the system's events, the message-only window, the
// Windows-1251 texts, the user's locale and the console text.
#include "AnsiText.h"
#include "Event.h"
#include "Locale.h"
#include "MessageWindow.h"
#include "Process.h"
#include "Terminal.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

TEST(WinEvent, IsManualResetAndStaysSetUntilReset) {
    TEvent event;
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(WaitForEvent(event, 0), TWaitResult::Timeout);
    event.Set();
    EXPECT_EQ(WaitForEvent(event, 0), TWaitResult::First);
    EXPECT_EQ(WaitForEvent(event, 0), TWaitResult::First); // a wait does not reset it
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_TRUE(TEvent(true).IsSet());
}

TEST(WinEvent, EitherWaitReportsWhichAndTheFirstWinsWhenBothAreSet) {
    TEvent first, second;
    EXPECT_EQ(WaitForEither(first, second, 0), TWaitResult::Timeout);
    second.Set();
    EXPECT_EQ(WaitForEither(first, second, 0), TWaitResult::Second);
    first.Set();
    EXPECT_EQ(WaitForEither(first, second, 0), TWaitResult::First);
}

TEST(WinEvent, WakesAWaiterOnAnotherThreadWithWhatWasWrittenBeforeTheSet) {
    TEvent stop, ready;
    int payload = 0; // written before Set, read after the wait returns
    std::thread setter([&] {
        payload = 42;
        ready.Set();
    });
    EXPECT_EQ(WaitForEither(stop, ready, InfiniteMs), TWaitResult::Second);
    EXPECT_EQ(payload, 42);
    setter.join();
}

TEST(WinEvent, HandsTheSystemItsOwnHandleSoADriverCanSetIt) {
    TEvent event;
    ASSERT_NE(event.NativeHandle(), nullptr);
    // What FTDI's driver does with the handle it is given, from a thread of its own.
    std::thread driver([&] { SetEvent(static_cast<HANDLE>(event.NativeHandle())); });
    EXPECT_EQ(WaitForEvent(event, InfiniteMs), TWaitResult::First);
    driver.join();
    // Set behind the event's back, so its state is the system's from now on.
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_EQ(WaitForEvent(event, 0), TWaitResult::Timeout);
}

TEST(WinMessageWindow, HandsPostedMessagesToItsThreadInPostingOrder) {
    std::vector<uintptr_t> seen;
    std::vector<std::thread::id> threads;
    TMessageWindow window([&](TMessage& m) {
        if (m.Msg == WM_USER + 100) {
            seen.push_back(m.WParam);
            threads.push_back(std::this_thread::get_id());
        }
    });
    std::thread poster([&] {
        for (uintptr_t i = 0; i < 200; ++i)
            window.Post(WM_USER + 100, i, 0);
    });
    poster.join();
    EXPECT_TRUE(seen.empty()); // nothing is handled before the thread processes them
    ProcessPostedMessages();
    ASSERT_EQ(seen.size(), 200u);
    for (uintptr_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], i);
    for (const std::thread::id& id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // A look with nothing new handles nothing; one posted since is handled at the next.
    ProcessPostedMessages();
    EXPECT_EQ(seen.size(), 200u);
    std::thread([&] { window.Post(WM_USER + 100, 200, 0); }).join();
    ProcessPostedMessages();
    ASSERT_EQ(seen.size(), 201u);
    EXPECT_EQ(seen.back(), 200u);
}

TEST(WinMessageWindow, DropsWhatIsStillQueuedWhenDestroyed) {
    int handled = 0;
    {
        TMessageWindow window([&](TMessage&) { ++handled; });
        window.Post(WM_USER + 100, 1, 0);
    }
    ProcessPostedMessages();
    EXPECT_EQ(handled, 0);
}

TEST(WinAnsiText, ConvertsRussianBothWaysAndMarksWhatWindows1251Lacks) {
    const std::string utf8 = "Программирование закончено ёЁ №";
    const AnsiString ansi = AnsiFromUtf8(utf8);
    ASSERT_EQ(ansi.size(), 31u);                           // one byte a character
    EXPECT_EQ(static_cast<unsigned char>(ansi[0]), 0xCF);  // П
    EXPECT_EQ(static_cast<unsigned char>(ansi[27]), 0xB8); // ё
    EXPECT_EQ(static_cast<unsigned char>(ansi[30]), 0xB9); // №
    EXPECT_EQ(Utf8FromAnsi(ansi), utf8);
    // No look-alikes: a letter that the code page lacks is '?', not "e".
    EXPECT_EQ(AnsiFromUtf8("é€ü"), "?\x88?");
    EXPECT_EQ(AnsiFromCodeset("\xe9", "CP1252"), "?");
}

TEST(WinLocale, GivesTheUsersSeparatorAndATimeOfToday) {
    const AnsiString separator = DecimalSeparator();
    EXPECT_FALSE(separator.empty());
    const AnsiString time = LongTimeText();
    EXPECT_GE(time.size(), 5u);
    EXPECT_NE(time.find(':'), std::string::npos);
    const double day = TimeOfDayFraction();
    EXPECT_GE(day, 0.0);
    EXPECT_LT(day, 1.0);
}

TEST(WinThread, TimeCriticalIsGrantedAndTheBodyRunsOnItsOwnThread) {
    class TProbeThread : public TThread {
    public:
        std::atomic<bool> Ran{false};
        std::thread::id RanOn;

    protected:
        void Execute() override {
            RanOn = std::this_thread::get_id();
            Ran.store(true);
        }
    } thread;
    thread.SetPriority(TThreadPriority::TimeCritical);
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Ran.load());
    EXPECT_NE(thread.RanOn, std::this_thread::get_id());
    EXPECT_TRUE(thread.RealTimeGranted());
}

TEST(WinTerminal, WritesUtf8UnchangedWhereThereIsNoConsole) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(IsTerminal(file));
    EXPECT_EQ(TerminalColumns(file), 0);
    const std::string text = LocaleText(AnsiFromUtf8("Обновление ПО")) + "\n";
    EXPECT_EQ(text, "Обновление ПО\n");
    WriteText(file, text);
    std::rewind(file);
    char back[64] = {};
    const size_t n = std::fread(back, 1, sizeof back, file);
    EXPECT_EQ(std::string(back, n), text);
    std::fclose(file);
}

TEST(WinProcess, NamesTheProgramWithoutFolderOrExtension) {
    EXPECT_EQ(ProgramName(), "win_platform_tests");
}

namespace {

// Whether a console control event went past the program's handler to the next one.
std::atomic<bool> PassedOn{false};

BOOL WINAPI NextHandler(DWORD) {
    PassedOn.store(true);
    return TRUE; // handled here, so that the system's own handler does not end the test
}

} // namespace

// The console's control events as the system hands them to a program: through
// kernel32's CtrlRoutine, which the console starts on a thread of the program's. Ctrl-C
// and Ctrl-Break ask to stop; a user's logging off does not (a station that a service
// runs outlives its users' sessions), and the handler keeps it from the system's own
// handler, which would end the process.
TEST(WinProcess, CtrlCAndCtrlBreakAskToStopAndALogoffNeitherStopsNorEnds) {
    using TCtrlRoutine = DWORD(WINAPI*)(void*);
    const auto routine = reinterpret_cast<TCtrlRoutine>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    ASSERT_NE(routine, nullptr);
    // Handlers are called last installed first: this one comes after the program's.
    ASSERT_TRUE(SetConsoleCtrlHandler(&NextHandler, TRUE));
    // Not destroyed should a handler never return: removing the handler would wait for it.
    auto* stop = new TStopRequests;
    ASSERT_TRUE(stop->Watching());
    const struct {
        const char* Name;
        DWORD Type;
        bool Stops;
    } rows[] = {{"Ctrl-C", CTRL_C_EVENT, true},
                {"Ctrl-Break", CTRL_BREAK_EVENT, true},
                {"logoff", CTRL_LOGOFF_EVENT, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        PassedOn.store(false);
        const HANDLE thread =
            CreateThread(nullptr, 0, routine,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(row.Type)), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // A handler that returns does so at once; the 10 s only decide that this one
        // never will (as one that holds the process for its end).
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0)
            << "the handler never returned";
        CloseHandle(thread);
        EXPECT_FALSE(PassedOn.load()) << "the event went on to the system's handler";
        EXPECT_EQ(stop->Wait(0), row.Stops);
    }
    delete stop;
    SetConsoleCtrlHandler(&NextHandler, FALSE);
}
