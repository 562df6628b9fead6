/*
 * Tests the heartbeat helpers: status_text writes a status code with its reason phrase, pause_for
 * turns an interval in milliseconds into a timer pause, and send_heartbeat sends one GET through a
 * common::http::Client. The send tests run against a local HttpTestServer and switch the log
 * filter between cases, because whether a failure's body is read depends on whether it would be
 * logged.
 */
#include "vigilor/background/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"

namespace {

using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::StubReply;
using namespace vigilor::background::heartbeat;
using namespace std::chrono_literals;

TEST(Heartbeat, StatusIsWrittenWithItsReasonPhrase) {
    struct Case {
        long status;
        std::string text;
    };
    // Codes with no standard phrase, such as 418, or 299 and 599 inside known classes, get the
    // "<unknown status code>" suffix instead of an empty phrase.
    const std::vector<Case> cases = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {418, "418 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_text(c.status), c.text);
    }
}

TEST(Heartbeat, PauseIsCappedWithinTheTimersRange) {
    // Intervals below the cap pass through unchanged; 2^63 and the largest uint64 both come back
    // as the cap itself.
    constexpr std::int64_t cap = 3153600000000;  // 100 years in milliseconds
    struct Case {
        const char* name;
        std::uint64_t interval_ms;
        std::int64_t pause_ms;
    };
    const std::vector<Case> cases = {
        {"zero", 0, 0},
        {"default", 60000, 60000},
        {"just below the cap", cap - 1, cap - 1},
        {"beyond the signed range", 1ULL << 63, cap},
        {"largest", std::numeric_limits<std::uint64_t>::max(), cap},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pause = pause_for(c.interval_ms);
        EXPECT_EQ(pause.count(), c.pause_ms);
        // Arming a real timer checks that the pause also survives being added to now(): an expiry
        // earlier than before + pause would mean the sum wrapped.
        boost::asio::steady_timer timer(io);
        const auto before = std::chrono::steady_clock::now();
        timer.expires_after(pause);
        EXPECT_GE(timer.expiry(), before + pause);
    }
}

TEST(Heartbeat, SendHeartbeatReadsAFailuresBodyOnlyWhenItWillBeLogged) {
    struct Case {
        const char* name;
        const char* filter;
        int status;
        std::string body;  // what send_heartbeat gives back
    };
    const std::vector<Case> cases = {
        {"failure with error lines on", "error", 503, "down"},
        {"failure with the target's lines off", "error,vigilor::background::heartbeat=off", 503, ""},
        {"success is never read", "error", 200, ""},
        {"another success with lines off", "off", 299, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Logging is set up again for each case; "error,vigilor::background::heartbeat=off"
        // silences only this target's lines, and that alone must keep the failure's body unread.
        common::log::init(c.filter, false);
        HttpTestServer server([&](const RecordedRequest&) {
            // Every reply comes whole at once, so a body that was read would
            // show in the result.
            return StubReply{c.status, c.status == 200 ? "fine" : "down", {}};
        });
        common::http::ClientOptions options;
        options.request_timeout = 5s;
        const common::http::Client client(options);
        auto result = test_support::run_awaitable(send_heartbeat(client, server.url("/ping?id=1")));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->status, c.status);
        // Only the 503 under the "error" filter keeps "down"; 200 and 299 count as successes and
        // come back empty whatever the filter allows.
        EXPECT_EQ(result->body, c.body);
        const auto received = server.requests();
        // The heartbeat is a bare GET: exactly one request, the target with its query intact, no
        // body and no content-type header.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, "GET");
        EXPECT_EQ(received[0].target, "/ping?id=1");
        EXPECT_EQ(received[0].body, "");
        EXPECT_EQ(received[0].header("content-type"), "");
    }
    // An empty filter is set again so later tests do not inherit the last case's filter.
    common::log::init("", false);
}

TEST(Heartbeat, SendHeartbeatGivesTheClientsFailure) {
    const common::http::Client client;
    struct Case {
        const char* name;
        std::string url;
        std::string message;
    };
    // The client's failure text comes through unchanged; closed_port gives a port with nothing
    // listening, so the connection is refused.
    const std::vector<Case> cases = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(HttpTestServer::closed_port()) + "/",
         "Couldn't connect to server"},
        {"not a URL", "monitor", "URL using bad/illegal format or missing URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = test_support::run_awaitable(send_heartbeat(client, c.url));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
    }
}

}  // namespace
