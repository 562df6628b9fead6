/*
 * Runs the Discord webhook publisher end to end against a local HTTP test server. publish_all
 * queues the messages into an mpsc channel and drops the sender so the channel closes. It then
 * runs start_publishing_discord_messages on a four-thread io_context until the queue is drained,
 * and returns only the log lines under the publisher's target. The tests check the exact JSON body
 * sent and batches of at most one hundred concurrent posts, each batch starting after the one
 * before is answered. They also check the order and wording of failure warnings, that no message
 * is posted twice, and that an empty closed queue ends the run at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/capture_log.hpp"
#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/background/discord_notification_publisher.hpp"

namespace {

using common::shared_structs::discord_message::DiscordEmbedFields;
using common::shared_structs::discord_message::DiscordEmbeds;
using common::shared_structs::discord_message::DiscordMessage;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::StubReply;
using vigilor::background::discord_notification_publisher::start_publishing_discord_messages;
using namespace std::chrono_literals;

// lines_of filters the captured log by this target, and the single-post test builds its "WARN
// <target>: " prefix from it, so renaming the publisher's log target breaks both.
constexpr std::string_view kTarget = "vigilor::background::discord_notification_publisher";

// The content "m<i>" is how the stub replies and the assertions tell requests apart; numbered(37)
// posts content "m37", which the batching test delays.
DiscordMessage numbered(int i) {
    DiscordMessage m;
    m.username = "Vigilor";
    m.content = "m" + std::to_string(i);
    return m;
}

// Throws if the recorded body is not a JSON object with a string "content", which fails the test
// that called it.
std::string content_of(const RecordedRequest& r) {
    return std::string(boost::json::parse(r.body).as_object().at("content").as_string());
}

// Queues `messages`, drops the sending end and runs the publisher until it
// has drained the queue; gives the log lines of the publisher's target.
std::vector<std::string> publish_all(const std::string& url, std::vector<DiscordMessage> messages) {
    // Logging is set up again at info level before the capture attaches, so each call starts from
    // the same logger state.
    common::log::init("info", false);
    boost::asio::io_context io(4);
    test_support::CaptureLog log;
    {
        // The channel lives on the io_context's executor, so the publisher's receive waits are
        // driven by run_on below.
        auto [sender, receiver] = common::mpsc::channel<DiscordMessage>(io.get_executor());
        {
            // Moving the sender into a const local that dies at the end of this block closes the
            // sending side after the last message is queued. The publisher then sees the queue
            // closed and drained, and its run can end.
            const auto last_sender = std::move(sender);
            // send gives back an error only on failure, so an empty optional means the message was
            // queued.
            for (auto& m : messages) EXPECT_FALSE(last_sender.send(std::move(m)).has_value());
        }
        // Blocks until the publisher's awaitable completes, which needs the queue closed and every
        // post finished.
        test_support::run_on(io, start_publishing_discord_messages(url, std::move(receiver)));
    }
    return log.lines_of(kTarget);
}

TEST(DiscordPublisher, PostsTheExactJsonBodyOfEachMessage) {
    HttpTestServer server;
    DiscordMessage message;
    message.username = "Vigilor";
    // Quotes, a newline, angle brackets and a non-ASCII UTF-8 byte pair probe escaping. The
    // expected body shows quotes and newline escaped while the brackets and UTF-8 bytes pass
    // through unchanged.
    message.content = "line \"one\"\nand <two> \xC3\xA9";
    message.embeds.push_back(DiscordEmbeds{"Deposit", {DiscordEmbedFields{"Chain", "Base", true}}, 3066993});

    const auto lines = publish_all(server.url("/api/webhooks/1/abc"), {message});

    // A successful post logs nothing beyond the start line.
    EXPECT_EQ(lines, std::vector<std::string>{"Starting discord message publisher background task"});
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/api/webhooks/1/abc");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    // The body is to_json byte for byte, and the literal below pins that serialisation, including
    // key order username, content, embeds and the field keys name, value, inline.
    EXPECT_EQ(received[0].body, message.to_json());
    EXPECT_EQ(received[0].body,
              "{\"username\":\"Vigilor\",\"content\":\"line \\\"one\\\"\\nand <two> "
              "\xC3\xA9\",\"embeds\":[{\"title\":"
              "\"Deposit\",\"fields\":[{\"name\":\"Chain\",\"value\":\"Base\",\"inline\":true}],\"color\":"
              "3066993}]}");
}

// 250 messages split into batches of 100, 100 and 50.
TEST(DiscordPublisher, SendsBatchesOfAtMostOneHundredOneAfterTheOther) {
    // The first hundred requests are held until all of them are in flight,
    // which only happens when the batch is posted concurrently; m37 answers
    // last. Nothing of the second batch may arrive before m37's reply.
    HttpTestServer server(test_support::hold_first(100, [](const RecordedRequest& r) {
        // A 204 with an empty body counts as success, so no warning lines appear.
        StubReply reply{204, "", {}};
        // Only m37 is slowed, so the whole first batch stays unfinished until its reply goes out.
        if (content_of(r) == "m37") reply.delay = 300ms;
        return reply;
    }));
    std::vector<DiscordMessage> messages;
    for (int i = 0; i < 250; ++i) messages.push_back(numbered(i));

    const auto lines = publish_all(server.url("/hook"), messages);

    EXPECT_EQ(lines, std::vector<std::string>{"Starting discord message publisher background task"});
    auto received = server.requests();
    ASSERT_EQ(received.size(), 250u);
    // A peak of exactly 100 shows the first batch was fully in flight at once and that no post of
    // a later batch overlapped it.
    EXPECT_EQ(server.peak_in_flight(), 100);
    // After sorting by arrival, indices 0–99 must be the first batch, 100–199 the second and
    // 200–249 the third; within a batch the order is free, hence the sorted comparison.
    std::stable_sort(received.begin(), received.end(),
                     [](const auto& a, const auto& b) { return a.received < b.received; });
    struct Batch {
        const char* name;
        int first;
        int size;
    };
    const std::vector<Batch> batches = {{"first", 0, 100}, {"second", 100, 100}, {"third", 200, 50}};
    for (const auto& batch : batches) {
        SCOPED_TRACE(batch.name);
        std::vector<std::string> got;
        std::vector<std::string> want;
        for (int i = batch.first; i < batch.first + batch.size; ++i) {
            got.push_back(content_of(received[i]));
            want.push_back("m" + std::to_string(i));
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    const auto slowest =
        std::find_if(received.begin(), received.end(), [](const auto& r) { return content_of(r) == "m37"; });
    // Every request from index 100 on arrived no earlier than m37's reply, so the second batch
    // began only after all of the first was answered.
    for (int i = 100; i < 250; ++i)
        EXPECT_GE(received[i].received, slowest->answered) << content_of(received[i]);
}

// Of five messages, only the transport failures of m1 (closed without reply) and m3 (not HTTP) are
// logged. The 500, the 429 and the truncated 200 give no line, and the webhook path with its token
// never appears.
TEST(DiscordPublisher, FailedPostsAreLoggedInBatchOrderWithoutTheUrl) {
    // The fourth post fails first, the second one later; the lines still
    // follow the order of the messages.
    HttpTestServer server([](const RecordedRequest& r) {
        const std::string content = content_of(r);
        if (content == "m1") {
            // The delay makes m1 fail after m3, yet its warning must come first.
            StubReply reply = StubReply::close();
            reply.delay = 300ms;
            return reply;
        }
        if (content == "m3") return StubReply::garbage();
        if (content == "m4") return StubReply{500, "boom", {}};
        if (content == "m0") {
            // Status and headers arrive, the body breaks off: still delivered.
            StubReply reply{200, "{\"id\":", {}};
            reply.truncate_body = true;
            return reply;
        }
        // m2 receives a 429 with a retry hint; the request count below shows it is not retried.
        return StubReply{429, "{\"retry_after\":1}", {}};
    });
    std::vector<DiscordMessage> messages;
    for (int i = 0; i < 5; ++i) messages.push_back(numbered(i));

    const auto lines = publish_all(server.url("/api/webhooks/77/SECRETTOKEN"), messages);

    // A non-2xx status is not logged here, only failures where no HTTP reply could be read.
    const std::vector<std::string> expected = {
        "Starting discord message publisher background task",
        "Failed to publish message to discord due to: Server returned nothing (no headers, no data)",
        "Failed to publish message to discord due to: Unsupported protocol",
    };
    EXPECT_EQ(lines, expected);
    // Exactly five requests: no failure or status code leads to a repost.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(DiscordPublisher, AMessageIsPostedOnceWhenItsConnectionClosesUnanswered) {
    // One message per batch, each queued once the one before was answered,
    // so the second post goes over the connection the first one opened. The
    // webhook reads it whole and closes without a reply.
    HttpTestServer server([](const RecordedRequest& r) {
        return content_of(r) == "m1" ? StubReply::close() : StubReply{204, "", {}};
    });
    common::log::init("info", false);
    boost::asio::io_context io(4);
    auto [sender, receiver] = common::mpsc::channel<DiscordMessage>(io.get_executor());
    test_support::CaptureLog log;
    // The feeder sends one message and waits until the server has recorded it before sending the
    // next, so each batch holds a single message. The sender it captures is destroyed when the
    // thread's function ends, which closes the queue after the third message.
    std::thread feeder([&server, sender = std::move(sender)] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(sender.send(numbered(i)).has_value());
            EXPECT_TRUE(server.wait_for(static_cast<std::size_t>(i) + 1));
        }
    });
    // Runs on this thread while the feeder paces the queue; it returns only after the feeder's
    // sender is gone.
    test_support::run_on(
        io, start_publishing_discord_messages(server.url("/api/webhooks/1/SECRET"), std::move(receiver)));
    feeder.join();
    const auto lines = log.lines_of(kTarget);
    const std::string failure =
        "Failed to publish message to discord due to: Server returned nothing (no headers, no data)";

    // The start line plus a single failure for m1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], failure);
    const auto all = log.unstamped_lines();
    // Across all captured lines, the failure appears exactly once at WARN level, so it is not
    // logged again elsewhere.
    EXPECT_EQ(std::count(all.begin(), all.end(), "WARN " + std::string(kTarget) + ": " + failure), 1);
    std::vector<std::string> contents;
    for (const auto& r : server.requests()) contents.push_back(content_of(r));
    // m1 was recorded once: after the connection closed unanswered it was not posted again over a
    // new one.
    EXPECT_EQ(contents, (std::vector<std::string>{"m0", "m1", "m2"}));
}

TEST(DiscordPublisher, UnusableUrlsGiveOneWarningPerMessage) {
    struct Case {
        const char* name;
        std::string url;
        std::string failure;
    };
    // Each URL fails before any HTTP exchange; the texts show neither the URL nor its token.
    const std::vector<Case> cases = {
        {"not a URL", "discord webhook SECRET", "URL using bad/illegal format or missing URL"},
        {"empty", "", "URL using bad/illegal format or missing URL"},
        {"nothing listening",
         "http://127.0.0.1:" + std::to_string(HttpTestServer::closed_port()) + "/api/webhooks/1/SECRET",
         "Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two messages give two identical warnings, so a failure does not stop the publisher from
        // handling the next message.
        const auto lines = publish_all(c.url, {numbered(0), numbered(1)});
        const std::vector<std::string> expected = {
            "Starting discord message publisher background task",
            "Failed to publish message to discord due to: " + c.failure,
            "Failed to publish message to discord due to: " + c.failure,
        };
        EXPECT_EQ(lines, expected);
    }
}

TEST(DiscordPublisher, EndsAtOnceWhenTheQueueIsClosedAndEmpty) {
    HttpTestServer server;
    // An empty vector means the queue is closed before the publisher starts, so it ends after
    // logging its start line and sending nothing.
    const auto lines = publish_all(server.url("/hook"), {});
    EXPECT_EQ(lines, std::vector<std::string>{"Starting discord message publisher background task"});
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
