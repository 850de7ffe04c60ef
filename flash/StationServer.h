#pragma once
// doz-flash --watch --http: the station's page, served over HTTP on a thread of its own
// (and one that waits for the view's changes), read-only. It reads what the station
// publishes (TStationView) and the journal; it never reaches the station's threads, and
// nothing it serves starts or stops a run.
//
//   GET /                 the page (with /station.js and /station.css), compiled in
//   GET /api/state        the station as JSON: a tile per adapter, today's counts and
//                         the last runs from the journal
//   GET /api/events       the same JSON pushed as Server-Sent Events at each change
//   GET /api/report.json  the journal's report (as doz-flash --report), JSON
//   GET /api/report.csv   the same as CSV (as doz-flash --report --csv)
// Anything else: 404; a method other than GET or HEAD: 405. On a loopback address only
// requests that name it (or localhost) as their Host are served, so that a web site
// cannot read the page through a name of its own that points here. Every request and
// connection has bounds (the head's size and deadline, connections in all, per client
// address and streams; StationServer.cpp says which), and past them it is refused at
// once; whatever the clients do, Stop ends every connection within half a second.
#include <memory>
#include <string>

class TStationView;

class TStationServer {
public:
    // Serves View and the journal at JournalPath (empty: the default journal).
    TStationServer(const TStationView& View, std::string JournalPath);
    ~TStationServer(); // Stop()
    TStationServer(const TStationServer&) = delete;
    TStationServer& operator=(const TStationServer&) = delete;

    // Binds to Host:Port (Port 0: a free port) and serves from then on; "" or why not.
    std::string Start(const std::string& Host, int Port);
    // Where the page is, e.g. "http://127.0.0.1:8080/".
    std::string Url() const;
    // Served beyond this computer: on an address other than a loopback one.
    bool OpenToTheNetwork() const;
    // Ends every stream under way and the server's threads.
    void Stop();

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl_;
};
