#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/clickhouse_client/detail/http.hpp"

namespace {

using common::Result;
using test_support::HttpTestServer;
using test_support::StubReply;
using vigilor::clickhouse_client::detail::Header;
using vigilor::clickhouse_client::detail::HttpClient;
using vigilor::clickhouse_client::detail::HttpReply;
using vigilor::clickhouse_client::detail::parse_url;
using vigilor::clickhouse_client::detail::Timeouts;
using namespace std::chrono_literals;

constexpr Timeouts kTimeouts{.connect = 5s, .request = 30s};

// "status body" of a reply, or the error's message.
std::string outcome(const Result<HttpReply>& reply) {
    if (!reply) return reply.error().message();
    return std::to_string(reply->status) + " " + reply->body;
}

// Posts `bodies` one after the other from one coroutine, on an io_context
// run by one thread as the service's are, and returns their outcomes.
std::vector<std::string> post_in_turn(const HttpClient& client, std::vector<std::string> bodies) {
    return test_support::run_awaitable(
        [&client, bodies = std::move(bodies)]() -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> outcomes;
            for (const auto& body : bodies) outcomes.push_back(outcome(co_await client.post(body)));
            co_return outcomes;
        }(),
        1);
}

TEST(ClickHouseHttpUrl, ReadsHttpAndHttpsUrls) {
    struct Case {
        const char* name;
        const char* url;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* host_header;
        const char* resource;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"address and port", "http://127.0.0.1:8123/?compress=1", false, "127.0.0.1", 8123, "127.0.0.1:8123",
         "/?compress=1", "", ""},
        {"no path", "http://ch.internal?compress=1", false, "ch.internal", 80, "ch.internal", "/?compress=1",
         "", ""},
        {"https default port, scheme in capitals", "HTTPS://ch.example/db/?a=1#frag", true, "ch.example", 443,
         "ch.example", "/db/?a=1", "", ""},
        {"IPv6 literal", "http://[::1]:8123/", false, "::1", 8123, "[::1]:8123", "/", "", ""},
        {"user info, percent-decoded", "http://us%40er:p%3Ass@h:1/", false, "h", 1, "h:1", "/", "us@er",
         "p:ss"},
        {"user without password", "http://reader@h/", false, "h", 80, "h", "/", "reader", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = parse_url(c.url);
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->tls, c.tls);
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->host_header, c.host_header);
        EXPECT_EQ(target->resource, c.resource);
        EXPECT_EQ(target->user, c.user);
        EXPECT_EQ(target->password, c.password);
    }
}

TEST(ClickHouseHttpUrl, RejectsWhatIsNoUsableUrl) {
    for (const char* url : {"", "not a url", "127.0.0.1:8123", "ftp://h/", "http://", "http:///path",
                            "http://h:0/", "http://h:65536/", "http://h:8x/", "http://[::1/",
                            "http://[nope]/", "http://h /", "http://u%zz@h/", "http://h/\n"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(parse_url(url).has_value());
    }
}

TEST(ClickHouseHttpClient, SendsTheStatementWithTheGivenHeadersOnly) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<Header> headers;
        std::vector<std::pair<std::string, std::string>> expected;  // among the received headers
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"no credentials",
         "/?compress=1",
         {},
         {},
         {"x-clickhouse-user", "x-clickhouse-key", "authorization"}},
        {"user and key",
         "/?database=db&compress=1",
         {{"X-ClickHouse-User", "reader"}, {"X-ClickHouse-Key", "s3cret"}},
         {{"x-clickhouse-user", "reader"}, {"x-clickhouse-key", "s3cret"}},
         {"authorization"}},
    };
    const std::string body("INSERT INTO t VALUES ('a\0b')", 27);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        const HttpClient client(server.url(c.path), c.headers, kTimeouts);
        EXPECT_EQ(post_in_turn(client, {body}), std::vector<std::string>{"200 "});
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.path);
        EXPECT_EQ(requests[0].body, body);
        EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(requests[0].header("content-length"), std::to_string(body.size()));
        for (const auto& [name, value] : c.expected) EXPECT_EQ(requests[0].header(name), value) << name;
        for (const auto& name : c.absent) EXPECT_EQ(requests[0].header(name), "") << name;
    }
}

TEST(ClickHouseHttpClient, UserInfoOfTheUrlBecomesBasicAuthorization) {
    HttpTestServer server;
    const HttpClient client("http://us%40er:pa%3Ass@127.0.0.1:" + std::to_string(server.port()) + "/", {},
                            kTimeouts);
    EXPECT_EQ(post_in_turn(client, {"x"}), std::vector<std::string>{"200 "});
    // base64 of "us@er:pa:ss"
    EXPECT_EQ(server.requests().at(0).header("authorization"), "Basic dXNAZXI6cGE6c3M=");
}

TEST(ClickHouseHttpClient, ReadsEveryReplyToItsEnd) {
    struct Case {
        const char* name;
        StubReply reply;
        std::string expected;
    };
    StubReply status500;
    status500.status = 500;
    status500.body = "Code: 60, e.displayText() = DB::Exception: no table";
    StubReply chunked;
    chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    StubReply until_close;
    until_close.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread to the end";
    until_close.close_after = true;
    StubReply interim;
    interim.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const Case cases[] = {
        {"content length", StubReply{.status = 200, .body = "Ok.\n"}, "200 Ok.\n"},
        {"server error", status500, "500 Code: 60, e.displayText() = DB::Exception: no table"},
        {"chunked", chunked, "200 abcde"},
        {"body until the connection closes", until_close, "200 read to the end"},
        {"interim reply first", interim, "200 ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const auto&) { return c.reply; });
        const HttpClient client(server.url("/?compress=1"), {}, kTimeouts);
        EXPECT_EQ(post_in_turn(client, {"x"}), std::vector<std::string>{c.expected});
    }
}

TEST(ClickHouseHttpClient, FailuresNameTheStepAndNothingElse) {
    struct Case {
        const char* name;
        std::string url;
        std::vector<Header> headers;
        StubReply reply;
        Timeouts timeouts;
        std::string expected;
        std::size_t requests_seen;
    };
    HttpTestServer server;  // answers 200 unless a case's own server is used
    const std::string port = std::to_string(HttpTestServer::closed_port());
    StubReply truncated{.status = 200, .body = "Ok."};
    truncated.truncate_body = true;
    const std::vector<Case> cases = {
        {"unusable URL",
         "not a url SECRET",
         {},
         {},
         kTimeouts,
         "the URL is not a usable http or https URL",
         0},
        {"line break in a header value",
         server.url(),
         {{"X-ClickHouse-Key", "SECRET\r\nX-Evil: 1"}},
         {},
         kTimeouts,
         "the X-ClickHouse-Key header's value holds a line break (CR or LF)",
         0},
        {"refused",
         "http://u:SECRET@127.0.0.1:" + port + "/",
         {},
         {},
         kTimeouts,
         "could not connect to the server: Connection refused",
         0},
        {"closed without a reply",
         "",
         {},
         StubReply::close(),
         kTimeouts,
         "reading the reply failed: end of stream",
         1},
        {"reply cut short", "", {}, truncated, kTimeouts, "reading the reply failed: partial message", 1},
        {"not HTTP", "", {}, StubReply::garbage(), kTimeouts, "reading the reply failed: bad version", 1},
        {"request time-out",
         "",
         {},
         StubReply::hang(),
         Timeouts{.connect = 5s, .request = 300ms},
         "the request timed out",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer own([&](const auto&) { return c.reply; });
        const HttpClient client(c.url.empty() ? own.url() : c.url, c.headers, c.timeouts);
        const auto outcomes = post_in_turn(client, {"SECRET"});
        EXPECT_EQ(outcomes, std::vector<std::string>{c.expected});
        EXPECT_EQ(server.requests().size() + own.requests().size(), c.requests_seen);
    }
}

// The second request is read whole by the server, which then closes the
// connection without a reply: the request is not sent again on another
// connection, and its failure is the caller's.
TEST(ClickHouseHttpClient, SendsARequestAtMostOnce) {
    std::atomic<int> seen{0};
    HttpTestServer server([&](const auto&) { return ++seen == 2 ? StubReply::close() : StubReply{}; });
    const HttpClient client(server.url("/?compress=1"), {}, kTimeouts);
    const auto outcomes = post_in_turn(client, {"first", "second", "third"});
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"200 ", "reading the reply failed: end of stream", "200 "}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[1].body, "second");
    EXPECT_EQ(requests[2].body, "third");
    EXPECT_EQ(server.accepted(), 2);  // the third went out on a new connection
}

TEST(ClickHouseHttpClient, ReusesOpenConnectionsAndDropsClosedOrStaleOnes) {
    struct Case {
        const char* name;
        StubReply first;                  // the reply to the first request
        std::chrono::milliseconds pause;  // between the two requests
        int connections;
    };
    StubReply closing;
    closing.close_after = true;  // closes the connection it kept open
    // When the first reply closes its connection, the second request waits
    // until the server has closed it.
    const Case cases[] = {
        {"kept open", {}, 0ms, 1},
        {"closed by the server while idle", closing, 0ms, 2},
        {"idle past the limit", {}, vigilor::clickhouse_client::detail::kIdleLimit + 200ms, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        HttpTestServer server([&](const auto&) { return ++seen == 1 ? c.first : StubReply{}; });
        const HttpClient client(server.url(), {}, kTimeouts);
        const auto outcomes = test_support::run_awaitable(
            [&]() -> boost::asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> out;
                out.push_back(outcome(co_await client.post("one")));
                EXPECT_TRUE(server.wait_closed(c.first.close_after ? 1 : 0));
                std::this_thread::sleep_for(c.pause);
                out.push_back(outcome(co_await client.post("two")));
                co_return out;
            }(),
            1);
        EXPECT_EQ(outcomes, (std::vector<std::string>{"200 ", "200 "}));
        EXPECT_EQ(server.requests().size(), 2U);
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

// Blocks the thread that runs the client's io_context for `pause`, starting
// with the next handler that io_context runs: what was under way when it
// began (a connect, a reply) completes during the pause, together with any
// deadline that passes meanwhile, and both are seen in the same wake-up.
boost::asio::awaitable<void> stall_thread(std::chrono::steady_clock::duration pause) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::this_thread::sleep_for(pause);
}

// A connect that completes only after the request's deadline has passed (the
// thread was busy meanwhile) does not write the request: the server receives
// nothing after the deadline.
TEST(ClickHouseHttpClient, WritesNothingOnceTheDeadlineHasPassed) {
    HttpTestServer server;
    const HttpClient client(server.url(), {}, Timeouts{.connect = 300ms, .request = 300ms});
    const auto outcome_text = test_support::run_awaitable(
        [&]() -> boost::asio::awaitable<std::string> {
            const auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(executor, stall_thread(600ms), boost::asio::detached);
            co_return outcome(co_await client.post("late"));
        }(),
        1);
    EXPECT_TRUE(outcome_text == "the request timed out" ||
                outcome_text == "connecting to the server timed out")
        << outcome_text;
    EXPECT_TRUE(server.wait_closed(1));
    EXPECT_TRUE(server.requests().empty());
}

// A reply that arrives in the same wake-up as its deadline passes: whichever
// is handled first, the deadline's handler, running late, does not close the
// connection under the next request.
TEST(ClickHouseHttpClient, AReplyAndItsDeadlineInOneWakeUpLeaveTheNextRequestWorking) {
    HttpTestServer server;
    const HttpClient client(server.url(), {}, Timeouts{.connect = 2s, .request = 2s});
    const auto outcomes = test_support::run_awaitable(
        [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            const auto executor = co_await boost::asio::this_coro::executor;
            std::vector<std::string> out;
            out.push_back(outcome(co_await client.post("opens the connection")));
            // Starts once the request below is written and its reply awaited.
            boost::asio::co_spawn(executor, stall_thread(3s), boost::asio::detached);
            (void)co_await client.post("answered at its deadline");
            out.push_back(outcome(co_await client.post("next")));
            co_return out;
        }(),
        1);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"200 ", "200 "}));
    EXPECT_EQ(server.requests().size(), 3U);
}

// Each io_context keeps its own connections, and concurrent requests never
// open more connections than there are requests in flight.
TEST(ClickHouseHttpClient, OpensNoMoreConnectionsThanRequestsInFlight) {
    HttpTestServer server([](const auto&) { return StubReply{.delay = 50ms}; });
    const HttpClient client(server.url(), {}, kTimeouts);
    constexpr int kContexts = 2;
    constexpr int kConcurrent = 5;
    const auto succeeded =
        test_support::run_on_workers(kContexts, kConcurrent, [&client]() -> boost::asio::awaitable<int> {
            int ok = 0;
            for (int round = 0; round < 3; ++round) {
                if (co_await client.post("x")) ++ok;
            }
            co_return ok;
        });
    EXPECT_EQ(std::accumulate(succeeded.begin(), succeeded.end(), 0), kContexts * kConcurrent * 3);
    EXPECT_EQ(server.accepted(), kContexts * kConcurrent);
}

}  // namespace
