/*
 * Runs a throwaway PostgreSQL server in a temporary folder holding its data, socket, log and
 * command output. The constructor makes the cluster, starts the server and creates the role and
 * database, stopping at the first failure with the reason in Error_. Start, Sql and the setup go
 * through Run, which runs a helper program to its end; the server itself is spawned by Start and
 * tracked in Postmaster_. The destructor ends the server, then deletes the folder.
 */
#include "PostgresServer.h"

#include "Child.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The newest PostgreSQL's programs under Debian's folder.
std::string PostgresBin() {
    std::string best;
    std::error_code ec;
    // With the error code, a missing folder gives an empty loop instead of an exception, and the
    // empty result becomes the constructor's error.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = entry.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb") && bin > best)
            best = bin;
    }
    return best;
}

} // namespace

TPostgresServer::TPostgresServer(bool Durable) : Root_(geteuid() == 0), Durable_(Durable) {
    Bin_ = PostgresBin();
    if (Bin_.empty()) {
        Error_ = "no PostgreSQL under /usr/lib/postgresql (Debian's postgresql package)";
        return;
    }
    std::string pattern = "/tmp/doz-pg-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name. Dir_ is set
    // only after that succeeds, which keeps the destructor from removing a folder that was not
    // made.
    if (mkdtemp(pattern.data()) == nullptr) {
        Error_ = "mkdtemp failed";
        return;
    }
    Dir_ = pattern;
    // initdb and the server run as nobody when the test is root, and must be able to create files
    // here.
    if (Root_) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || chown(Dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            Error_ = "cannot give " + Dir_ + " to nobody";
            return;
        }
    }
    std::string out;
    if (!Run({Bin_ + "/initdb", "-D", Dir_ + "/data", "-U", "postgres", "--auth=trust", "-E",
              "UTF8", "--locale=C.UTF-8", "--no-sync"},
             &out, true)) {
        Error_ = "initdb failed: " + out;
        return;
    }
    // The superuser without a password (the test's own look), every other role with one.
    std::ofstream(Dir_ + "/data/pg_hba.conf")
        << "local all postgres trust\nlocal all all scram-sha-256\n";
    if (!Start())
        return;
    // The doubled quote is SQL's escape for one, so the stored password matches StationPassword.
    // The database gets a call of its own because psql sends one -c string as a single
    // transaction, and CREATE DATABASE cannot run inside one.
    if (!Sql(std::string("CREATE ROLE station LOGIN PASSWORD '") + "Pa55;w}rd ''x" + "'", out,
             "postgres") ||
        !Sql("CREATE DATABASE line OWNER station", out, "postgres"))
        Error_ = "cannot make the role and database: " + out;
}

TPostgresServer::~TPostgresServer() {
    if (Postmaster_ > 0) {
        kill(Postmaster_, SIGQUIT); // the immediate shutdown
        // Reaped before the folder goes, so the server is no longer writing files there during the
        // removal.
        WaitChild(Postmaster_);
    }
    if (!Dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(Dir_, ignored);
    }
}

bool TPostgresServer::Start() {
    std::vector<std::string> args = {"--pdeathsig=KILL"};
    if (Root_)
        args.insert(args.end(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    // setpriv replaces itself with postgres, so the spawned pid is the server's own and signals
    // sent to it reach the server. The empty listen_addresses turns TCP off, leaving the socket
    // that -k puts in Dir_.
    args.insert(args.end(), {"--", Bin_ + "/postgres", "-D", Dir_ + "/data", "-k", Dir_, "-c",
                             "listen_addresses="});
    if (!Durable_) // a test's server: its crash is not under test
        args.insert(args.end(), {"-c", "fsync=off"});
    const int log = open((Dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    Postmaster_ = SpawnChild("/usr/bin/setpriv", args, log, log);
    close(log);
    if (Postmaster_ < 0) {
        Error_ = "cannot start postgres through /usr/bin/setpriv";
        return false;
    }
    // Until it takes connections, or has ended: no bound of its own (ctest's TIMEOUT).
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll. A pid returned here is already reaped, so Postmaster_ is
        // cleared to keep Stop and the destructor from signalling a number the system may reuse.
        if (waitpid(Postmaster_, &status, WNOHANG) == Postmaster_) {
            Postmaster_ = -1;
            Error_ = "postgres ended at its start: " + ReadWholeFile(Dir_ + "/log");
            return false;
        }
        if (Run({Bin_ + "/pg_isready", "-q", "-h", Dir_, "-U", "postgres"}, nullptr, false))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool TPostgresServer::Stop() {
    if (Postmaster_ < 0)
        return false;
    kill(Postmaster_, SIGINT); // the fast shutdown: sessions are ended, the server stops
    const int status = WaitChild(Postmaster_);
    // Cleared so that the destructor skips a stopped server and a later Start can run on the same
    // data folder.
    Postmaster_ = -1;
    return status == 0;
}

bool TPostgresServer::Sql(const std::string& Query, std::string& Output,
                          const std::string& Database) {
    // -X ignores any psqlrc and -At prints bare values without headers or padding. The control
    // characters as separators let values hold commas, tabs or newlines without breaking the split
    // in Rows.
    return Run({Bin_ + "/psql", "-X", "-q", "-h", Dir_, "-U", "postgres", "-d", Database, "-At",
                "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e", "-c", Query},
               &Output, false);
}

std::vector<std::vector<std::string>> TPostgresServer::Rows(const std::string& Query,
                                                            const std::string& Database) {
    std::string out;
    std::vector<std::vector<std::string>> rows;
    if (!Sql(Query, out, Database))
        return rows;
    // psql ends the last row with a newline instead of the record separator.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    // For "a\x1fb\x1ec\x1f" the first record ends at index 3 and gives {a, b}; the next starts at
    // 4 and gives {c, ""}, since a trailing separator still opens an empty field.
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\x1e', at);
        if (end == std::string::npos)
            end = out.size();
        std::vector<std::string> row;
        const std::string line = out.substr(at, end - at);
        size_t field = 0;
        for (;;) {
            const size_t next = line.find('\x1f', field);
            // npos as the length takes the rest of the line, which is the last field.
            row.push_back(line.substr(field, next == std::string::npos ? next : next - field));
            if (next == std::string::npos)
                break;
            field = next + 1;
        }
        rows.push_back(row);
        at = end + 1;
    }
    return rows;
}

// The folder serves as the server name because libpq takes a host that begins with a slash as a
// socket directory.
std::string TPostgresServer::Connection(const std::string& Database) const {
    return "Driver={PostgreSQL Unicode};Servername=" + Dir_ + ";Database=" + Database +
           ";Username=station";
}

std::string
TPostgresServer::WriteOdbcIni(const std::vector<std::vector<std::string>>& Sources) const {
    const std::string path = Dir_ + "/odbc.ini";
    std::ofstream ini(path);
    // Every entry needs at least three strings; they are indexed unchecked.
    for (const std::vector<std::string>& source : Sources)
        ini << "[" << source[0] << "]\nDriver=PostgreSQL Unicode\nServername=" << Dir_
            << "\nDatabase=" << source[1] << "\nUsername=station\nPassword=" << source[2] << "\n\n";
    return path;
}

// Command[0] is the program's path and the rest its arguments, so Command must not be empty. Calls
// on one server share the run-output file, truncated each time, and so must not overlap.
bool TPostgresServer::Run(const std::vector<std::string>& Command, std::string* Output,
                          bool AsServerUser) {
    std::vector<std::string> args(Command.begin() + 1, Command.end());
    std::string path = Command[0];
    // runuser becomes the program to start, and the original path moves behind "--" so that its
    // options are not read as runuser's.
    if (AsServerUser && Root_) {
        args.insert(args.begin(), {"-u", "nobody", "--", path});
        path = "/usr/sbin/runuser";
    }
    const std::string outPath = Dir_ + "/run-output";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The server's own folder is nobody's and closed to others: cd there as that user
    // would fail, so the programs start in /.
    const pid_t pid = SpawnChild(path, args, out, out);
    close(out);
    const int status = pid > 0 ? WaitChild(pid) : -1;
    // Read after the wait, when the program has finished writing. Both streams went to this file,
    // so a failed command's error message is in Output too.
    if (Output != nullptr)
        *Output = ReadWholeFile(outPath);
    return status == 0;
}
