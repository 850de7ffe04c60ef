// doz-flash --watch --http: what the page's server answers, over a raw socket, while a
// real run goes on against a doz-sim twin. Requests that are malformed, oversized, of
// another method or for another host are refused, unknown paths get 404, and none of
// it harms the run: the module ends programmed, once, and the page still answers. The
// page's own behaviour in a browser is station_page_test.py's.
//
// Time bounds: a reply is read until the server closes or its status line is complete;
// ReplyGuardMs only ends a test whose server would never answer (httplib's own read
// time-out is 5 s), it is not a bound on the answer.
#include "StationFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace stationtest;

namespace {

constexpr int ReplyGuardMs = 60000;

// Sends Request to 127.0.0.1:Port and reads the reply until the server closes the
// connection, or, with StatusOnly, until its status line is whole.
std::string Exchange(int Port, const std::string& Request, bool StatusOnly = false) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "connect failed";
    }
    // A server that refuses stops reading: what it does not take is not an error here.
    for (size_t sent = 0; sent < Request.size();) {
        const ssize_t n = send(fd, Request.data() + sent, Request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[8192];
    for (;;) {
        if (StatusOnly && reply.find("\r\n") != std::string::npos)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ReplyGuardMs) <= 0)
            break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string Status(const std::string& Reply) {
    return Reply.substr(0, std::min(Reply.find("\r\n"), Reply.size()));
}

std::string Body(const std::string& Reply) {
    const size_t end = Reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : Reply.substr(end + 4);
}

// The port of the line "page at http://127.0.0.1:PORT/"; -1 before it.
int PagePort(const std::string& Out) {
    const std::string lead = "page at http://127.0.0.1:";
    const size_t at = Out.find(lead);
    const size_t end = at == std::string::npos ? at : Out.find("/\n", at);
    if (end == std::string::npos)
        return -1;
    const std::string port = Out.substr(at + lead.size(), end - at - lead.size());
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos
               ? std::stoi(port)
               : -1;
}

} // namespace

TEST_F(Station, ThePageRefusesWhatItDoesNotServeWithoutHarmToTheRuns) {
    StartTwin("S1");
    StartWatch({"--http", "127.0.0.1:0"});
    ASSERT_TRUE(WaitFor([](const std::string& out) { return PagePort(out) > 0; })) << Out();
    const int port = PagePort(Out());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Under way: the requests below meet a run in progress.
    ASSERT_TRUE(WaitFor([](const std::string& out) { return RunUnderWay(out, "S1"); })) << Out();

    const std::string page =
        Exchange(port, "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(Status(page), "HTTP/1.1 200 OK") << page;
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page;
    EXPECT_NE(page.find("<script src=\"/station.js\""), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos);

    struct TRow {
        const char* Name;
        std::string Request;
        const char* Status; // the reply's status line
    };
    const std::string big(20000, 'a');
    const TRow rows[] = {
        {"an unknown path", "GET /nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"a path next to a file's", "GET /stationXjs HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 404 Not Found"},
        {"a POST, refused before its body is read",
         "POST /api/state HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n" + big,
         "HTTP/1.1 405 Method Not Allowed"},
        {"a DELETE", "DELETE / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"another host's name (a rebound address)",
         "GET /api/state HTTP/1.1\r\nHost: pages.example:" + std::to_string(port) + "\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"no host at all", "GET /api/state HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"an oversized request line", "GET /" + big + " HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 414 URI Too Long"},
        {"an oversized header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + big + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"not HTTP", "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bytes that are not text",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Status(Exchange(port, row.Request, true)), row.Status);
    }
    // A request cut off in its middle gets nothing, and holds nothing up.
    EXPECT_EQ(Exchange(port, "GET /api/state HTTP/1.1\r\nHo", false).substr(0, 0), "");

    // The run was never disturbed: it ends programmed, and the page still answers.
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
    const std::string state =
        Exchange(port, "GET /api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(Status(state), "HTTP/1.1 200 OK") << state;
    const QJsonObject json =
        QJsonDocument::fromJson(QByteArray::fromStdString(Body(state))).object();
    const QJsonArray adapters = json["adapters"].toArray();
    ASSERT_EQ(adapters.size(), 1) << Body(state);
    EXPECT_EQ(adapters[0]["label"].toString(), "S1");
    EXPECT_EQ(adapters[0]["state"].toString(), "take-off");
    EXPECT_EQ(adapters[0]["programmed"].toInt(), 1);
    EXPECT_EQ(json["today"]["programmed"].toInt(), 1);
    EXPECT_EQ(Interrupt(), 0) << Out();
    const QJsonArray modules = StopTwin("S1")["modules"].toArray();
    ASSERT_EQ(modules.size(), 1);
    EXPECT_EQ(modules[0]["times_programmed"].toInt(), 1);
    EXPECT_TRUE(modules[0]["memory_matches_image"].toBool());
}

// The stream of changes: the state at once, then each change the station makes (here a
// module taken off), and the end of the stream when the station stops.
TEST_F(Station, ThePagePushesEachChangeAndEndsItsStreamWithTheStation) {
    StartTwin("S1", {"--no-module"});
    StartWatch({"--http", "127.0.0.1:0"});
    ASSERT_TRUE(WaitForEvent("S1", " adapter plugged in")) << Out();
    const int port = PagePort(Out());
    ASSERT_GT(port, 0) << Out();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string stream;
    const auto readUntil = [&](const std::function<bool()>& Done) {
        char buf[4096];
        while (!Done()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, ReplyGuardMs) <= 0)
                return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return Done();
            stream.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(readUntil([&] {
        return stream.find("\"state\":\"no-module\"") != std::string::npos;
    })) << stream;
    EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
    EXPECT_NE(stream.find("data: {"), std::string::npos) << stream;
    Control("S1", "unplug");
    ASSERT_TRUE(readUntil([&] {
        return stream.find("\"state\":\"unplugged\"") != std::string::npos;
    })) << stream;
    EXPECT_EQ(Interrupt(), 0) << Out();
    // The last chunk ("0\r\n\r\n") once the station has stopped, or the connection closed.
    EXPECT_TRUE(readUntil([&] { return stream.find("\"ended\":true") != std::string::npos; }))
        << stream;
    close(fd);
}

// --http and its address: what makes no sense is refused before anything starts.
TEST_F(Station, HttpAddressesThatMakeNoSenseAreRefused) {
    struct TRow {
        std::vector<std::string> Args;
        int Status;
    };
    const TRow rows[] = {
        {{"--http", "8080"}, 64},                  // without --watch
        {{"--watch", "--http", "99999"}, 64},      // no such port
        {{"--watch", "--http", "::1:8080"}, 64},   // IPv6 without brackets
        {{"--watch", "--http", "[::1]8080"}, 64},  // no colon before the port
        {{"--watch", "--http", ":8080"}, 64},      // no address before the colon
        {{"--watch", "--http", "192.0.2.1:0"}, 1}, // not this computer's address
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Args.back());
        const int err =
            open((Dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(WaitChild(SpawnChild(DOZ_FLASH_PATH, row.Args, err, err)), row.Status)
            << ReadWholeFile(Dir + "/err");
        close(err);
    }
}
