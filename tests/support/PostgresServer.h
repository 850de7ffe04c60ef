#pragma once
// A PostgreSQL server of a test's or benchmark's own (Debian's postgresql): made with
// initdb in a temporary folder, listening only on a Unix socket in that folder, run as an
// unprivileged user (nobody, when the test runs as root, since the server refuses root),
// stopped and removed at the end. The server is this process's child, and ends with it
// (setpriv --pdeathsig) should a test be killed: no server outlives its test. Start and
// Stop must be called on the thread that made the server, whose end the child watches. A role
// "station" with a password owns the database "line"; the superuser "postgres" reaches every
// database without one, for the test's own look through psql.
#include <string>
#include <vector>

class TPostgresServer {
public:
    // The station role's password: a semicolon and a brace, which an ODBC connection
    // string must quote.
    static constexpr const char* StationPassword = "Pa55;w}rd 'x";

    // Made and started; Error() says why not. Not Durable (a test's): the server does not
    // sync its writes to disk, since its crash is not under test; Durable (a benchmark's):
    // every commit is on disk before it returns, as on a real server.
    explicit TPostgresServer(bool Durable = false);
    ~TPostgresServer();
    TPostgresServer(const TPostgresServer&) = delete;
    TPostgresServer& operator=(const TPostgresServer&) = delete;

    const std::string& Error() const { return Error_; }
    const std::string& Dir() const { return Dir_; } // the socket's folder
    bool Stop();                                    // pg_ctl stop, fast: the sessions are ended
    bool Start(); // pg_ctl start, waiting until it takes connections

    // psql as the superuser on Database: the rows, each field followed by '\x1f' and each
    // row by '\x1e'; false when psql fails (its message in Output).
    bool Sql(const std::string& Query, std::string& Output, const std::string& Database = "line");
    std::vector<std::vector<std::string>> Rows(const std::string& Query,
                                               const std::string& Database = "line");

    // An ODBC connection string for the station role on Database, without its password.
    std::string Connection(const std::string& Database = "line") const;
    // An odbc.ini with a data source per entry: {name, database, password}.
    std::string WriteOdbcIni(const std::vector<std::vector<std::string>>& Sources) const;

private:
    bool Run(const std::vector<std::string>& Command, std::string* Output, bool AsServerUser);
    std::string Dir_, Error_, Bin_;
    bool Root_ = false;
    bool Durable_ = false;
    int Postmaster_ = -1; // the server's process; -1 while stopped
};
