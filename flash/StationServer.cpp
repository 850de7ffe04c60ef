#include "StationServer.h"

#include "Journal.h"
#include "ListenPort.h"
#include "Report.h"
#include "StationJournal.h"
#include "StationPage.h"
#include "StationView.h"

// Boost.Asio and Beast's HTTP parser (Debian's libboost-dev, headers only, the same on
// Linux and Windows): the server is one thread of non-blocking sockets, so a held
// connection costs a socket and a few kilobytes, never a thread; Beast parses a request's
// head only once it is whole and within a byte limit, so no client makes the server
// buffer more than that limit. cpp-httplib (what served the page before) reads each
// header line whole before it looks at its length, keeps any number of them, gives each
// connection a thread of a fixed pool and waits for its clients when it stops: none of it
// can be bounded from outside the library.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A stream sends the state at most this often, however often the station changes (a bar
// moves every block): a change reaches the page within this and the station's own
// 100 ms look at the runs' progress, half a second, while ten pages open on the
// station's computer cost it little (each push is drawn by every page).
constexpr int PushGapMs = 400;
// A stream with nothing to say sends a comment this often, so that a page that has gone
// is noticed (its write fails).
constexpr int KeepAliveMs = 15000;

// The bounds of a request. A browser's head is one or two kilobytes (a few more with the
// cookies of other programs served on the same name); what passes these is refused:
// the request line (414), a header line or the count of header lines (431), the whole
// head (414 or 431 as its first line is whole or not).
constexpr size_t MaxHeadBytes = 16384;
constexpr size_t MaxTargetBytes = 8192;
constexpr size_t MaxFieldBytes = 8192;
constexpr size_t MaxFields = 100;
// A connection's head must be whole this long after the connection, or after the answer
// before it: a client that sends slowly, or nothing, is cut off then.
constexpr int HeadDeadlineMs = 5000;
// An answer, or a push of the stream, must be taken within this, or the connection goes.
constexpr int WriteDeadlineMs = 5000;
// After a refusal the server sends no more, and reads what the client still sends for up
// to this long (and this much), so that its close does not reset the connection before
// the client has read the refusal.
constexpr int LingerMs = 1000;
constexpr size_t LingerBytes = 65536;
// When the station stops, its last state goes to the streams, which must take it within
// this; then every connection is closed, whatever its client does.
constexpr int LastStateMs = 500;

// Connections at once: in all, per client address, and streams among them. A stream costs
// a socket and its share of one state text; a connection waiting for its head at most its
// MaxHeadBytes buffer: 512 connections stay within about 10 MB. A browser keeps at most
// six connections to one server, so one address with 128 is a dozen browsers; 64 streams
// are 64 pages open. A new connection beyond the total, or its address's limit, takes the
// place of the one (of that address) that has waited longest for a head it owes anyway
// within HeadDeadlineMs, so that slow or idle clients, however many, never lock out a
// request that comes whole: the page and /api/state stay answerable. Only when no such
// connection is left (streams, and answers being written) is the new one refused, with 503
// at once and closed; a stream beyond MaxStreams likewise.
constexpr int MaxConnections = 512;
constexpr int MaxPerAddress = 128;
constexpr int MaxStreams = 64;

const char* const SecurityHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n";

const char* StateWord(TTileState State) {
    switch (State) {
    case TTileState::NoModule:
        return "no-module";
    case TTileState::ModulePresent:
        return "module-present";
    case TTileState::Programming:
        return "programming";
    case TTileState::TakeOff:
        return "take-off";
    case TTileState::Unplugged:
        return "unplugged";
    case TTileState::CannotOpen:
        return "cannot-open";
    case TTileState::Busy:
        return "busy";
    case TTileState::LeftOut:
        return "left-out";
    }
    return "";
}

Json TileJson(const TTile& Tile) {
    Json tile = {{"label", Tile.Label},
                 {"state", StateWord(Tile.State)},
                 {"detail", Tile.Detail},
                 {"last_result", Tile.LastResult},
                 {"last_seconds", Tile.LastSeconds},
                 {"programmed", Tile.Programmed},
                 {"failed", Tile.Failed},
                 {"stopped", Tile.Stopped},
                 {"not_opened", Tile.NotOpened}};
    if (Tile.State == TTileState::Programming) {
        const TProgress& p = Tile.Progress;
        const double share = p.Max > 0 ? std::clamp(double(p.Position) / p.Max, 0.0, 1.0) : 0;
        // As the console's bar: the time left at the rate so far, unknown before it.
        Json left = nullptr;
        if (share > 0 && p.ElapsedS > 0)
            left = p.ElapsedS * (1 - share) / share;
        tile["progress"] = {{"position", p.Position},
                            {"max", p.Max},
                            {"percent", share * 100},
                            {"elapsed_s", p.ElapsedS},
                            {"seconds_left", left}};
    }
    return tile;
}

Json RunJson(const TRunRecord& Record) {
    return {{"start", Record.Start},
            {"end", Record.End},
            {"adapter", !Record.SerialNumber.empty() ? Record.SerialNumber : Record.Device},
            {"front_end", Record.FrontEnd},
            {"result", Record.Result},
            {"seconds", Record.Seconds}};
}

// Texts from outside (USB strings, paths) need not be UTF-8: such bytes become U+FFFD.
std::string Dump(const Json& Value) {
    return Value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsLoopback(const std::string& Host) {
    return Host == "127.0.0.1" || Host == "::1" || Host == "localhost" ||
           Host.rfind("127.", 0) == 0;
}

// What the server keeps of a request's head: the method, the target and the Host, never
// the other fields, whose number and length it bounds as they are parsed.
class THead final : public http::basic_parser<true> {
public:
    THead() {
        header_limit(MaxHeadBytes);
        // A body is never read (it is refused by its announced length): a length Beast
        // would find too long is refused as a body, not as a malformed request. (The
        // largest length, not none: Boost 1.74's parser takes none for "exceeded".)
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    http::verb Method = http::verb::unknown;
    std::string Target;
    std::optional<std::string> Host;
    // A status for a head over a bound or with two Hosts (414, 431, 400); 0 otherwise.
    int Refusal = 0;
    bool LineRead = false; // the request line is whole (the fields follow)

private:
    size_t Fields_ = 0;

    void on_request_impl(http::verb Verb, beast::string_view, beast::string_view Path, int,
                         ErrorCode& Error) override {
        if (Path.size() > MaxTargetBytes) {
            Refusal = 414;
            Error = http::error::bad_target;
            return;
        }
        Method = Verb;
        Target.assign(Path.data(), Path.size());
        LineRead = true;
    }
    void on_response_impl(int, beast::string_view, int, ErrorCode&) override {}
    void on_field_impl(http::field Name, beast::string_view, beast::string_view Value,
                       ErrorCode& Error) override {
        if (++Fields_ > MaxFields || Value.size() > MaxFieldBytes) {
            Refusal = 431;
            Error = http::error::header_limit;
            return;
        }
        if (Name != http::field::host)
            return;
        if (Host) { // which of two a client means is unknowable
            Refusal = 400;
            Error = http::error::bad_value;
            return;
        }
        Host.emplace(Value.data(), Value.size());
    }
    void on_header_impl(ErrorCode&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
    size_t on_body_impl(beast::string_view Body, ErrorCode&) override { return Body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view Body, ErrorCode&) override {
        return Body.size();
    }
    void on_finish_impl(ErrorCode&) override {}
};

// An answer's status line and headers; Length -1: none (a stream, ended by the close).
std::string Head(int Status, const std::string& Type, long long Length, bool Close,
                 const std::string& Extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(Status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(Status))) +
                       "\r\n";
    head += SecurityHeaders;
    if (!Type.empty())
        head += "Content-Type: " + Type + "\r\n";
    if (Length >= 0)
        head += "Content-Length: " + std::to_string(Length) + "\r\n";
    head += Extra;
    if (Close)
        head += "Connection: close\r\n";
    return head + "\r\n";
}

std::string PlainText(int Status, const std::string& Text, bool Close,
                      const std::string& Extra = {}) {
    return Head(Status, "text/plain; charset=utf-8", static_cast<long long>(Text.size()), Close,
                Extra) +
           Text;
}

class TConnection;

// The server's state; the I/O thread's but where said.
struct TPageServer {
    TPageServer(const TStationView& View, std::string JournalPath)
        : View(View), Journal(std::move(JournalPath)) {}

    const TStationView& View;
    std::string Url;
    int Port = 0;
    // The Host header values served on a loopback address: "127.0.0.1:8080" and the
    // like; empty on another address (any is served). Written before the I/O thread
    // starts, read on it.
    std::vector<std::string> Hosts;

    // Everything below up to Io: the I/O thread's alone (written before it starts, then
    // only by it).
    TStationJournal Journal;
    uint64_t StateVersion = 0;
    std::string StateText;
    int Connections = 0;
    std::map<std::string, int> PerAddress;
    std::set<TConnection*> Open;    // every connection served
    std::set<TConnection*> Streams; // those of them that are streams
    // Those waiting for a head (or lingering after a refusal), longest waiting first.
    std::list<TConnection*> Waiting;
    Clock::time_point LastPush{};
    bool PushDue = false; // a push waits for its timer
    bool Ending = false;  // the server stops: no connection is taken, streams end

    // Declared after the bookkeeping above, so that the connections that the I/O
    // context's pending work still holds, destroyed with it, find that bookkeeping whole.
    asio::io_context Io;
    Tcp::acceptor Acceptor{Io};
    asio::steady_timer AcceptPause{Io};
    asio::steady_timer PushTimer{Io};
    asio::steady_timer KeepAliveTimer{Io};
    std::thread IoThread;

    // Waits for the view's changes and tells the I/O thread; ends with the view (the
    // station's end) or at Stop (WatcherStop, seen within a second).
    std::thread Watcher;
    std::atomic<bool> WatcherStop{false}; // relaxed: a flag only

    // The state as JSON, made anew when the view's version differs from the last one
    // made; Ended, when given, says whether it is the stopped station's last state.
    std::string StateJson(bool* Ended = nullptr) {
        const TStationSnapshot snapshot = View.Snapshot();
        if (Ended != nullptr)
            *Ended = snapshot.Ended;
        if (snapshot.Version == StateVersion && !StateText.empty())
            return StateText;
        Journal.Refresh();
        const std::string day =
            IsoLocalTime(std::chrono::system_clock::now()).substr(0, 10); // YYYY-MM-DD
        const TJournalDay today = Journal.Day(day);
        Json state = {{"version", snapshot.Version}, {"ended", snapshot.Ended}};
        Json adapters = Json::array();
        for (const TTile& tile : snapshot.Tiles)
            if (tile.Shown)
                adapters.push_back(TileJson(tile));
        state["adapters"] = std::move(adapters);
        state["today"] = {{"day", day},
                          {"programmed", today.Programmed},
                          {"failed", today.Failed},
                          {"stopped", today.Stopped},
                          {"no_adapter", today.NoAdapter},
                          {"median_seconds",
                           today.MedianSeconds >= 0 ? Json(today.MedianSeconds) : Json(nullptr)}};
        Json runs = Json::array();
        for (const TRunRecord& record : Journal.LastRuns())
            runs.push_back(RunJson(record));
        state["last_runs"] = std::move(runs);
        state["journal"] = Journal.Path();
        if (const TDatabaseTile& db = snapshot.Database; db.Used)
            state["database"] = {{"away", db.Away},
                                 {"away_since", db.AwaySince},
                                 {"reason", db.Reason},
                                 {"shipped", db.Shipped},
                                 {"waiting", db.Waiting}};
        StateVersion = snapshot.Version;
        StateText = Dump(state);
        return StateText;
    }

    // The journal's report: its status and body (JSON, or CSV).
    std::string Report(bool Csv) {
        std::vector<TRunRecord> records;
        std::string error;
        if (!ReadJournal(
                Journal.Path(), records, [](const std::string&) {}, error)) {
            // No journal yet is an empty report; one that cannot be read is an error.
            std::error_code missing;
            if (std::filesystem::exists(Journal.Path(), missing) || missing)
                return PlainText(500, error + "\n", false);
        }
        const std::vector<TReportRow> rows = BuildReport(records, "", !Csv);
        if (Csv) {
            const std::string csv = ReportCsv(rows);
            return Head(200, "text/csv; charset=utf-8", static_cast<long long>(csv.size()), false,
                        "Cache-Control: no-store\r\nContent-Disposition: attachment; "
                        "filename=\"report.csv\"\r\n") +
                   csv;
        }
        Json out = Json::array();
        for (const TReportRow& row : rows)
            out.push_back({{"day", row.Day},
                           {"adapter", row.Adapter},
                           {"programmed", row.Programmed},
                           {"failed", row.Failed},
                           {"stopped", row.Stopped},
                           {"no_adapter", row.NoAdapter},
                           {"median_seconds",
                            row.MedianSeconds >= 0 ? Json(row.MedianSeconds) : Json(nullptr)}});
        const std::string json = Dump(out);
        return Head(200, "application/json", static_cast<long long>(json.size()), false,
                    "Cache-Control: no-store\r\n") +
               json;
    }

    bool HostServed(const std::optional<std::string>& Host) const {
        return Hosts.empty() ||
               (Host && std::find(Hosts.begin(), Hosts.end(), *Host) != Hosts.end());
    }

    void Accept();
    void Taken(Tcp::socket Socket);
    void ViewChanged();
    void Push();
    void KeepAlive();
    void End();
};

// One client's connection, on the I/O thread: heads read within their bounds and
// deadline, answers written, and, for /api/events, the stream. It holds its place in the
// server's counts from its start to its destruction.
class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    TConnection(TPageServer& Server, Tcp::socket Socket, std::string Address)
        : Server_(Server), Socket_(std::move(Socket)), Deadline_(Server.Io),
          Address_(std::move(Address)) {
        ++Server_.Connections;
        ++Server_.PerAddress[Address_];
        Server_.Open.insert(this);
    }
    ~TConnection() { Leave(); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    void Start() { ReadHead(); }

    const std::string& Address() const { return Address_; }

    // Ends the connection now; its place in the counts is free from here on (its
    // handlers still to run find it closed).
    void Close() {
        if (Closed_)
            return;
        Closed_ = true;
        ErrorCode ignored;
        Socket_.shutdown(Tcp::socket::shutdown_both, ignored);
        Socket_.close(ignored);
        Deadline_.cancel();
        Leave();
    }

    // A stream's event (the state, or a comment); Last: the stream ends after it. While a
    // write is under way only the newest event waits: a slow page skips states, and its
    // connection holds one text at most besides the one being sent.
    void Send(std::shared_ptr<const std::string> Event, bool Last) {
        if (Closed_)
            return;
        if (Writing_) {
            Pending_ = std::move(Event);
            PendingLast_ = PendingLast_ || Last;
            return;
        }
        WriteEvent(std::move(Event), Last);
    }

    // The server stops: a stream whose last state is on its way gets LastStateMs to take
    // it; everything else is closed now.
    void End() {
        if (Writing_ && Streaming_) {
            PendingLast_ = true;
            Arm(LastStateMs);
            return;
        }
        Close();
    }

private:
    TPageServer& Server_;
    Tcp::socket Socket_;
    asio::steady_timer Deadline_; // closes the connection when it fires
    std::string Address_;
    beast::flat_buffer Buffer_{MaxHeadBytes};
    std::optional<THead> Head_;
    std::string Answer_;
    std::array<char, 512> Scratch_{};
    size_t Lingered_ = 0;
    bool Closed_ = false;
    bool Left_ = false;
    std::optional<std::list<TConnection*>::iterator> WaitingAt_;
    // A stream's: a write under way, the event waiting behind it, whether it ends then.
    bool Streaming_ = false;
    bool Writing_ = false;
    std::shared_ptr<const std::string> Sent_, Pending_;
    bool PendingLast_ = false;

    void Arm(int Ms) {
        Deadline_.expires_after(std::chrono::milliseconds(Ms));
        Deadline_.async_wait([self = shared_from_this()](const ErrorCode& Error) {
            if (!Error)
                self->Close();
        });
    }

    // Gives the connection's place back, once.
    void Leave() {
        if (Left_)
            return;
        Left_ = true;
        StopWaiting();
        Server_.Open.erase(this);
        Server_.Streams.erase(this);
        --Server_.Connections;
        if (--Server_.PerAddress[Address_] == 0)
            Server_.PerAddress.erase(Address_);
    }

    void Wait() {
        if (!WaitingAt_)
            WaitingAt_ = Server_.Waiting.insert(Server_.Waiting.end(), this);
    }
    void StopWaiting() {
        if (WaitingAt_)
            Server_.Waiting.erase(*WaitingAt_);
        WaitingAt_.reset();
    }

    void ReadHead() {
        if (Server_.Ending)
            return Close();
        Wait();
        Head_.emplace();
        Arm(HeadDeadlineMs);
        http::async_read_header(
            Socket_, Buffer_, *Head_,
            [self = shared_from_this()](const ErrorCode& Error, size_t) { self->HeadRead(Error); });
    }

    void HeadRead(const ErrorCode& Error) {
        if (Closed_)
            return;
        StopWaiting();
        if (Error == http::error::header_limit && Head_->Refusal == 0)
            Head_->Refusal = Head_->LineRead ? 431 : 414; // its fields, or its first line

        if (Head_->Refusal != 0)
            return Refuse(PlainText(Head_->Refusal, "refused: the request is too large\n", true));
        if (Error == http::error::end_of_stream || Error == asio::error::eof ||
            Error == asio::error::operation_aborted || Error == asio::error::connection_reset)
            return Close();
        if (Error) {
            // A parse error is the client's (400); anything else, the connection is gone.
            if (Error.category() == http::make_error_code(http::error::bad_method).category())
                return Refuse(PlainText(400, "refused: not a request\n", true));
            return Close();
        }
        Deadline_.cancel();
        Route();
    }

    void Route() {
        THead& head = *Head_;
        if (head.Method != http::verb::get && head.Method != http::verb::head)
            return Refuse(
                PlainText(405, "read-only: GET and HEAD only\n", true, "Allow: GET, HEAD\r\n"));
        // Nothing the page asks for has a body: one is refused before it is read, and the
        // connection closed, so that its bytes are never taken for a request of their own.
        if (head.chunked() || head.content_length().value_or(0) > 0)
            return Refuse(PlainText(413, "refused: a request with a body\n", true));
        if (!Server_.HostServed(head.Host))
            return Answer(PlainText(403, "this page is served to this computer only\n", false),
                          head.Method == http::verb::head);
        const bool onlyHead = head.Method == http::verb::head;
        const std::string path = head.Target.substr(0, head.Target.find('?'));
        // A Range is not honoured: each answer is whole (200), whatever the ranges asked.
        if (path == "/api/events")
            return StartStream();
        if (path == "/api/state") {
            const std::string state = Server_.StateJson();
            return Answer(Head(200, "application/json", static_cast<long long>(state.size()), false,
                               "Cache-Control: no-store\r\n") +
                              state,
                          onlyHead);
        }
        if (path == "/api/report.json" || path == "/api/report.csv")
            return Answer(Server_.Report(path == "/api/report.csv"), onlyHead);
        for (size_t i = 0; i < PageFileCount; ++i) {
            const TPageFile& file = PageFiles[i];
            if (path == file.Path)
                return Answer(Head(200, file.Type, static_cast<long long>(file.Body.size()), false,
                                   "Cache-Control: no-store\r\n") +
                                  std::string(file.Body),
                              onlyHead);
        }
        Answer(PlainText(404, "404\n", false), onlyHead);
    }

    // Writes Text (for HEAD, its head alone), then reads the next request, or closes
    // when the client asked for that (or HTTP/1.0 without keep-alive).
    void Answer(std::string Text, bool OnlyHead) {
        if (OnlyHead)
            Text.resize(Text.find("\r\n\r\n") + 4);
        const bool keep = Head_->keep_alive();
        if (!keep)
            Text.insert(Text.find("\r\n\r\n") + 2, "Connection: close\r\n");
        Answer_ = std::move(Text);
        Arm(WriteDeadlineMs);
        asio::async_write(Socket_, asio::buffer(Answer_),
                          [self = shared_from_this(), keep](const ErrorCode& Error, size_t) {
                              if (Error || self->Closed_)
                                  return self->Close();
                              self->Answer_.clear();
                              self->Answer_.shrink_to_fit();
                              if (!keep)
                                  return self->Close();
                              self->ReadHead();
                          });
    }

    // Writes a refusal that ends the connection: then sends nothing more, reads what the
    // client still sends (up to LingerBytes, LingerMs) and closes.
    void Refuse(std::string Text) {
        Answer_ = std::move(Text);
        Arm(WriteDeadlineMs);
        asio::async_write(Socket_, asio::buffer(Answer_),
                          [self = shared_from_this()](const ErrorCode& Error, size_t) {
                              if (Error || self->Closed_)
                                  return self->Close();
                              ErrorCode ignored;
                              self->Socket_.shutdown(Tcp::socket::shutdown_send, ignored);
                              self->Arm(LingerMs);
                              self->Wait();
                              self->Linger();
                          });
    }

    void Linger() {
        Socket_.async_read_some(asio::buffer(Scratch_),
                                [self = shared_from_this()](const ErrorCode& Error, size_t n) {
                                    self->Lingered_ += n;
                                    if (Error || self->Closed_ || self->Lingered_ > LingerBytes)
                                        return self->Close();
                                    self->Linger();
                                });
    }

    void StartStream() {
        if (static_cast<int>(Server_.Streams.size()) >= MaxStreams)
            return Refuse(PlainText(503, "too many pages open\n", true, "Retry-After: 10\r\n"));
        Streaming_ = true;
        Server_.Streams.insert(this);
        // Ended by the close: no length, no chunks. Not through a proxy's buffer either.
        bool last = false;
        const std::string state = Server_.StateJson(&last);
        WriteEvent(std::make_shared<const std::string>(
                       Head(200, "text/event-stream", -1, true,
                            "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\n") +
                       "data: " + state + "\n\n"),
                   last);
        // A page sends nothing on its stream; what it does send is read and dropped, and
        // its close is noticed here rather than at the next push.
        Drop();
    }

    void Drop() {
        Socket_.async_read_some(asio::buffer(Scratch_),
                                [self = shared_from_this()](const ErrorCode& Error, size_t) {
                                    if (Error || self->Closed_)
                                        return self->Close();
                                    self->Drop();
                                });
    }

    void WriteEvent(std::shared_ptr<const std::string> Event, bool Last) {
        Writing_ = true;
        Sent_ = std::move(Event);
        Arm(Server_.Ending ? LastStateMs : WriteDeadlineMs);
        asio::async_write(Socket_, asio::buffer(*Sent_),
                          [self = shared_from_this(), Last](const ErrorCode& Error, size_t) {
                              self->Writing_ = false;
                              self->Sent_.reset();
                              if (Error || self->Closed_)
                                  return self->Close();
                              self->Deadline_.cancel();
                              if (self->Pending_) {
                                  const bool last = self->PendingLast_;
                                  self->PendingLast_ = false;
                                  return self->WriteEvent(std::move(self->Pending_), last);
                              }
                              if (Last || self->PendingLast_ || self->Server_.Ending)
                                  self->Close();
                          });
    }
};

void TPageServer::Accept() {
    Acceptor.async_accept([this](const ErrorCode& Error, Tcp::socket Socket) {
        if (Ending || !Acceptor.is_open())
            return;
        if (Error) {
            // Out of file descriptors or the like: try again shortly, without spinning.
            AcceptPause.expires_after(std::chrono::milliseconds(100));
            AcceptPause.async_wait([this](const ErrorCode& Waited) {
                if (!Waited)
                    Accept();
            });
            return;
        }
        Taken(std::move(Socket));
        Accept();
    });
}

void TPageServer::Taken(Tcp::socket Socket) {
    ErrorCode error;
    const Tcp::endpoint peer = Socket.remote_endpoint(error);
    if (error)
        return;
    std::string address = peer.address().to_string();
    // Room is made by closing the connection (of this address) longest waiting for its head.
    const auto makeRoom = [&](bool SameAddress) {
        for (TConnection* waiting : Waiting)
            if (!SameAddress || waiting->Address() == address) {
                waiting->Close();
                return true;
            }
        return false;
    };
    const auto here = PerAddress.find(address);
    const bool room =
        (here == PerAddress.end() || here->second < MaxPerAddress || makeRoom(true)) &&
        (Connections < MaxConnections || makeRoom(false));
    if (!room) {
        // Refused unread, without waiting: the few bytes fit in the socket's buffer. A
        // client whose request is still unread may see the connection reset instead.
        static const std::string busy =
            PlainText(503, "too many connections\n", true, "Retry-After: 10\r\n");
        Socket.non_blocking(true, error);
        Socket.write_some(asio::buffer(busy), error);
        Socket.shutdown(Tcp::socket::shutdown_both, error);
        Socket.close(error);
        return;
    }
    std::make_shared<TConnection>(*this, std::move(Socket), std::move(address))->Start();
}

// A change of the view: pushed to the streams at once, or once PushGapMs have passed
// since the last push.
void TPageServer::ViewChanged() {
    if (Ending || PushDue)
        return;
    PushDue = true;
    PushTimer.expires_at(std::max(Clock::now(), LastPush + std::chrono::milliseconds(PushGapMs)));
    PushTimer.async_wait([this](const ErrorCode& Error) {
        PushDue = false;
        if (!Error)
            Push();
    });
}

void TPageServer::Push() {
    LastPush = Clock::now();
    if (Streams.empty())
        return;
    bool last = false;
    const auto event = std::make_shared<const std::string>("data: " + StateJson(&last) + "\n\n");
    // Send may close a stream, which leaves the set: walk a copy.
    const std::vector<TConnection*> streams(Streams.begin(), Streams.end());
    for (TConnection* stream : streams)
        stream->Send(event, last);
}

void TPageServer::KeepAlive() {
    KeepAliveTimer.expires_after(std::chrono::milliseconds(KeepAliveMs));
    KeepAliveTimer.async_wait([this](const ErrorCode& Error) {
        if (Error || Ending)
            return;
        if (!Streams.empty()) {
            const auto comment = std::make_shared<const std::string>(": still here\n\n");
            const std::vector<TConnection*> streams(Streams.begin(), Streams.end());
            for (TConnection* stream : streams)
                stream->Send(comment, false);
        }
        KeepAlive();
    });
}

// The stop: no connection is taken any more; the streams get the last state (the
// station's end, when it has ended) and every connection ends within LastStateMs.
void TPageServer::End() {
    Ending = true;
    ErrorCode ignored;
    Acceptor.close(ignored);
    AcceptPause.cancel();
    PushTimer.cancel();
    KeepAliveTimer.cancel();
    bool last = false;
    const auto event = std::make_shared<const std::string>("data: " + StateJson(&last) + "\n\n");
    const std::vector<TConnection*> open(Open.begin(), Open.end());
    for (TConnection* connection : open) {
        if (Streams.count(connection) != 0)
            connection->Send(event, true);
        connection->End();
    }
}

} // namespace

struct TStationServer::TImpl : TPageServer {
    using TPageServer::TPageServer;
};

TStationServer::TStationServer(const TStationView& View, std::string JournalPath)
    : Impl_(std::make_unique<TImpl>(View, std::move(JournalPath))) {}

TStationServer::~TStationServer() {
    Stop();
}

std::string TStationServer::Start(const std::string& Host, int Port) {
    TImpl& impl = *Impl_;
    const std::string name = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    const std::string where = name + ":" + std::to_string(Port);
    ErrorCode error;
    Tcp::resolver resolver(impl.Io);
    const auto found = resolver.resolve(
        Host, std::to_string(Port), Tcp::resolver::passive | Tcp::resolver::numeric_service, error);
    if (error || found.empty())
        return "cannot serve the page at " + where + ": no such address (" + error.message() + ")";
    const Tcp::endpoint endpoint = found.begin()->endpoint();
    Tcp::acceptor& acceptor = impl.Acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error && !HoldListeningPortAlone(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
        acceptor.close(error);
        return "cannot serve the page at " + where + ": the port cannot be held alone";
    }
    if (!error)
        acceptor.bind(endpoint, error);
    // The system's usual backlog: a burst of connections waits there, not refused.
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        ErrorCode ignored;
        acceptor.close(ignored);
        if (error == asio::error::address_in_use)
            return "cannot serve the page at " + where +
                   ": the port is in use (by another station or another program)";
        // Windows says so of a port that another program holds alone; Linux of a port
        // below 1024 for a program without the right to it.
        if (error == asio::error::access_denied)
            return "cannot serve the page at " + where + ": the port is in use or reserved (" +
                   error.message() + ")";
        if (error == boost::system::errc::address_not_available)
            return "cannot serve the page at " + where + ": the address is not this computer's";
        return "cannot serve the page at " + where + ": " + error.message();
    }
    impl.Port = acceptor.local_endpoint(error).port();
    impl.Url = "http://" + name + ":" + std::to_string(impl.Port) + "/";
    if (IsLoopback(Host)) {
        const std::string p = ":" + std::to_string(impl.Port);
        impl.Hosts = {name + p, "localhost" + p, "127.0.0.1" + p, "[::1]" + p};
        // A browser leaves out the port it would take anyway.
        if (impl.Port == 80)
            impl.Hosts.insert(impl.Hosts.end(), {name, "localhost", "127.0.0.1", "[::1]"});
    }
    impl.Accept();
    impl.KeepAlive();
    impl.IoThread = std::thread([&impl] { impl.Io.run(); });
    impl.Watcher = std::thread([&impl] {
        uint64_t seen = 0;
        while (!impl.WatcherStop.load(std::memory_order_relaxed)) {
            const uint64_t version = impl.View.WaitForChange(seen, 1000);
            if (version != seen) {
                seen = version;
                asio::post(impl.Io, [&impl] { impl.ViewChanged(); });
            }
            if (impl.View.Snapshot().Ended)
                return; // its last change is told; the view changes no more
        }
    });
    return {};
}

std::string TStationServer::Url() const {
    return Impl_->Url;
}

bool TStationServer::OpenToTheNetwork() const {
    return !Impl_->Url.empty() && Impl_->Hosts.empty();
}

void TStationServer::Stop() {
    TImpl& impl = *Impl_;
    impl.WatcherStop.store(true, std::memory_order_relaxed);
    if (impl.Watcher.joinable())
        impl.Watcher.join();
    if (!impl.IoThread.joinable())
        return;
    // Every connection ends within LastStateMs of this (their deadlines), and the I/O
    // thread with the last of them.
    asio::post(impl.Io, [&impl] { impl.End(); });
    impl.IoThread.join();
}
