#pragma once
// The line's database: every record of a station's journal stored once in a table of a
// central SQL database reached through ODBC, and the whole line's records read back for
// the report. The journal stays the durable record; the database is a copy that may be
// away for a while. The table's shape and the key that makes each run one row:
// docs/database.md.
#include "Journal.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The table every station writes and the report reads.
inline constexpr const char* LineTable = "doz_runs";

// What --database names, ready to connect.
struct TDatabaseConnection {
    std::string Shown;    // the CONNECTION as given: a data source name or a connection string
    std::string Full;     // with the password file's password added; never shown anywhere
    std::string Password; // to blank out of whatever the driver says
};

// Whether CONNECTION may be given on a command line: false, with the reason in Error,
// for one that is empty or carries a password (PWD=, Password=), which other users see there.
bool CheckConnectionText(const std::string& Connection, std::string& Error);

// CONNECTION (a data source name, or an ODBC connection string when it holds a '=') and
// the password file (empty: none, the data source's configuration has it). False, with
// the reason in Error, for a connection that CheckConnectionText refuses, or a password file that
// cannot be read, is not a plain file or that others than its owner may read or write.
bool MakeConnection(const std::string& Connection, const std::string& PasswordFile,
                    TDatabaseConnection& Out, std::string& Error);

// How the shipping stands, for the console and the page.
struct TShipState {
    bool Away = false;     // the last attempt failed (Reason); the runs wait in the journal
    std::string AwaySince; // ISO local time of the first failure of this spell
    std::string Reason;    // the database's or driver's words, the password blanked
    int64_t Shipped = 0;   // runs this process found stored (its inserts and others')
    int64_t Waiting = 0;   // runs of the journal past what the database is known to hold
};

struct TShipSettings {
    TDatabaseConnection Connection;
    std::string JournalPath;
    std::string Station; // the station's name in the table: this computer's name
    // Each change of the state; on the shipper's thread.
    std::function<void(const TShipState&)> Changed;
    // The lines for the console: once when the database goes away, once when it is back.
    std::function<void(const std::string&)> Say;
};

class TOdbcSession;

// Ships the journal's records on a thread of its own: reads where the database stands
// for this station and journal, stores every later record in journal order, each with its
// own insert, and then each record the journal gains. While the database is away it tries
// again after 1 s, 2 s, 4 s ... up to RetryMaxMs.
class TLineShipper {
public:
    static constexpr int RetryFirstMs = 1000;
    static constexpr int RetryMaxMs = 16000;
    // How often the journal's size is looked at: a run's record is shipped this soon after
    // it is written, whichever program wrote it.
    static constexpr int JournalLookMs = 500;

    explicit TLineShipper(TShipSettings Settings);
    ~TLineShipper();
    TLineShipper(const TLineShipper&) = delete;
    TLineShipper& operator=(const TLineShipper&) = delete;

    void Start();
    // One more attempt to ship what the journal holds now (at once, even while waiting to
    // try again), then the thread ends. The state after it.
    TShipState Finish();
    TShipState State() const;

private:
    void Loop();
    void Cycle(); // one attempt: connect when needed, then ship what waits
    void Publish(const std::function<void(TShipState&)>& Change);
    void GoAway(const std::string& Reason);

    TShipSettings Settings_;
    std::thread Thread_;
    // Finish_ is set by the owner's thread and read by the shipper's, under Lock_ (Woken_
    // is notified); State_ is written by the shipper's thread and read by anyone, under Lock_.
    mutable std::mutex Lock_;
    std::condition_variable Woken_;
    bool Finish_ = false;
    TShipState State_;
    // The shipper's thread alone: the open session, where the database stands (the last
    // offset it holds of this journal, -1: none) and the journal's identity and size as last read.
    std::unique_ptr<TOdbcSession> Session_;
    int64_t Stored_ = -1;
    bool StoredKnown_ = false;
    std::string Identity_;
    int64_t JournalSize_ = -1;
    int RetryMs_ = 0; // 0: not away
    bool ToldAway_ = false;
};

// Every record the database's table holds (the station's name in each record's Host),
// from day Since on (YYYY-MM-DD; empty: all), by station, journal and place. False, with
// the reason in Error, when the database cannot be read.
bool ReadLineRecords(const TDatabaseConnection& Connection, const std::string& Since,
                     std::vector<TRunRecord>& Records, std::string& Error);
