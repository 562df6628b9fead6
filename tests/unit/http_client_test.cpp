/*
 * Drives common::http::Client end to end against HttpTestServer, a local server that records each
 * request and answers with a StubReply. The tests cover how requests arrive, how any status
 * becomes a Response, which failures become errors and what their messages hold, when a body is
 * read or skipped, and how connections are pooled, replaced and shared by concurrent transfers.
 * send() runs either through run_awaitable or inside coroutines spawned on an io_context, and
 * destroying the client ends a pending transfer with "HTTP client closed".
 */
#include "common/http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"

namespace {

using common::Result;
using common::http::Client;
using common::http::ClientOptions;
using common::http::Request;
using common::http::Response;
using test_support::HttpTestServer;
using test_support::StubReply;
using namespace std::chrono_literals;

// Only the two time-outs are set; the failure tests use a 300 ms request time-out so a hanging
// server fails quickly.
ClientOptions timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds request) {
    ClientOptions options;
    options.connect_timeout = connect;
    options.request_timeout = request;
    return options;
}

// read_body_if, when set, decides from the status whether to read the body and wins over read_body
// both ways, as BodyIsSkippedWhenNotWanted shows.
Request req(std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
            std::string body, bool read_body, std::function<bool(long)> read_body_if) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.read_body = read_body;
    r.read_body_if = std::move(read_body_if);
    return r;
}

// Runs one send to completion and gives back its Result.
Result<Response> send_once(const Client& client, Request request) {
    return test_support::run_awaitable(client.send(std::move(request)));
}

TEST(HttpClient, RequestsReachTheServerAsGiven) {
    struct Case {
        const char* name;
        Request request;
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // expected among the received ones
        std::vector<std::string> absent;                           // header names that must not be sent
    };
    // The literal holds an embedded NUL, and sizeof raw - 1 keeps every byte up to the terminator,
    // so the body must travel as binary data rather than a C string.
    const char raw[] = "{\"a\":\"x\0y\"}\xff\n";
    const std::string nul_body(raw, sizeof raw - 1);
    // url is left empty here and set per case from that case's own server, since each server has
    // its own port.
    std::vector<Case> cases = {
        {"get with query and header",
         req("GET", "", {{"X-Probe", "one two"}}, "", true, {}),
         "GET",
         "/ping?x=1&y=%20",
         "",
         {{"x-probe", "one two"}},
         {"content-type", "content-length", "expect"}},
        {"post keeps NUL bytes and its content type",
         req("POST", "", {{"Content-Type", "application/json"}}, nul_body, true, {}),
         "POST",
         "/hook/abc",
         nul_body,
         {{"content-type", "application/json"}, {"content-length", std::to_string(nul_body.size())}},
         {"expect"}},
        {"post without content type sends none",
         req("POST", "", {}, "SELECT 1", true, {}),
         "POST",
         "/",
         "SELECT 1",
         {{"content-length", "8"}},
         {"content-type", "expect"}},
        {"empty post",
         req("POST", "", {}, "", true, {}),
         "POST",
         "/empty",
         "",
         {{"content-length", "0"}},
         {"content-type"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case means requests() holds just that case's single request.
        HttpTestServer server;
        Client client;
        c.request.url = server.url(c.target);
        auto result = send_once(client, c.request);
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->status, 200);
        const auto received = server.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, c.method);
        EXPECT_EQ(received[0].target, c.target);
        EXPECT_EQ(received[0].body, c.body);
        // Expected header names are written in lowercase, while the request sent "X-Probe";
        // content-length is the body's byte count, e.g. "8" for "SELECT 1".
        for (const auto& [name, value] : c.headers) EXPECT_EQ(received[0].header(name), value) << name;
        // Absent names are compared directly with every received name, e.g. no "expect" header on
        // any POST and no content-type unless the caller gave one.
        for (const auto& name : c.absent) {
            for (const auto& [n, v] : received[0].headers) EXPECT_NE(n, name);
        }
    }
}

TEST(HttpClient, AnyStatusIsAResponseWithItsBodyAndHeaders) {
    struct Case {
        const char* name;
        StubReply reply;
    };
    const std::vector<Case> cases = {
        {"200 with body", StubReply{200, "hello", {{"X-Reply", "A"}}}},
        {"204 empty", StubReply{204, "", {}}},
        {"404", StubReply{404, "missing", {}}},
        {"429", StubReply{429, "{\"retry_after\":3}", {{"Content-Type", "application/json"}}}},
        {"500 with NUL in body", StubReply{500, std::string("bad\0body", 8), {}}},
        {"599", StubReply{599, "odd", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const auto&) { return c.reply; });
        Client client;
        auto result = send_once(client, req("GET", server.url("/x"), {}, "", true, {}));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->status, c.reply.status);
        EXPECT_EQ(result->body, c.reply.body);
        // Reply header names are lowercased before lookup, so "Content-Type" is found as
        // "content-type".
        for (const auto& [name, value] : c.reply.headers) {
            std::string lower;
            for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            const std::string* got = result->header(lower);
            ASSERT_NE(got, nullptr) << lower;
            EXPECT_EQ(*got, value);
        }
        ASSERT_NE(result->header("content-length"), nullptr);
        // content-length must match the body's byte count in every case, e.g. 8 for the 500 body
        // with its embedded NUL, and 0 for the 204.
        EXPECT_EQ(*result->header("content-length"), std::to_string(c.reply.body.size()));
    }
}

TEST(HttpClient, FailuresNameOnlyTheKindOfFailure) {
    HttpTestServer hanging([](const auto&) { return StubReply::hang(); });
    HttpTestServer closing([](const auto&) { return StubReply::close(); });
    const auto refused_port = HttpTestServer::closed_port();
    struct Case {
        const char* name;
        std::string url;
        std::string message;
    };
    // Each URL carries the word SECRET, and the checks below require that neither it nor the host
    // appear anywhere in the error: a failure names only its kind and carries no causes.
    const std::vector<Case> cases = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(refused_port) + "/api/webhooks/1/SECRET",
         "Couldn't connect to server"},
        {"not a URL", "not a url SECRET", "URL using bad/illegal format or missing URL"},
        {"no scheme", "127.0.0.1/SECRET", "URL using bad/illegal format or missing URL"},
        {"empty URL", "", "URL using bad/illegal format or missing URL"},
        {"other protocol", "ftp://127.0.0.1/SECRET", "Unsupported protocol"},
        {"request time-out", hanging.url("/bot123:SECRET/sendMessage"), "Timeout was reached"},
        {"connection closed without reply", closing.url("/SECRET"),
         "Server returned nothing (no headers, no data)"},
    };
    // The 300 ms request time-out makes the hanging server's case fail with "Timeout was reached"
    // instead of waiting indefinitely.
    Client client(timeouts(2s, 300ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = send_once(client, req("POST", c.url, {}, "{}", true, {}));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_TRUE(result.error().causes().empty());
        EXPECT_EQ(result.error().detailed().find("SECRET"), std::string::npos);
        EXPECT_EQ(result.error().detailed().find("127.0.0.1"), std::string::npos);
    }
}

TEST(HttpClient, BodyIsSkippedWhenNotWanted) {
    // The body would only arrive after the client's time-out: a client that
    // waited for it would fail instead of giving the response.
    HttpTestServer server([](const test_support::RecordedRequest& r) {
        // Every path answers "down"; the last field holds the body back 60 s for /slow and /ok,
        // while /fast sends it at once.
        return StubReply{r.target == "/ok" ? 200 : 503,
                         "down",
                         {},
                         0ms,
                         StubReply::Action::Reply,
                         r.target == "/slow" || r.target == "/ok" ? std::chrono::milliseconds(60000) : 0ms};
    });
    // The 5 s request time-out lies between an immediate reply and the 60 s body delay, so a case
    // passes only if its body was never awaited.
    Client client(timeouts(2s, 5s));

    struct Case {
        const char* name;
        Request request;
        long status;
        std::string body;
    };
    // Example: /ok answers 200, the predicate returns false for 200, so the body is skipped
    // although read_body is true; /fast answers 503, the predicate returns true, and "down" is
    // read although read_body is false.
    const std::vector<Case> cases = {
        {"read_body false", req("GET", server.url("/slow"), {}, "", false, {}), 503, ""},
        {"read_body_if refuses a success",
         req("GET", server.url("/ok"), {}, "", true,
             [](long status) { return status < 200 || status > 299; }),
         200, ""},
        {"read_body_if accepts a failure",
         req("GET", server.url("/fast"), {}, "", false,
             [](long status) { return status < 200 || status > 299; }),
         503, "down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = send_once(client, c.request);
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
        // The headers are still delivered in full when the body is skipped.
        ASSERT_NE(result->header("content-length"), nullptr);
    }
}

TEST(HttpClient, OptionalBodyThatCannotBeReadGivesAnEmptyBody) {
    HttpTestServer server([](const auto&) {
        StubReply reply{503, "down", {}};
        reply.body_delay = std::chrono::milliseconds(60000);
        return reply;
    });
    // With a 300 ms time-out and the body held back 60 s, body_optional decides the outcome: true
    // keeps the 503 with an empty body, false turns the time-out into the error.
    Client client(timeouts(2s, 300ms));
    struct Case {
        const char* name;
        bool body_optional;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"optional body", true, "503 []"},
        {"required body", false, "Timeout was reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = req("GET", server.url("/"), {}, "", true, {});
        request.body_optional = c.body_optional;
        auto result = send_once(client, std::move(request));
        const std::string outcome = result.ok() ? std::to_string(result->status) + " [" + result->body + "]"
                                                : result.error().message();
        EXPECT_EQ(outcome, c.outcome);
    }
}

// accepted() counts the connections the server took; three requests over one connection show
// reuse, also when empty 204 bodies were left unread.
TEST(HttpClient, ConnectionsArePooledBetweenRequests) {
    struct Case {
        const char* name;
        StubReply reply;
        bool read_body;
    };
    const std::vector<Case> cases = {
        {"bodies read", StubReply{200, "fine", {}}, true},
        {"empty bodies left unread", StubReply{204, "", {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const auto&) { return c.reply; });
        Client client;
        for (int i = 0; i < 3; ++i) {
            auto result = send_once(client, req("POST", server.url("/q"), {}, "x", c.read_body, {}));
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->status, c.reply.status);
        }
        EXPECT_EQ(server.requests().size(), 3u);
        EXPECT_EQ(server.accepted(), 1);
    }
}

// Answers each connection's first request, then closes the connection: with
// "Connection: close" the client drops it itself; without it the client
// finds it closed while it sits idle in the pool. The request is read whole
// first, body included: closing with unread bytes would reset the
// connection and lose the reply.
StubReply ok_then_close(bool announce_close) {
    StubReply reply;
    // Content-Length 2 matches the two-byte body "ok", so the client has the whole reply before
    // the server closes.
    reply.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                (announce_close ? "Connection: close\r\n" : "") + "\r\nok";
    reply.close_after = true;
    return reply;
}

TEST(HttpClient, ConnectionsClosedByEitherSideAreReplaced) {
    // A POST must not fail here either: a connection that the server closed
    // while it sat idle is not reused, so nothing needs sending twice.
    struct Case {
        const char* name;
        bool announce_close;
        std::string method;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"reply announces the close", true, "GET", ""},
        {"server closes the pooled connection", false, "GET", ""},
        {"post, reply announces the close", true, "POST", "{\"n\":1}"},
        {"post, server closes the pooled connection", false, "POST", "{\"n\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const auto&) { return ok_then_close(c.announce_close); });
        // The time-out only turns a lost connection into a failure instead
        // of a test that never ends.
        Client client(timeouts(10s, 10s));
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            auto result = send_once(client, req(c.method, server.url(), {}, c.body, true, {}));
            ASSERT_TRUE(result.ok()) << result.error().message();
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->body, "ok");
            // The next request starts once the close is done, not while the
            // server is still closing: a request that meets the close halfway
            // is not sent again when it has a body (see the test below).
            ASSERT_TRUE(server.wait_closed(i + 1));
        }
        // Four accepted connections for four requests show that no closed connection was ever
        // reused.
        EXPECT_EQ(server.accepted(), 4);
    }
}

TEST(HttpClient, ARequestWithABodyIsSentOnceWhenItsPooledConnectionClosesUnanswered) {
    // The server answers the first POST, reads the second whole and closes
    // the connection without a word. curl would send that one again on a new
    // connection, where it would arrive a second time.
    HttpTestServer server([](const test_support::RecordedRequest& r) {
        // A body starting with "second" picks the request to drop; find(...) == 0 tests for that
        // prefix.
        return r.body.find("second") == 0 ? StubReply::close() : StubReply{200, "took " + r.body, {}};
    });
    Client client(timeouts(10s, 10s));
    // The explicit length 11 keeps the embedded NUL, so the recorded bodies below must compare as
    // binary data.
    const std::string second("second\0part", 11);
    struct Step {
        const char* name;
        std::string body;
        std::string outcome;
    };
    const std::vector<Step> steps = {
        {"answered", "first", "200 took first"},
        {"closed unanswered on the reused connection", second,
         "Server returned nothing (no headers, no data)"},
        {"next request on a new connection", "third", "200 took third"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto result = send_once(client, req("POST", server.url("/hook/SECRET"), {}, step.body, true, {}));
        const std::string outcome =
            result.ok() ? std::to_string(result->status) + " " + result->body : result.error().message();
        EXPECT_EQ(outcome, step.outcome);
    }
    std::vector<std::string> bodies;
    for (const auto& r : server.requests()) bodies.push_back(r.body);
    // Each body reached the server exactly once; a single "second" shows the request that failed
    // was not resent.
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", second, "third"}));
}

TEST(HttpClient, ManyTransfersFromManyThreadsRunConcurrently) {
    // The server answers nothing until all requests are in flight at once,
    // so the test only passes when the client runs them side by side.
    constexpr int kTransfers = 60;
    // hold_first withholds every reply until kTransfers requests are in flight at once.
    HttpTestServer server(test_support::hold_first(kTransfers, [](const test_support::RecordedRequest& r) {
        return StubReply{200, "reply to " + r.body, {}};
    }));
    Client client;

    boost::asio::io_context io(4);
    // Each slot is filled by its own coroutine; an empty optional after the run means that
    // transfer never completed.
    std::vector<std::optional<Result<Response>>> results(kTransfers);
    std::vector<std::thread> starters;
    // Four threads spawn the 60 coroutines concurrently, thread t taking indices t, t+4, t+8 and
    // so on, and only then do four workers run them, so send() is called from several threads at
    // once.
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&, t] {
            for (int i = t; i < kTransfers; i += 4) {
                boost::asio::co_spawn(
                    io,
                    [&, i]() -> boost::asio::awaitable<void> {
                        Request request = req("POST", server.url("/n"), {}, std::to_string(i), true, {});
                        results[i].emplace(co_await client.send(std::move(request)));
                    },
                    boost::asio::detached);
            }
        });
    }
    for (auto& s : starters) s.join();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) workers.emplace_back([&io] { io.run(); });
    for (auto& w : workers) w.join();

    // peak_in_flight reaches 60 only if every transfer was open at the same moment.
    EXPECT_EQ(server.peak_in_flight(), kTransfers);
    for (int i = 0; i < kTransfers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].has_value());
        ASSERT_TRUE(results[i]->ok()) << results[i]->error().message();
        EXPECT_EQ((*results[i])->body, "reply to " + std::to_string(i));
    }
}

TEST(HttpClient, DestroyingTheClientEndsPendingTransfers) {
    HttpTestServer server([](const auto&) { return StubReply::hang(); });
    auto client = std::make_unique<Client>();
    boost::asio::io_context io(2);
    std::promise<std::string> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            Request request = req("GET", server.url("/hang"), {}, "", true, {});
            auto result = co_await client->send(std::move(request));
            outcome.set_value(result.ok() ? "response" : result.error().message());
        },
        boost::asio::detached);
    std::thread worker([&io] { io.run(); });
    // Waiting until the server has the request makes sure the client is destroyed while the
    // transfer is still pending.
    ASSERT_TRUE(server.wait_for(1, 10s, false));
    client.reset();
    // io.run() can only return, and the join finish, once the pending send has resumed, here with
    // the client's closed error.
    worker.join();
    EXPECT_EQ(outcome.get_future().get(), "HTTP client closed");
}

}  // namespace
