#include "StationServer.h"

#include "Journal.h"
#include "Report.h"
#include "StationJournal.h"
#include "StationPage.h"
#include "StationView.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A stream sends the state at most this often, however often the station changes (a bar
// moves every block): a change reaches the page within this and the station's own
// 100 ms look at the runs' progress, half a second, while ten pages open on the
// station's computer cost it little (each push is drawn by every page).
constexpr int PushGapMs = 400;
// A stream with nothing to say sends a comment this often, so that a page that has gone
// is noticed (its write fails) and its thread freed.
constexpr int KeepAliveMs = 15000;
// Streams served at once; each holds a thread of the pool. More are refused (503), so
// that the pool always has threads for the page and the API.
constexpr int MaxStreams = 32;
constexpr int PoolThreads = MaxStreams + 8;
// At the end, how long the streams may take to send the last state: the server's write
// time-out and a second.
constexpr int WriteTimeoutS = 5;
constexpr int StreamsEndS = WriteTimeoutS + 1;
// Nothing the page asks for has a body: a request that brings one is refused (413)
// before it is read.
constexpr size_t MaxBodyBytes = 0;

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

// A path as httplib's route pattern (a regular expression) that matches it alone.
std::string Route(const std::string& Path) {
    std::string pattern;
    for (const char c : Path)
        pattern += c == '.' ? std::string("\\.") : std::string(1, c);
    return pattern;
}

void NoStore(httplib::Response& Response) {
    Response.set_header("Cache-Control", "no-store");
}

} // namespace

struct TStationServer::TImpl {
    TImpl(const TStationView& View, std::string JournalPath)
        : View(View), Journal(std::move(JournalPath)) {}

    const TStationView& View;
    httplib::Server Server;
    std::thread Listener;
    std::string Url;
    // The Host header values served on a loopback address: "127.0.0.1:8080" and the
    // like; empty on another address (any is served). Written before the listener
    // starts, read by the pool's threads after.
    std::vector<std::string> Hosts;

    // The journal's digest and the last state made from it: the pool's threads, under
    // StateLock. The JSON is made once per version of the view, whichever thread asks.
    std::mutex StateLock;
    TStationJournal Journal;
    uint64_t StateVersion = 0;
    std::string StateText;

    // Streams under way: the pool's threads (atomic; relaxed, a count only).
    std::atomic<int> Streams{0};
    // Set by Stop (under StopLock, StopChanged notified): streams end at their next look.
    std::mutex StopLock;
    std::condition_variable StopChanged;
    bool Stopping = false;

    // The state as JSON, made anew when the view's version differs from the last one
    // made; Ended, when given, says whether it is the stopped station's last state.
    std::string StateJson(bool* Ended = nullptr) {
        const TStationSnapshot snapshot = View.Snapshot();
        std::lock_guard<std::mutex> lock(StateLock);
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

    // Waits up to Ms unless the server stops; whether it stops.
    bool StopWithin(int Ms) {
        std::unique_lock<std::mutex> lock(StopLock);
        return StopChanged.wait_for(lock, std::chrono::milliseconds(Ms), [&] { return Stopping; });
    }

    bool StoppingNow() {
        std::lock_guard<std::mutex> lock(StopLock);
        return Stopping;
    }

    void Stream(httplib::Response& Response) {
        if (Streams.fetch_add(1, std::memory_order_relaxed) >= MaxStreams) {
            Streams.fetch_sub(1, std::memory_order_relaxed);
            Response.status = 503;
            Response.set_content("too many pages open\n", "text/plain");
            return;
        }
        NoStore(Response);
        // Not through a proxy's buffer either.
        Response.set_header("X-Accel-Buffering", "no");
        struct TStream {
            uint64_t Sent = 0; // the version last sent
            Clock::time_point LastWrite{};
        };
        auto stream = std::make_shared<TStream>();
        Response.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](size_t, httplib::DataSink& Sink) {
                // Paced: at most one push per PushGapMs, the newest state then. A stop
                // cuts the wait short, so that the last state still goes out.
                const auto gap = Clock::now() - stream->LastWrite;
                if (gap < std::chrono::milliseconds(PushGapMs))
                    StopWithin(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                    std::chrono::milliseconds(PushGapMs) - gap)
                                                    .count()));
                // A second at a time, so that a stop is seen soon even if the view never
                // changes again.
                uint64_t version = View.WaitForChange(stream->Sent, 0);
                for (int waited = 0;
                     version == stream->Sent && waited < KeepAliveMs && !StoppingNow();
                     waited += 1000)
                    version = View.WaitForChange(stream->Sent, 1000);
                std::string event;
                bool last = false; // the stopped station's last state goes out
                if (version != stream->Sent) {
                    event = "data: " + StateJson(&last) + "\n\n";
                    stream->Sent = version;
                } else if (StoppingNow()) {
                    return false;
                } else {
                    event = ": still here\n\n";
                }
                stream->LastWrite = Clock::now();
                if (!Sink.write(event.data(), event.size()))
                    return false;
                // The station has stopped and its last state is out (or the server stops
                // without it): the stream ends. A stop whose state is not out yet gets it
                // next time, without waiting.
                if (last || (StoppingNow() && !View.Snapshot().Ended))
                    Sink.done();
                return true;
            },
            [this](bool) {
                Streams.fetch_sub(1, std::memory_order_relaxed);
                std::lock_guard<std::mutex> lock(StopLock); // so that Stop sees the count
                StopChanged.notify_all();
            });
    }

    void Report(httplib::Response& Response, bool Csv) {
        std::vector<TRunRecord> records;
        std::string error;
        if (!ReadJournal(
                Journal.Path(), records, [](const std::string&) {}, error)) {
            // No journal yet is an empty report; one that cannot be read is an error.
            std::error_code missing;
            if (std::filesystem::exists(Journal.Path(), missing) || missing) {
                Response.status = 500;
                Response.set_content(error + "\n", "text/plain; charset=utf-8");
                return;
            }
        }
        const std::vector<TReportRow> rows = BuildReport(records, "", !Csv);
        NoStore(Response);
        if (Csv) {
            Response.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
            Response.set_content(ReportCsv(rows), "text/csv; charset=utf-8");
            return;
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
        Response.set_content(Dump(out), "application/json");
    }
};

TStationServer::TStationServer(const TStationView& View, std::string JournalPath)
    : Impl_(std::make_unique<TImpl>(View, std::move(JournalPath))) {}

TStationServer::~TStationServer() {
    Stop();
}

std::string TStationServer::Start(const std::string& Host, int Port) {
    TImpl& impl = *Impl_;
    httplib::Server& server = impl.Server;
    server.new_task_queue = [] { return new httplib::ThreadPool(PoolThreads); };
    server.set_payload_max_length(MaxBodyBytes);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5);
    server.set_write_timeout(WriteTimeoutS);
    server.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });
    // Read-only: nothing but GET and HEAD, and only for the names this server goes by.
    server.set_pre_routing_handler(
        [&impl](const httplib::Request& Request, httplib::Response& Response) {
            if (Request.method != "GET" && Request.method != "HEAD") {
                Response.status = 405;
                Response.set_header("Allow", "GET, HEAD");
                Response.set_header("Connection", "close");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!impl.Hosts.empty() &&
                std::find(impl.Hosts.begin(), impl.Hosts.end(), Request.get_header_value("Host")) ==
                    impl.Hosts.end()) {
                Response.status = 403;
                Response.set_content("this page is served to this computer only\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    for (size_t i = 0; i < PageFileCount; ++i) {
        const TPageFile& file = PageFiles[i];
        server.Get(Route(file.Path), [&file](const httplib::Request&, httplib::Response& Response) {
            NoStore(Response);
            Response.set_content(file.Body.data(), file.Body.size(), file.Type);
        });
    }
    server.Get("/api/state", [&impl](const httplib::Request&, httplib::Response& Response) {
        NoStore(Response);
        Response.set_content(impl.StateJson(), "application/json");
    });
    server.Get("/api/events", [&impl](const httplib::Request&, httplib::Response& Response) {
        impl.Stream(Response);
    });
    server.Get(Route("/api/report.json"),
               [&impl](const httplib::Request&, httplib::Response& Response) {
                   impl.Report(Response, false);
               });
    server.Get(Route("/api/report.csv"),
               [&impl](const httplib::Request&, httplib::Response& Response) {
                   impl.Report(Response, true);
               });
    server.set_error_handler([](const httplib::Request&, httplib::Response& Response) {
        if (Response.body.empty())
            Response.set_content(std::to_string(Response.status) + "\n", "text/plain");
    });

    const int port =
        Port == 0 ? server.bind_to_any_port(Host) : (server.bind_to_port(Host, Port) ? Port : -1);
    if (port < 0)
        return "cannot serve the page at " + Host + ":" + std::to_string(Port) +
               " (the port is in use, or the address is not this computer's)";
    const std::string name = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    impl.Url = "http://" + name + ":" + std::to_string(port) + "/";
    if (IsLoopback(Host)) {
        const std::string p = ":" + std::to_string(port);
        impl.Hosts = {name + p, "localhost" + p, "127.0.0.1" + p, "[::1]" + p};
    }
    impl.Listener = std::thread([&server] { server.listen_after_bind(); });
    return {};
}

std::string TStationServer::Url() const {
    return Impl_->Url;
}

void TStationServer::Stop() {
    TImpl& impl = *Impl_;
    {
        std::unique_lock<std::mutex> lock(impl.StopLock);
        impl.Stopping = true;
        impl.StopChanged.notify_all();
        // The streams send the last state and end (their pacing is cut short); the
        // server's own stop would end them without it. A page that takes no more
        // (its writes wait out the write time-out) is not waited for beyond that.
        impl.StopChanged.wait_for(lock, std::chrono::seconds(StreamsEndS), [&] {
            return impl.Streams.load(std::memory_order_relaxed) == 0;
        });
    }
    impl.Server.stop();
    if (impl.Listener.joinable())
        impl.Listener.join();
}
