// The ClickHouse HTTP client with a URL that names a host. This test program
// defines getaddrinfo itself, ahead of the C library's, so that looking up
// `kHost` takes as long as a test wants and finds the address it wants; the
// client reaches it through Asio's resolver as it would the system's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/clickhouse_client/detail/http.hpp"

namespace {

constexpr std::string_view kHost = "clickhouse.lookup.test";
std::atomic<int> lookup_delay_ms{0};
std::atomic<int> lookups{0};
std::atomic<const char*> host_address{"127.0.0.1"};  // nullptr: no such host

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && node == kHost) {
        ++lookups;
        std::this_thread::sleep_for(std::chrono::milliseconds(lookup_delay_ms.load()));
        node = host_address.load();
        if (node == nullptr) return EAI_NONAME;
    }
    return real(node, service, hints, result);
}

namespace {

using test_support::HttpTestServer;
using vigilor::clickhouse_client::detail::HttpClient;
using vigilor::clickhouse_client::detail::Timeouts;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Late by more than this, a step has not been bound by its time-out.
constexpr auto kMargin = 1s;

struct Outcome {
    std::string text;  // "status body", or the error's message
    Clock::duration took;
};

class ClickHouseHttpLookup : public ::testing::Test {
protected:
    void SetUp() override {
        lookup_delay_ms = 0;
        lookups = 0;
        host_address = "127.0.0.1";
    }

    [[nodiscard]] static std::string url(const HttpTestServer& server) {
        return "http://" + std::string(kHost) + ":" + std::to_string(server.port()) + "/";
    }

    // Starts `n` posts together on each of `contexts` io_contexts, each run
    // by a thread of its own as the service's workers are, and returns how
    // each ended. Returns once the io_contexts have no work left: the
    // look-up included.
    static std::vector<Outcome> post_together(const HttpClient& client, int n, int contexts = 1) {
        return test_support::run_on_workers(contexts, n, [&client]() -> boost::asio::awaitable<Outcome> {
            const auto start = Clock::now();
            const auto reply = co_await client.post("INSERT");
            const auto took = Clock::now() - start;
            co_return Outcome{reply ? std::to_string(reply->status) + " " + reply->body : reply.error().message(),
                              took};
        });
    }
};

// Inserts that start together, on one worker or on two, share one look-up
// instead of each waiting for the look-ups queued before its own.
TEST_F(ClickHouseHttpLookup, ConnectionsOpenedTogetherShareOneLookUp) {
    lookup_delay_ms = 1000;
    HttpTestServer server;
    const HttpClient client(url(server), {}, Timeouts{.connect = 3s, .request = 5s});
    for (const auto& outcome : post_together(client, 3, 2)) EXPECT_EQ(outcome.text, "200 ");
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(server.requests().size(), 6U);

    // A new connection, on another io_context, takes the kept answer.
    EXPECT_EQ(post_together(client, 1).at(0).text, "200 ");
    EXPECT_EQ(lookups.load(), 1);
}

// A look-up that outlasts the connect time-out fails every insert waiting
// for it, on any worker, at that time-out, and nothing reaches the server,
// even once the look-up has ended. Its late answer serves the next
// connection.
TEST_F(ClickHouseHttpLookup, ALookUpOutlastingTheBoundFailsInTimeAndSendsNothingLater) {
    lookup_delay_ms = 2000;
    HttpTestServer server;
    const HttpClient client(url(server), {}, Timeouts{.connect = 500ms, .request = 1s});
    const auto start = Clock::now();
    for (const auto& outcome : post_together(client, 3, 2)) {
        EXPECT_EQ(outcome.text, "resolving the server's host name timed out");
        EXPECT_LT(outcome.took, 500ms + kMargin);
    }
    EXPECT_GE(Clock::now() - start, 2s);  // post_together waited for the look-up's end
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(lookups.load(), 1);

    lookup_delay_ms = 0;
    EXPECT_EQ(post_together(client, 1).at(0).text, "200 ");
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(server.accepted(), 1);
}

// A connect that fails on the kept answer drops it: the next connection looks
// the name up again and finds where the server is now.
TEST_F(ClickHouseHttpLookup, AFailedConnectMakesTheNextConnectionLookTheNameUpAgain) {
    HttpTestServer server;
    const HttpClient client(url(server), {}, Timeouts{.connect = 3s, .request = 5s});
    host_address = "127.0.0.2";  // nothing listens there
    EXPECT_EQ(post_together(client, 1).at(0).text, "could not connect to the server: Connection refused");
    host_address = "127.0.0.1";
    EXPECT_EQ(post_together(client, 1).at(0).text, "200 ");
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_EQ(server.requests().size(), 1U);
}

// A failed look-up fails the inserts waiting for it and is not kept: the
// next connection asks again.
TEST_F(ClickHouseHttpLookup, AFailedLookUpIsNotKept) {
    HttpTestServer server;
    const HttpClient client(url(server), {}, Timeouts{.connect = 3s, .request = 5s});
    host_address = nullptr;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(post_together(client, 1).at(0).text,
                  "could not resolve the server's host name: Host not found (authoritative)");
    }
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
