// The line's database over ODBC: the table's shape, made when absent and refused when
// another; the shipping of a journal's records, each once; the reading for the report.
#include "LineDatabase.h"
#include "Odbc.h"
#include "PasswordFile.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

namespace {

using odbc::TParameter;
using TKind = TParameter::TKind;

// Seconds a connection may take to be made, and a statement to run: a database that takes
// longer counts as away, and its runs wait in the journal.
constexpr SQLULEN LoginTimeoutSeconds = 10;
constexpr SQLULEN QueryTimeoutSeconds = 30;

// The table's columns, in their order. Types that PostgreSQL, SQL Server and MariaDB all
// take; texts are bounded so that the key fits every server's index limit, and a value
// longer than its column (none that the programs write) is cut at a character.
struct TColumn {
    const char* Name;
    TKind Kind;
    SQLULEN Size; // a text's characters
};
// RowParameters pairs its values with these entries by position, so a column that is added,
// removed or moved here needs the same change in the arrays there. The CREATE and INSERT
// statements and the shape check follow this list by themselves.
constexpr TColumn Columns[] = {
    {"station", TKind::Text, 255},
    {"journal_id", TKind::Text, 32},
    {"journal_offset", TKind::Integer, 0},
    {"run_start", TKind::Text, 40},
    {"run_end", TKind::Text, 40},
    {"run_day", TKind::Text, 10},
    {"run_result", TKind::Text, 16},
    {"run_seconds", TKind::Real, 0},
    {"host", TKind::Text, 255},
    {"front_end", TKind::Text, 64},
    {"program_version", TKind::Text, 64},
    {"adapter_description", TKind::Text, 255},
    {"serial_number", TKind::Text, 255},
    {"device", TKind::Text, 255},
    {"image_release", TKind::Text, 64},
    {"image_sha256", TKind::Text, 64},
    {"image_stand_in", TKind::Small, 0},
    {"blocks_sent", TKind::Integer, 0},
    {"resends", TKind::Integer, 0},
    {"misses", TKind::Integer, 0},
    {"rewinds", TKind::Integer, 0},
    {"refusals", TKind::Integer, 0},
    {"late_replies", TKind::Integer, 0},
};
constexpr size_t ColumnCount = std::size(Columns);
// The key: a run is one row whoever ships it and however often.
constexpr const char* KeyColumns[] = {"station", "journal_id", "journal_offset"};

// Each column ends in a comma, for example "station VARCHAR(255) NOT NULL, ", because the PRIMARY
// KEY clause always follows the last one. The key is spelled out here and must agree with
// KeyColumns, or CheckShape would refuse the table just made.
std::string CreateTableSql() {
    std::string sql = std::string("CREATE TABLE ") + LineTable + " (";
    for (const TColumn& column : Columns) {
        sql += column.Name;
        switch (column.Kind) {
        case TKind::Text:
            sql += " VARCHAR(" + std::to_string(column.Size) + ")";
            break;
        case TKind::Integer:
            sql += " BIGINT";
            break;
        case TKind::Real:
            sql += " DOUBLE PRECISION";
            break;
        case TKind::Small:
            sql += " SMALLINT";
            break;
        }
        sql += " NOT NULL, ";
    }
    return sql + "PRIMARY KEY (station, journal_id, journal_offset))";
}

// Builds both lists in one pass, so the question marks match the names in number and order: the
// first columns give "station, journal_id" and "?, ?". The values are bound to the marks later and
// never become part of the SQL text.
std::string InsertSql() {
    std::string names, marks;
    for (const TColumn& column : Columns) {
        names += std::string(names.empty() ? "" : ", ") + column.Name;
        marks += marks.empty() ? "?" : ", ?";
    }
    return std::string("INSERT INTO ") + LineTable + " (" + names + ") VALUES (" + marks + ")";
}

std::string Lower(std::string Text) {
    // The character is taken as unsigned char because tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    std::transform(Text.begin(), Text.end(), Text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Text;
}

// Text cut to Size UTF-16 units at a character's start (a USB string is at most 126).
std::u16string Fit(const std::string& Text, SQLULEN Size) {
    std::u16string wide = odbc::Utf16(Text);
    if (wide.size() > Size) {
        // A cut right after a high surrogate would leave half a character. With Size 4 and three
        // letters followed by a surrogate pair, wide[3] is the high half, so the cut moves from 4
        // to 3 and the whole pair is dropped.
        size_t cut = static_cast<size_t>(Size);
        if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF)
            --cut;
        wide.resize(cut);
    }
    return wide;
}

std::vector<TParameter> RowParameters(const std::string& Station, const std::string& Identity,
                                      const TJournalEntry& Entry) {
    const TRunRecord& r = Entry.Record;
    // Indexed by column position, so the places of journal_offset (2) and run_seconds (7) hold
    // empty fillers that are never read. The list may stop after image_sha256 because no text
    // column follows it. The day is the first ten characters of the start time, YYYY-MM-DD.
    const std::string texts[] = {Station,        Identity,  {},
                                 r.Start,        r.End,     r.Start.substr(0, 10),
                                 r.Result,       {},        r.Host,
                                 r.FrontEnd,     r.Version, r.AdapterDescription,
                                 r.SerialNumber, r.Device,  r.ImageRelease,
                                 r.ImageSha256};
    // Unlike the texts, these are packed without fillers and taken one after another as integer
    // columns come up. Their order must be that of the integer columns, and there must be one for
    // each.
    const int64_t integers[] = {static_cast<int64_t>(Entry.Offset),
                                r.BlocksSent,
                                r.Resends,
                                r.Misses,
                                r.Rewinds,
                                r.Refusals,
                                r.LateReplies};
    std::vector<TParameter> parameters(ColumnCount);
    size_t integer = 0;
    for (size_t i = 0; i < ColumnCount; ++i) {
        TParameter& p = parameters[i];
        p.Kind = Columns[i].Kind;
        switch (p.Kind) {
        case TKind::Text:
            p.Text = Fit(texts[i], Columns[i].Size);
            p.ColumnSize = Columns[i].Size;
            break;
        case TKind::Integer:
            p.Integer = integers[integer++];
            break;
        case TKind::Real:
            p.Real = r.Seconds;
            break;
        case TKind::Small:
            p.Small = r.ImageStandIn ? 1 : 0;
            break;
        }
    }
    return parameters;
}

// Whether the SQL type ODBC reports for a column is the kind ours is.
bool SameKind(TKind Kind, SQLSMALLINT Type, SQLULEN Size, SQLULEN Wanted) {
    switch (Kind) {
    case TKind::Text:
        // A size of 0 is accepted because ODBC reports 0 when a column's size cannot be
        // determined. A wider column passes too: for a wanted 64, sizes 64 and 255 are accepted
        // and 32 is refused.
        return (Type == SQL_VARCHAR || Type == SQL_WVARCHAR || Type == SQL_LONGVARCHAR ||
                Type == SQL_WLONGVARCHAR) &&
               (Size == 0 || Size >= Wanted);
    case TKind::Integer:
        return Type == SQL_BIGINT;
    case TKind::Real:
        return Type == SQL_DOUBLE || Type == SQL_FLOAT;
    case TKind::Small:
        // Drivers differ in how they report small integers. The value written is just 0 or 1, so
        // the other integer types and the bit type listed here can hold it as well.
        return Type == SQL_SMALLINT || Type == SQL_INTEGER || Type == SQL_TINYINT ||
               Type == SQL_BIT;
    }
    return false;
}

std::string Now() {
    return IsoLocalTime(std::chrono::system_clock::now());
}

} // namespace

// One connection to the database with the statements the shipping needs.
class TOdbcSession {
public:
    // Connects; Error says why not.
    bool Open(const TDatabaseConnection& Connection, std::string& Error) {
        // Kept before anything can fail, so that the diagnostics made from here on have the
        // password to blank out.
        Hide_ = Connection.Password;
        // ODBC wants the version declared on the environment before a connection handle is
        // allocated from it, so this step cannot move below the next one.
        if (!Env_.Valid() ||
            !odbc::Ok(SQLSetEnvAttr(Env_.Get(), SQL_ATTR_ODBC_VERSION,
                                    reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
            Error = "the ODBC driver manager cannot be used";
            return false;
        }
        Dbc_ = std::make_unique<odbc::THandle>(SQL_HANDLE_DBC, Env_.Get());
        if (!Dbc_->Valid()) {
            Error = "the ODBC driver manager cannot be used";
            return false;
        }
        // The login time-out governs the connecting itself, so it has to be set before
        // SQLDriverConnectW. ODBC passes integer attributes in the pointer argument, hence the
        // cast.
        SQLSetConnectAttr(Dbc_->Get(), SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(LoginTimeoutSeconds), 0);
        std::u16string text = odbc::Utf16(Connection.Full);
        SQLSMALLINT length = 0;
        const SQLRETURN result =
            SQLDriverConnectW(Dbc_->Get(), nullptr, reinterpret_cast<SQLWCHAR*>(text.data()),
                              SQL_NTS, nullptr, 0, &length, SQL_DRIVER_NOPROMPT);
        // The text with the password goes as soon as the driver has it.
        std::fill(text.begin(), text.end(), u'\0');
        if (!odbc::Ok(result)) {
            // The diagnostic belongs to the connection handle and must be read before the handle
            // is released on the next line.
            Error = odbc::Diagnostic(SQL_HANDLE_DBC, Dbc_->Get(), Hide_);
            Dbc_.reset();
            return false;
        }
        return true;
    }

    // A statement with the query time-out.
    std::unique_ptr<odbc::THandle> Statement() {
        // Needs a successful Open, since it uses the connection handle without a check. The caller
        // owns the statement and must release it before the session goes.
        auto statement = std::make_unique<odbc::THandle>(SQL_HANDLE_STMT, Dbc_->Get());
        if (statement->Valid())
            SQLSetStmtAttr(statement->Get(), SQL_ATTR_QUERY_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(QueryTimeoutSeconds), 0);
        return statement;
    }

    // The table as ours: made when absent; false, with the reason, when it has another shape.
    bool EnsureTable(std::string& Error) {
        // Looks first, creates on absence, then looks again. A table that exists with another
        // shape leaves state empty, so it is returned as an error and never reaches the CREATE.
        std::string state;
        if (CheckShape(Error, state))
            return true;
        // 42S02 is ODBC's state for a missing table and 42P01 is PostgreSQL's own code for it.
        // Other failures, such as a lost connection or missing rights, must not lead to an attempt
        // to create the table.
        if (state != "42S02" && state != "42P01") // not "no such table"
            return false;
        auto create = Statement();
        std::u16string sql = odbc::Utf16(CreateTableSql());
        if (!odbc::Ok(
                SQLExecDirectW(create->Get(), reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS))) {
            // Another station may have made it meanwhile: then its shape is what counts.
            const std::string why = odbc::Diagnostic(SQL_HANDLE_STMT, create->Get(), Hide_);
            // CheckShape overwrites Error, so the reason for the failed CREATE was saved
            // beforehand and is put back if the table still does not pass. When it passes, the
            // index is left to whoever made the table.
            if (CheckShape(Error, state))
                return true;
            Error = "cannot make the table " + std::string(LineTable) + ": " + why;
            return false;
        }
        // The index starts with run_day because the report selects by "run_day >= ?".
        auto index = Statement();
        std::u16string indexSql = odbc::Utf16(std::string("CREATE INDEX ") + LineTable +
                                              "_by_day ON " + LineTable + " (run_day, station)");
        if (!odbc::Ok(SQLExecDirectW(index->Get(), reinterpret_cast<SQLWCHAR*>(indexSql.data()),
                                     SQL_NTS))) {
            Error = "cannot make the report's index on " + std::string(LineTable) + ": " +
                    odbc::Diagnostic(SQL_HANDLE_STMT, index->Get(), Hide_);
            return false;
        }
        // The new table is checked like a found one, so a server that turned a column into a type
        // SameKind does not accept shows up now and not at a later start.
        return CheckShape(Error, state);
    }

    // The last offset of the journal Identity that the table holds for Station; -1: none.
    bool StoredUpTo(const std::string& Station, const std::string& Identity, int64_t& Offset,
                    std::string& Error) {
        auto statement = Statement();
        // An aggregate without GROUP BY yields exactly one row even when nothing matches, so the
        // fetch below succeeds for a journal the table has never seen and the value is then NULL.
        std::u16string sql = odbc::Utf16(std::string("SELECT MAX(journal_offset) FROM ") +
                                         LineTable + " WHERE station = ? AND journal_id = ?");
        std::vector<TParameter> parameters(2);
        // The name and identity are cut to the same lengths as in RowParameters. Without that, a
        // station name longer than its column would be stored cut and then never be found here.
        parameters[0].Text = Fit(Station, 255);
        parameters[0].ColumnSize = 255;
        parameters[1].Text = Fit(Identity, 32);
        parameters[1].ColumnSize = 32;
        if (!odbc::Ok(
                SQLPrepareW(statement->Get(), reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)) ||
            !odbc::Ok(odbc::ExecuteWith(statement->Get(), parameters)) ||
            !odbc::Ok(SQLFetch(statement->Get()))) {
            Error = odbc::Diagnostic(SQL_HANDLE_STMT, statement->Get(), Hide_);
            return false;
        }
        int64_t value = 0;
        SQLLEN length = 0;
        if (!odbc::Ok(SQLGetData(statement->Get(), 1, SQL_C_SBIGINT, &value, 0, &length))) {
            Error = odbc::Diagnostic(SQL_HANDLE_STMT, statement->Get(), Hide_);
            return false;
        }
        // NULL becomes -1 and not 0, because 0 is itself a possible offset: with 0 the caller
        // would skip a record that starts the journal.
        Offset = length == SQL_NULL_DATA ? -1 : value;
        return true;
    }

    // Stores one record; a row that is there already (the key) counts as stored.
    bool Insert(const std::string& Station, const std::string& Identity, const TJournalEntry& Entry,
                std::string& Error) {
        // Prepared on the first record and reused for later ones in this session. A failed prepare
        // drops the handle, so a non-null Insert_ means a statement that is ready to execute.
        if (!Insert_) {
            Insert_ = Statement();
            std::u16string sql = odbc::Utf16(InsertSql());
            if (!odbc::Ok(SQLPrepareW(Insert_->Get(), reinterpret_cast<SQLWCHAR*>(sql.data()),
                                      SQL_NTS))) {
                Error = odbc::Diagnostic(SQL_HANDLE_STMT, Insert_->Get(), Hide_);
                Insert_.reset();
                return false;
            }
        }
        // These parameters are the buffers bound to the statement, so they must live until
        // SQL_RESET_PARAMS below has unbound them. Otherwise the reused statement would keep
        // pointers to freed memory.
        std::vector<TParameter> parameters = RowParameters(Station, Identity, Entry);
        const SQLRETURN result = odbc::ExecuteWith(Insert_->Get(), parameters);
        // Stays empty on success and receives the SQLSTATE on failure. The prefix test at the end
        // takes 23000 and 23505 as "already stored", while 08S01, a broken link, makes the insert
        // fail. Error is filled in both cases, so callers must go by the result and not by its
        // text.
        std::string state;
        // Read before the next call on the statement, which clears them.
        if (!odbc::Ok(result))
            Error = odbc::Diagnostic(SQL_HANDLE_STMT, Insert_->Get(), Hide_, &state);
        SQLFreeStmt(Insert_->Get(), SQL_RESET_PARAMS); // the parameters' buffers go
        if (odbc::Ok(result))
            return true;
        // 23...: an integrity constraint, here the key: the run is there already (another
        // station with this journal, or this one before it was killed).
        return state.rfind("23", 0) == 0;
    }

    // For callers that run their own statements on this session and must blank the password in the
    // diagnostics they report.
    const std::string& Hide() const { return Hide_; }

private:
    // False with State "42S02" or "42P01" when there is no such table.
    bool CheckShape(std::string& Error, std::string& State) {
        // A query that can match no row still describes its columns, so the shape is learned
        // through plain ODBC calls without reading data and without a catalogue query of each
        // server's own.
        auto statement = Statement();
        std::u16string sql =
            odbc::Utf16(std::string("SELECT * FROM ") + LineTable + " WHERE 1 = 0");
        if (!odbc::Ok(SQLExecDirectW(statement->Get(), reinterpret_cast<SQLWCHAR*>(sql.data()),
                                     SQL_NTS))) {
            Error = odbc::Diagnostic(SQL_HANDLE_STMT, statement->Get(), Hide_, &State);
            return false;
        }
        // From here the table exists. An empty state tells EnsureTable that a refusal is about the
        // shape, even if the caller's string still held "no such table" from an earlier call.
        State.clear();
        const std::string refused = "the table " + std::string(LineTable) +
                                    " has another shape than this program's (see its manual "
                                    "page), and is left as it is: ";
        SQLSMALLINT count = 0;
        SQLNumResultCols(statement->Get(), &count);
        std::set<std::string> seen;
        // ODBC numbers result columns from 1.
        for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
            // Zeroed, so that a failed describe leaves an empty name. That matches none of our
            // columns and the table is refused.
            SQLWCHAR name[256] = {};
            SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            SQLDescribeColW(statement->Get(), i, name, 256, &nameLength, &type, &size, &digits,
                            &nullable);
            // Compared in lower case because servers and drivers differ in the case in which they
            // report unquoted names.
            const std::string column =
                Lower(odbc::Utf8(std::u16string(reinterpret_cast<const char16_t*>(name))));
            const auto ours = std::find_if(std::begin(Columns), std::end(Columns),
                                           [&](const TColumn& c) { return column == c.Name; });
            // An extra column is refused too: the INSERT does not name it, so it could never
            // receive a value from here.
            if (ours == std::end(Columns)) {
                Error = refused + "it has a column " + column + " that this program does not write";
                return false;
            }
            if (!SameKind(ours->Kind, type, size, ours->Size)) {
                Error = refused + "its column " + column + " is of another type";
                return false;
            }
            // The loop finds foreign and mistyped columns, and this set lets the next one find the
            // missing ones. Column order is not compared, which is sound because the statements
            // name their columns.
            seen.insert(column);
        }
        for (const TColumn& column : Columns)
            if (seen.count(column.Name) == 0) {
                Error = refused + "it has no column " + column.Name;
                return false;
            }
        // The key that keeps each run one row.
        auto keys = Statement();
        std::u16string table = odbc::Utf16(LineTable);
        std::set<std::string> key;
        // If the driver cannot answer, the set stays empty, differs from KeyColumns and the table
        // is refused. Shipping relies on the key to reject a run sent twice, so an unconfirmed key
        // is not accepted.
        if (odbc::Ok(SQLPrimaryKeysW(keys->Get(), nullptr, 0, nullptr, 0,
                                     reinterpret_cast<SQLWCHAR*>(table.data()), SQL_NTS)))
            while (odbc::Ok(SQLFetch(keys->Get()))) {
                std::string name;
                // Column 4 of the SQLPrimaryKeys result is the name of the key column, with one
                // row for each column of the key.
                if (odbc::ColumnText(keys->Get(), 4, name))
                    key.insert(Lower(name));
            }
        // Compared as sets, so the order of the columns within the key does not matter, but one
        // too many or too few is refused.
        if (key != std::set<std::string>(std::begin(KeyColumns), std::end(KeyColumns))) {
            Error = refused + "its primary key is not (station, journal_id, journal_offset)";
            return false;
        }
        return true;
    }

    std::string Hide_;
    odbc::THandle Env_{SQL_HANDLE_ENV, SQL_NULL_HANDLE};
    // Declared after the environment, so that they go before it.
    std::unique_ptr<odbc::THandle> Dbc_;
    // Members are destroyed in reverse order, so this statement goes before its connection. Keep
    // it declared after Dbc_.
    std::unique_ptr<odbc::THandle> Insert_;
};

// A small scanner over the connection text. It gathers the characters of a key until '=', judges
// the key, then ignores the value until the next ';'. For "Server=h; Pwd =x" the second key is
// gathered as " Pwd ", becomes "pwd" and is refused.
bool CheckConnectionText(const std::string& Connection, std::string& Error) {
    if (Connection.empty()) {
        Error = "--database: the connection is empty";
        return false;
    }
    // Keys before '=' at the top level (outside braces), as ODBC reads them.
    int depth = 0;
    std::string key;
    bool inKey = true;
    for (const char c : Connection) {
        if (c == '{')
            ++depth;
        else if (c == '}' && depth > 0)
            --depth;
        // Text inside braces is a value, so a ';' or '=' there neither starts nor ends a key. The
        // closing brace itself gets past this line with depth 0, which is why it is kept out of
        // the key further down.
        if (depth > 0)
            continue;
        if (c == ';') {
            inKey = true;
            key.clear();
        } else if (c == '=' && inKey) {
            // Later '=' signs belong to the value: in "Server=a=b" the key is "Server" and the
            // second '=' is passed over.
            inKey = false;
            const std::string name = Lower(key);
            const size_t first = name.find_first_not_of(' ');
            const std::string trimmed =
                first == std::string::npos
                    ? std::string()
                    : name.substr(first, name.find_last_not_of(' ') - first + 1);
            if (trimmed == "pwd" || trimmed == "password") {
                Error = "--database: a password does not go on the command line, where other "
                        "users see it; put it in the data source (odbc.ini) or in a file that "
                        "--database-password names";
                return false;
            }
        } else if (inKey && c != '}') {
            key += c;
        }
    }
    return true;
}

bool MakeConnection(const std::string& Connection, const std::string& PasswordFile,
                    TDatabaseConnection& Out, std::string& Error) {
    if (!CheckConnectionText(Connection, Error))
        return false;
    // A name without '=' is a data source: "line" becomes "DSN=line", while "Driver=x;Server=h" is
    // used as given.
    const bool isString = Connection.find('=') != std::string::npos;
    // Shown is the text before the password is added, and it is what the console lines print. Out
    // is filled step by step, so it is complete only when the result is true.
    Out.Shown = Connection;
    Out.Full = isString ? Connection : "DSN=" + Connection;
    Out.Password.clear();
    if (!PasswordFile.empty()) {
        if (!ReadPasswordFile(PasswordFile, Out.Password, Error))
            return false;
        // The braces let a password contain ';' or '=' without ending the value. The password
        // a}b;c becomes PWD={a}}b;c}.
        std::string quoted; // ODBC's braces, a closing one doubled
        for (const char c : Out.Password)
            quoted += c == '}' ? std::string("}}") : std::string(1, c);
        if (!Out.Full.empty() && Out.Full.back() != ';')
            Out.Full += ';';
        Out.Full += "PWD={" + quoted + "}";
    }
    return true;
}

TLineShipper::TLineShipper(TShipSettings Settings) : Settings_(std::move(Settings)) {}

// Destroying a std::thread that is still joinable ends the program, so an owner that never called
// Finish gets it here, including the last attempt and its possible wait for the database.
TLineShipper::~TLineShipper() {
    if (Thread_.joinable())
        Finish();
}

// To be called once: assigning to a std::thread that is still running would end the program.
void TLineShipper::Start() {
    Thread_ = std::thread([this] { Loop(); });
}

TShipState TLineShipper::Finish() {
    {
        // Set under the lock so that the change cannot fall between the shipper's test of Finish_
        // and its going to sleep, where the wake-up would be lost. The lock is released before the
        // join because the shipper needs it to get to its end.
        std::lock_guard<std::mutex> lock(Lock_);
        Finish_ = true;
    }
    Woken_.notify_all();
    // A second call finds nothing to join and just returns the state. The callbacks run on the
    // shipper's thread and must not call Finish, as a thread cannot join itself.
    if (Thread_.joinable())
        Thread_.join();
    return State();
}

TShipState TLineShipper::State() const {
    std::lock_guard<std::mutex> lock(Lock_);
    return State_;
}

// Change runs with Lock_ held and must not call State or Publish, since the mutex is not
// recursive. Changed gets a copy after the lock is released, so it may call State, and a slow
// callback does not block readers.
void TLineShipper::Publish(const std::function<void(TShipState&)>& Change) {
    TShipState state;
    {
        std::lock_guard<std::mutex> lock(Lock_);
        Change(State_);
        state = State_;
    }
    if (Settings_.Changed)
        Settings_.Changed(state);
}

void TLineShipper::Loop() {
    for (;;) {
        Cycle();
        std::unique_lock<std::mutex> lock(Lock_);
        // Away: the next attempt after the back-off; else the journal's next look.
        const int waitMs = RetryMs_ > 0 ? RetryMs_ : JournalLookMs;
        // wait_for returns the value of the predicate: true means Finish came and the loop ends,
        // false means the time ran out and another cycle is due. Finish_ is tested first for the
        // case that it was set during the cycle.
        if (Finish_ ||
            Woken_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return Finish_; }))
            break;
    }
    // The last attempt, at once, and after the owner's last record: a cycle that ran when
    // Finish came may have read the journal before that record was written.
    Cycle();
}

void TLineShipper::GoAway(const std::string& Reason) {
    // The prepared insert goes with the session, and the stored offset must be asked for again: an
    // insert whose answer was lost may have reached the table all the same.
    Session_.reset();
    StoredKnown_ = false;
    // Doubles with each failure in a row: 1000, 2000, 4000, 8000, 16000, then it stays at 16000. A
    // value above 0 is also the mark by which Cycle knows that it has come back.
    RetryMs_ = RetryMs_ == 0 ? RetryFirstMs : std::min(RetryMs_ * 2, RetryMaxMs);
    // Copied out while Publish holds the lock, so that the message below can use the time and the
    // count without locking again.
    TShipState state;
    Publish([&](TShipState& State) {
        // Set at the first failure of a spell only; repeated failures renew the reason but keep
        // the start.
        if (!State.Away)
            State.AwaySince = Now();
        State.Away = true;
        State.Reason = Reason;
        state = State;
    });
    if (!ToldAway_ && Settings_.Say) {
        ToldAway_ = true;
        // In YYYY-MM-DDTHH:MM:SS the time begins at index 11, after ten characters of date and the
        // separator, and is 8 long.
        Settings_.Say("the database (" + Settings_.Connection.Shown + ") is away since " +
                      state.AwaySince.substr(11, 8) + ": " + Reason + "; " +
                      std::to_string(state.Waiting) +
                      (state.Waiting == 1 ? " run waits" : " runs wait") +
                      " in the journal, to be stored as soon as it answers again");
    }
}

void TLineShipper::Cycle() {
    // The journal only grows: while its size is as last read and the database holds all
    // of it, there is nothing to do.
    std::error_code ec;
    // Measured before the journal is read. A record written in between makes the size differ at
    // the next look, which costs one more reading but loses nothing; measured afterwards, such a
    // record could go unnoticed.
    const auto size = std::filesystem::file_size(Settings_.JournalPath, ec);
    const int64_t journalSize = ec ? -1 : static_cast<int64_t>(size);
    if (Session_ && (StoredKnown_ || Identity_.empty()) && journalSize == JournalSize_)
        return;

    std::vector<TJournalEntry> entries;
    std::string identity, error;
    // Stored_ is -1 when nothing is known to be stored. Cast directly to unsigned it would become
    // a huge offset, so it is raised to 0 first.
    const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(Stored_, 0));
    if (!ReadJournalEntries(Settings_.JournalPath, from, entries, identity, error))
        identity.clear(); // no journal yet: no run to ship, but the database is looked at
    if (identity != Identity_) {
        // Another journal (or the first one): what the database holds of it counts.
        Identity_ = identity;
        StoredKnown_ = false;
        Stored_ = -1;
        // These entries were read from an offset that belonged to the previous journal, so they
        // are dropped and the new one is read from its start.
        entries.clear();
        if (!Identity_.empty())
            ReadJournalEntries(Settings_.JournalPath, 0, entries, identity, error);
    }
    // Captures by reference, so each call counts against the current Stored_. For offsets 0, 120
    // and 240 it gives 3 while Stored_ is -1 and 1 once Stored_ is 120.
    const auto waiting = [&] {
        return static_cast<int64_t>(
            std::count_if(entries.begin(), entries.end(), [&](const TJournalEntry& Entry) {
                return static_cast<int64_t>(Entry.Offset) > Stored_;
            }));
    };
    // Published before the database is tried, so that the message from GoAway counts the waiting
    // runs even when no connection can be made.
    Publish([&](TShipState& State) { State.Waiting = waiting(); });

    if (!Session_) {
        auto session = std::make_unique<TOdbcSession>();
        if (!session->Open(Settings_.Connection, error) || !session->EnsureTable(error)) {
            GoAway(error);
            return;
        }
        // Handed over only after the table has passed, so a non-null Session_ means connected and
        // checked.
        Session_ = std::move(session);
    }
    if (!Identity_.empty() && !StoredKnown_) {
        int64_t stored = -1;
        if (!Session_->StoredUpTo(Settings_.Station, Identity_, stored, error)) {
            GoAway(error);
            return;
        }
        Stored_ = stored;
        StoredKnown_ = true;
        Publish([&](TShipState& State) { State.Waiting = waiting(); });
    }
    for (const TJournalEntry& entry : entries) {
        if (static_cast<int64_t>(entry.Offset) <= Stored_)
            continue;
        if (!Session_->Insert(Settings_.Station, Identity_, entry, error)) {
            GoAway(error);
            return;
        }
        // Moved on after each insert, not at the end. If the third of five fails, Stored_ stands
        // at the second and the first two are not counted as shipped again.
        Stored_ = static_cast<int64_t>(entry.Offset);
        Publish([&](TShipState& State) {
            ++State.Shipped;
            State.Waiting = std::max<int64_t>(State.Waiting - 1, 0);
        });
    }
    // Reached only when no insert failed. The early return at the top relies on this: an unchanged
    // size then means that there is nothing left to ship.
    JournalSize_ = journalSize;
    if (RetryMs_ > 0) {
        RetryMs_ = 0;
        ToldAway_ = false;
        if (Settings_.Say)
            Settings_.Say("the database (" + Settings_.Connection.Shown +
                          ") is back; every run of the journal is stored");
    }
    // Runs after each complete cycle, including the first, and wipes what GoAway set, so the next
    // failure starts a new spell with its own time.
    Publish([](TShipState& State) {
        State.Away = false;
        State.AwaySince.clear();
        State.Reason.clear();
        State.Waiting = 0;
    });
}

bool ReadLineRecords(const TDatabaseConnection& Connection, const std::string& Since,
                     std::vector<TRunRecord>& Records, std::string& Error) {
    // The table is not created or checked here: reading changes nothing in the database, and a
    // missing table comes back as an error from the query.
    TOdbcSession session;
    if (!session.Open(Connection, Error))
        return false;
    // Declared after the session, so it is released before the connection it belongs to.
    auto statement = session.Statement();
    std::u16string sql =
        odbc::Utf16(std::string("SELECT station, run_start, run_end, run_result, run_seconds, "
                                "serial_number, device FROM ") +
                    LineTable + " WHERE run_day >= ? ORDER BY station, journal_id, journal_offset");
    std::vector<TParameter> parameters(1);
    // The days are compared as text. Year, month and day in fixed width from the largest unit down
    // sort the same way as text and as dates.
    parameters[0].Text = odbc::Utf16(Since);
    parameters[0].ColumnSize = 10;
    if (!odbc::Ok(
            SQLPrepareW(statement->Get(), reinterpret_cast<SQLWCHAR*>(sql.data()), SQL_NTS)) ||
        !odbc::Ok(odbc::ExecuteWith(statement->Get(), parameters))) {
        Error = odbc::Diagnostic(SQL_HANDLE_STMT, statement->Get(), session.Hide());
        return false;
    }
    for (;;) {
        const SQLRETURN fetched = SQLFetch(statement->Get());
        if (fetched == SQL_NO_DATA)
            return true;
        TRunRecord record;
        double seconds = 0;
        SQLLEN length = 0;
        // The columns are fetched in ascending order because many ODBC drivers allow SQLGetData
        // only from left to right. The numbers follow the SELECT list above, so both must change
        // together.
        if (!odbc::Ok(fetched) || !odbc::ColumnText(statement->Get(), 1, record.Host) ||
            !odbc::ColumnText(statement->Get(), 2, record.Start) ||
            !odbc::ColumnText(statement->Get(), 3, record.End) ||
            !odbc::ColumnText(statement->Get(), 4, record.Result) ||
            !odbc::Ok(SQLGetData(statement->Get(), 5, SQL_C_DOUBLE, &seconds, 0, &length)) ||
            !odbc::ColumnText(statement->Get(), 6, record.SerialNumber) ||
            !odbc::ColumnText(statement->Get(), 7, record.Device)) {
            Error = odbc::Diagnostic(SQL_HANDLE_STMT, statement->Get(), session.Hide());
            return false;
        }
        record.Seconds = seconds;
        // Added to whatever the caller's vector already holds. If a later row fails, the earlier
        // ones remain in it, so its content counts only when the result is true.
        Records.push_back(std::move(record));
    }
}
