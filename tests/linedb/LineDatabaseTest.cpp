// The line's database against a real PostgreSQL server through the real ODBC driver
// (Debian's postgresql and odbc-postgresql), each test with a server of its own.
//
// Time bounds: none of the waits has one of its own. Each waits for what the station
// does (a row count in the table, a line it says) or for the program's end; a station
// that never does it is ended by ctest's TIMEOUT. So no verdict depends on the machine's
// speed.
#include <gtest/gtest.h>

#include "Child.h"
#include "ChildOutput.h"
#include "Journal.h"
#include "LineDatabase.h"
#include "PostgresServer.h"
#include "RuntimeDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A twin registers within this (its ready file); a bound on a program's start only.
constexpr int ReadyWaitMs = 10000;

// A record as the programs write it, the Index-th of a journal; Description as given.
TRunRecord SomeRecord(int Index, const std::string& Description = "Orvane USB adapter") {
    TRunRecord r;
    const int second = Index % 60, minute = (Index / 60) % 60;
    char start[64], end[64];
    std::snprintf(start, sizeof start, "2026-12-%02dT10:%02d:%02d.%03d+01:00", 1 + Index % 28,
                  minute, second, Index % 1000);
    std::snprintf(end, sizeof end, "2026-12-%02dT11:%02d:%02d.%03d+01:00", 1 + Index % 28, minute,
                  second, Index % 1000);
    r.Start = start;
    r.End = end;
    r.Host = "bench-3";
    r.FrontEnd = "doz-flash";
    r.Version = "1.0";
    r.AdapterDescription = Description;
    r.SerialNumber = "S" + std::to_string(Index % 16);
    r.Device = "/dev/ttyUSB" + std::to_string(Index % 16);
    r.ImageRelease = "P.54";
    r.ImageSha256 = "52ecab176669566eee6fa521c3b1bc004d588aec3a0dc922974f1b7f360c1853";
    r.ImageStandIn = Index % 2 == 0;
    r.Result = Index % 7 == 0 ? "failure" : "success";
    r.BlocksSent = 6656 + Index;
    r.Resends = Index % 5;
    r.Misses = Index % 3;
    r.Rewinds = Index % 2;
    r.Refusals = Index % 4;
    r.LateReplies = Index % 6;
    r.Seconds = 55.125 + Index;
    return r;
}

// Count records appended to the journal at Path in one write (a test's journal of many
// runs; the programs' own appends are one record each).
void WriteRecords(const std::string& Path, int From, int Count) {
    std::string text;
    for (int i = From; i < From + Count; ++i)
        text += RecordLine(SomeRecord(i));
    std::ofstream(Path, std::ios::app | std::ios::binary) << text;
}

// The journal's records with their offsets, in file order.
std::vector<TJournalEntry> Entries(const std::string& Path) {
    std::vector<TJournalEntry> entries;
    std::string identity, error;
    ReadJournalEntries(Path, 0, entries, identity, error);
    return entries;
}

// A doz-flash process and what it says, read as it comes.
struct TFlash {
    pid_t Pid = -1;
    // Out, Err and the Closed flags: written by the reader threads, read by the test, under Lock.
    std::string Out, Err;
    bool OutClosed = false, ErrClosed = false;
    bool Ended = false; // the test's thread alone
    int Status = -1;
    std::mutex Lock;
    std::condition_variable Changed;
    std::thread OutReader, ErrReader;

    TFlash(const std::vector<std::string>& Args, const std::vector<std::string>& Env) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        Pid = SpawnChild(DOZ_FLASH_PATH, Args, out[1], err[1], Env);
        close(out[1]);
        close(err[1]);
        OutReader = ReadChildOutput(out[0], Out, Lock, Changed, [this] { OutClosed = true; });
        ErrReader = ReadChildOutput(err[0], Err, Lock, Changed, [this] { ErrClosed = true; });
    }
    ~TFlash() {
        if (Pid > 0 && !Ended)
            kill(Pid, SIGKILL);
        Wait();
    }
    TFlash(const TFlash&) = delete;
    TFlash& operator=(const TFlash&) = delete;

    // Waits until Text is in its standard error (or its output), or that has closed (the
    // program has ended).
    bool WaitFor(const std::string& Text, bool InOut = false) {
        std::unique_lock<std::mutex> lock(Lock);
        const std::string& text = InOut ? Out : Err;
        const bool& closed = InOut ? OutClosed : ErrClosed;
        Changed.wait(lock, [&] { return text.find(Text) != std::string::npos || closed; });
        return text.find(Text) != std::string::npos;
    }
    std::string Said() {
        std::lock_guard<std::mutex> lock(Lock);
        return Err;
    }
    int Wait() {
        if (Pid > 0 && !Ended) {
            Status = WaitChild(Pid);
            Ended = true;
        }
        if (OutReader.joinable())
            OutReader.join();
        if (ErrReader.joinable())
            ErrReader.join();
        return Status;
    }
    int Interrupt() {
        kill(Pid, SIGINT);
        return Wait();
    }
};

class LineDatabase : public ::testing::Test {
protected:
    TScopedRuntimeDir Runtime;
    std::string Dir = Runtime.Path();
    TPostgresServer Server;
    std::string PasswordFile = Dir + "/password";
    std::string OdbcIni;
    std::vector<pid_t> Twins;

    void SetUp() override {
        ASSERT_EQ(Server.Error(), "");
        std::ofstream(PasswordFile) << TPostgresServer::StationPassword << "\n";
        chmod(PasswordFile.c_str(), 0600);
        OdbcIni = Server.WriteOdbcIni({{"line", "line", TPostgresServer::StationPassword},
                                       {"wrong", "line", "not the password"},
                                       {"shaped", "shaped", TPostgresServer::StationPassword}});
    }
    void TearDown() override {
        for (const pid_t pid : Twins) {
            kill(pid, SIGKILL);
            WaitChild(pid);
        }
    }

    std::vector<std::string> Env() const { return {"ODBCINI=" + OdbcIni}; }

    // doz-flash --watch shipping the journal at Journal, with no adapter to serve.
    std::unique_ptr<TFlash> Station(const std::string& Journal,
                                    std::vector<std::string> Extra = {}) {
        std::vector<std::string> args = {"--watch",
                                         "--serial",
                                         "none",
                                         "--journal",
                                         Journal,
                                         "--database",
                                         Server.Connection(),
                                         "--database-password",
                                         PasswordFile};
        args.insert(args.end(), Extra.begin(), Extra.end());
        return std::make_unique<TFlash>(args, Env());
    }

    int64_t Rows() {
        const auto rows = Server.Rows("SELECT count(*) FROM doz_runs");
        return rows.empty() ? -1 : std::stoll(rows[0][0]);
    }

    // Waits until the table holds Count rows or more; the rows then.
    int64_t WaitForRows(int64_t Count) {
        int64_t rows = Rows();
        for (; rows < Count; rows = Rows())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return rows;
    }

    // The table's offsets of the journal Identity, ascending.
    std::vector<uint64_t> StoredOffsets(const std::string& JournalId = {}) {
        std::vector<uint64_t> offsets;
        for (const auto& row : Server.Rows(
                 "SELECT journal_offset FROM doz_runs" +
                 (JournalId.empty() ? std::string() : " WHERE journal_id = '" + JournalId + "'") +
                 " ORDER BY journal_offset"))
            offsets.push_back(std::stoull(row[0]));
        return offsets;
    }

    static std::vector<uint64_t> Offsets(const std::vector<TJournalEntry>& Entries) {
        std::vector<uint64_t> offsets;
        for (const TJournalEntry& entry : Entries)
            offsets.push_back(entry.Offset);
        return offsets;
    }

    static std::string Identity(const std::string& Journal) {
        std::vector<TJournalEntry> entries;
        std::string identity, error;
        ReadJournalEntries(Journal, 0, entries, identity, error);
        return identity;
    }

    // An unpaced twin with the serial number Serial.
    void StartTwin(const std::string& Serial) {
        const std::string ready = Dir + "/ready-" + std::to_string(Twins.size());
        const int out = open((Dir + "/sim-" + std::to_string(Twins.size())).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Twins.push_back(
            SpawnChild(DOZ_SIM_PATH, {"--serial", Serial, "--ready-file", ready}, out, out));
        close(out);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyWaitMs);
        while (access(ready.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "twin " << Serial << " did not register";
    }
};

// Every column as the journal has it, for both a real run through a twin whose serial
// number and a written record whose adapter description carry quotes, semicolons, SQL
// comment marks and characters beyond ASCII (one beyond the 16-bit plane); and the line's
// report read back from the table.
TEST_F(LineDatabase, RunsLandWithEveryFieldAsWritten) {
    const std::string journal = Dir + "/journal.jsonl";
    const std::string odd = "Orvane \"USB\" adapter'; DROP TABLE doz_runs; -- /* x */ \\ "
                            "\xD0\x91\xD0\xB0\xD0\xB7\xD0\xB0 \xF0\x9F\x94\xA7";
    ASSERT_TRUE(AppendRecord(journal, SomeRecord(3, odd)));
    const std::string serial = "Q'1\";--";
    StartTwin(serial);
    TFlash flash({"--serial", serial, "--quiet", "--no-tones", "--journal", journal, "--database",
                  Server.Connection(), "--database-password", PasswordFile},
                 Env());
    EXPECT_EQ(flash.Wait(), 0) << flash.Said();
    EXPECT_EQ(flash.Said().find("database"), std::string::npos) << flash.Said();

    const std::vector<TJournalEntry> entries = Entries(journal);
    ASSERT_EQ(entries.size(), 2u);
    const auto rows = Server.Rows(
        "SELECT station, journal_id, journal_offset, run_start, run_end, run_day, run_result, "
        "run_seconds, host, front_end, program_version, adapter_description, serial_number, "
        "device, image_release, image_sha256, image_stand_in, blocks_sent, resends, misses, "
        "rewinds, refusals, late_replies FROM doz_runs ORDER BY journal_offset");
    ASSERT_EQ(rows.size(), 2u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TRunRecord& r = entries[i].Record;
        const std::vector<std::string> expected = {HostName(),
                                                   Identity(journal),
                                                   std::to_string(entries[i].Offset),
                                                   r.Start,
                                                   r.End,
                                                   r.Start.substr(0, 10),
                                                   r.Result,
                                                   "",
                                                   r.Host,
                                                   r.FrontEnd,
                                                   r.Version,
                                                   r.AdapterDescription,
                                                   r.SerialNumber,
                                                   r.Device,
                                                   r.ImageRelease,
                                                   r.ImageSha256,
                                                   r.ImageStandIn ? "1" : "0",
                                                   std::to_string(r.BlocksSent),
                                                   std::to_string(r.Resends),
                                                   std::to_string(r.Misses),
                                                   std::to_string(r.Rewinds),
                                                   std::to_string(r.Refusals),
                                                   std::to_string(r.LateReplies)};
        for (size_t column = 0; column < expected.size(); ++column) {
            SCOPED_TRACE("row " + std::to_string(i) + ", column " + std::to_string(column));
            if (column == 7)
                EXPECT_DOUBLE_EQ(std::stod(rows[i][column]), r.Seconds);
            else
                EXPECT_EQ(rows[i][column], expected[column]);
        }
    }
    EXPECT_EQ(rows[0][11], odd);
    EXPECT_EQ(rows[1][12], serial);
    EXPECT_EQ(rows[1][6], "success");

    TFlash report({"--report", "--csv", "--database", Server.Connection(), "--database-password",
                   PasswordFile},
                  Env());
    EXPECT_EQ(report.Wait(), 0) << report.Said();
    const std::string quotedSerial = "Q'1\"\";--"; // RFC 4180: its quote doubled
    EXPECT_NE(
        report.Out.find("\"" + HostName() + "\",\"" + quotedSerial + "\",\"1\",\"0\",\"0\",\"0\""),
        std::string::npos)
        << report.Out;
    EXPECT_NE(report.Out.find("\"2026-12-04\",\"" + HostName() + "\",\"S3\",\"1\",\"0\""),
              std::string::npos)
        << report.Out;
}

// The server stopped while a station ships and started again: the rows are the journal's
// first ones up to the stop (in order), the station says once that the database is away
// and how many runs wait, its page says so too, the runs written meanwhile wait, and when
// the server is back every run is stored once.
TEST_F(LineDatabase, ServerStoppedMidWorkEveryRunStoredOnceInOrder) {
    const std::string journal = Dir + "/journal.jsonl";
    WriteRecords(journal, 0, 3000);
    auto station = Station(journal, {"--http", "127.0.0.1:0"});
    ASSERT_TRUE(station->WaitFor("page at ", true));
    while (Rows() <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Committed one by one in journal order: whenever looked at, the rows are the journal's
    // first ones.
    const std::vector<uint64_t> stored = StoredOffsets();
    const std::vector<uint64_t> all = Offsets(Entries(journal));
    ASSERT_LE(stored.size(), all.size());
    EXPECT_EQ(stored, std::vector<uint64_t>(all.begin(), all.begin() + stored.size()));
    ASSERT_TRUE(Server.Stop());
    WriteRecords(journal, 3000, 20);
    ASSERT_TRUE(station->WaitFor("is away since")) << station->Said();
    EXPECT_NE(station->Said().find("wait in the journal"), std::string::npos);

    // The page, while the server is away.
    std::string url;
    {
        std::lock_guard<std::mutex> lock(station->Lock);
        const size_t at = station->Out.find("page at ");
        url = station->Out.substr(at + 8, station->Out.find('\n', at) - at - 8);
    }
    const std::string statePath = Dir + "/state.json";
    const int out = open(statePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(WaitChild(SpawnChild("/usr/bin/curl", {"-sf", url + "api/state"}, out)), 0);
    close(out);
    const auto state = nlohmann::json::parse(ReadWholeFile(statePath));
    EXPECT_TRUE(state["database"]["away"].get<bool>()) << state.dump();
    EXPECT_GE(state["database"]["waiting"].get<int64_t>(), 20);
    EXPECT_EQ(state.dump().find("Pa55"), std::string::npos);

    ASSERT_TRUE(Server.Start()) << Server.Error();
    ASSERT_TRUE(station->WaitFor(") is back; ")) << station->Said();
    EXPECT_EQ(StoredOffsets(), Offsets(Entries(journal)));
    EXPECT_EQ(station->Interrupt(), 0);
    const std::string said = station->Said();
    EXPECT_EQ(said.find("is away since"), said.rfind("is away since")) << "said once: " << said;
    EXPECT_EQ(said.find("Pa55"), std::string::npos);
}

// A station killed with SIGKILL while it ships, right after one of its inserts: started
// again, it goes on from what the table holds, and no run is stored twice or left out.
TEST_F(LineDatabase, StationKilledAfterAnInsertStoresNoRunTwice) {
    const std::string journal = Dir + "/journal.jsonl";
    WriteRecords(journal, 0, 3000);
    {
        auto station = Station(journal);
        while (Rows() <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(station->Pid, SIGKILL);
        station->Wait();
    }
    const int64_t before = Rows();
    auto again = Station(journal);
    EXPECT_EQ(WaitForRows(3000), 3000);
    EXPECT_GT(3000, before) << "killed after its last insert: nothing left to prove";
    EXPECT_EQ(StoredOffsets(), Offsets(Entries(journal)));
    EXPECT_EQ(again->Interrupt(), 0);
}

// Stations at once on one table: two with journals of their own, and a third started by
// mistake on the first one's journal; every run of both journals is stored once.
TEST_F(LineDatabase, StationsShipToOneTableAtOnce) {
    const std::string first = Dir + "/first.jsonl", second = Dir + "/second.jsonl";
    WriteRecords(first, 0, 1500);
    WriteRecords(second, 5000, 1500);
    auto a = Station(first);
    auto b = Station(second);
    auto c = Station(first);
    EXPECT_EQ(WaitForRows(3000), 3000);
    EXPECT_EQ(StoredOffsets(Identity(first)), Offsets(Entries(first)));
    EXPECT_EQ(StoredOffsets(Identity(second)), Offsets(Entries(second)));
    for (auto* station : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(station->Interrupt(), 0);
        EXPECT_EQ(station->Said(), "");
    }
}

// What keeps a run out of the database is said clearly, never with the password, and the
// run goes on: programmed, in the journal, exit status 0. A table of another shape is
// left as it was.
TEST_F(LineDatabase, RefusalsAreSaidAndProgrammingGoesOn) {
    std::string out;
    ASSERT_TRUE(Server.Sql("CREATE DATABASE shaped OWNER station", out, "postgres")) << out;
    ASSERT_TRUE(Server.Sql("CREATE TABLE doz_runs (station VARCHAR(255), n INTEGER); "
                           "ALTER TABLE doz_runs OWNER TO station",
                           out, "shaped"))
        << out;
    const std::string open = Dir + "/open-password";
    std::ofstream(open) << TPostgresServer::StationPassword << "\n";
    chmod(open.c_str(), 0644);
    const struct {
        const char* Name;
        std::vector<std::string> Database;
        const char* Said;
    } cases[] = {
        {"wrong password", {"--database", "DSN=wrong"}, "password authentication failed"},
        {"unknown data source", {"--database", "nosuch"}, "Data source name not found"},
        {"table of another shape",
         {"--database", "shaped"},
         "the table doz_runs has another shape than this program's"},
        {"password file readable by others",
         {"--database", Server.Connection(), "--database-password", open},
         "may be read or written by others (mode 0644)"},
    };
    std::vector<std::unique_ptr<TFlash>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        StartTwin("R" + std::to_string(i));
        std::vector<std::string> args = {"--serial",  "R" + std::to_string(i),
                                         "--quiet",   "--no-tones",
                                         "--journal", Dir + "/journal-" + std::to_string(i)};
        args.insert(args.end(), cases[i].Database.begin(), cases[i].Database.end());
        runs.push_back(std::make_unique<TFlash>(args, Env()));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Name);
        EXPECT_EQ(runs[i]->Wait(), 0);
        const std::string said = runs[i]->Said();
        EXPECT_NE(said.find(cases[i].Said), std::string::npos) << said;
        EXPECT_EQ(said.find("Pa55"), std::string::npos) << said;
        const std::vector<TJournalEntry> entries = Entries(Dir + "/journal-" + std::to_string(i));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].Record.Result, "success");
    }
    EXPECT_EQ(Server.Rows("SELECT column_name FROM information_schema.columns WHERE table_name "
                          "= 'doz_runs' ORDER BY ordinal_position",
                          "shaped"),
              (std::vector<std::vector<std::string>>{{"station"}, {"n"}}));
    EXPECT_EQ(Rows(), -1) << "no table made where no connection was";
}

// A password never goes on the command line: a connection string that carries one is
// refused wherever its key stands; a value in braces is a value, not a key.
TEST(LineDatabaseConnection, RefusesAPasswordInTheConnectionText) {
    const struct {
        const char* Text;
        bool Accepted;
    } cases[] = {
        {"line1", true},
        {"DSN=line1", true},
        {"Driver={PostgreSQL Unicode};Servername=/tmp;Database=line;Username=s", true},
        {"Driver={x;PWD=y};Database=line", true},
        {"DSN=line1;PWD=secret", false},
        {"DSN=line1; pwd =secret", false},
        {"Password=secret;DSN=line1", false},
        {"DSN=line1;Driver={a};PassWord={x;y}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string error;
        EXPECT_EQ(CheckConnectionText(c.Text, error), c.Accepted) << error;
    }
}

} // namespace
