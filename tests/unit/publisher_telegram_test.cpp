/*
 * Runs the Telegram publisher against a local HTTP server standing in for the Bot API. publish_all
 * queues texts and closes the channel. It then runs start_publishing_telegram_messages with a
 * config built by config_with_chat, capturing both stderr and the publisher's log lines. The tests
 * check batches of at most one hundred, each starting after the one before is answered, and
 * failures logged once without retry. They also check that the bot token never reaches a log line.
 * An unparsable chat setting must end the publisher with a line on stderr and leave its queue
 * closed to senders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/capture_log.hpp"
#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/background/telegram_message_publisher.hpp"

namespace {

using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::StubReply;
using vigilor::background::telegram_message_publisher::start_publishing_telegram_messages;
using namespace std::chrono_literals;

// Has a bot id before the colon and a secret after it; the refusal test echoes both the whole
// token and only the part after the colon.
constexpr const char* kToken = "987:SECRET-bot-token";
// A successful sendMessage reply; returned for every post that should not log anything.
const std::string kSent =
    R"({"ok":true,"result":{"message_id":1,"chat":{"id":-555,"type":"group"},"date":1}})";

// The chat string carries the chat id and, after a colon, an optional thread id: "-555:42" is
// posted as chat_id -555 and message_thread_id 42.
std::shared_ptr<const vigilor::config::AppConfig> config_with_chat(const std::string& chat) {
    auto config = std::make_shared<vigilor::config::AppConfig>();
    config->telegram_bot_token = kToken;
    config->telegram_chat_id = chat;
    return config;
}

std::string text_of(const RecordedRequest& r) {
    return std::string(boost::json::parse(r.body).as_object().at("text").as_string());
}

// The two outputs the tests compare: filtered log lines and anything the run wrote to stderr.
struct Run {
    std::vector<std::string> lines;  // the publisher's log lines, from the target on
    std::string standard_error;
};

// Queues `texts`, drops the sending end and runs the publisher against the
// Bot API stand-in at `base` until it ends.
Run publish_all(const std::string& chat, const std::string& base, const std::vector<std::string>& texts) {
    common::log::init("info", false);
    boost::asio::io_context io(4);
    auto [sender, receiver] = common::mpsc::channel<std::string>(io.get_executor());
    {
        // Dropping this sender at the end of the block closes the queue once every text is in it,
        // so the run can end.
        const auto last_sender = std::move(sender);
        for (const auto& t : texts) EXPECT_FALSE(last_sender.send(t).has_value());
    }
    test_support::CaptureLog log;
    // Capture must start before the run and be read right after it, so only what the publisher
    // wrote to stderr is compared.
    testing::internal::CaptureStderr();
    test_support::run_on(
        io, start_publishing_telegram_messages(config_with_chat(chat), std::move(receiver), base));
    Run run;
    run.standard_error = testing::internal::GetCapturedStderr();
    run.lines = log.lines_of("vigilor::background::telegram_message_publisher");
    return run;
}

// 101 texts give a full batch of 100 and then a batch of one.
TEST(TelegramPublisher, SendsBatchesOfAtMostOneHundredOneAfterTheOther) {
    // The first hundred requests are held until all of them are in flight;
    // t99 answers last, and t100 may not arrive before its reply.
    HttpTestServer server(test_support::hold_first(100, [](const RecordedRequest& r) {
        StubReply reply{200, kSent, {}};
        // t99 is held longest, so the first batch finishes only when its reply is sent.
        if (text_of(r) == "t99") reply.delay = 300ms;
        return reply;
    }));
    std::vector<std::string> texts;
    for (int i = 0; i < 101; ++i) texts.push_back("t" + std::to_string(i));

    // The base URL is empty-pathed; the publisher adds /bot<token>/sendMessage to it, as the
    // failure test checks.
    const auto run = publish_all("-555", server.url(""), texts);

    EXPECT_EQ(run.lines, std::vector<std::string>{"Starting telegram message publisher background task"});
    // A normal run writes nothing to stderr.
    EXPECT_EQ(run.standard_error, "");
    auto received = server.requests();
    ASSERT_EQ(received.size(), 101u);
    EXPECT_EQ(server.peak_in_flight(), 100);
    std::stable_sort(received.begin(), received.end(),
                     [](const auto& a, const auto& b) { return a.received < b.received; });
    // After sorting by arrival time, the last request must be t100, the second batch.
    EXPECT_EQ(text_of(received[100]), "t100");
    const auto slowest =
        std::find_if(received.begin(), received.end(), [](const auto& r) { return text_of(r) == "t99"; });
    EXPECT_GE(received[100].received, slowest->answered);
}

// A 400 with a description is logged using that description. The other two texts still succeed,
// and all three are posted exactly once.
TEST(TelegramPublisher, AFailedSendIsLoggedAndNotRetried) {
    HttpTestServer server([](const RecordedRequest& r) {
        if (text_of(r) == "<b>two") {
            return StubReply{
                400,
                R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities"})",
                {}};
        }
        return StubReply{200, kSent, {}};
    });

    // The thread id after the colon must reach every request body as an integer.
    const auto run = publish_all("-555:42", server.url(""), {"one", "<b>two", "three"});

    const std::vector<std::string> expected = {
        "Starting telegram message publisher background task",
        "Failed to publish telegram message due to: Bad Request: can't parse entities",
    };
    EXPECT_EQ(run.lines, expected);
    auto received = server.requests();
    ASSERT_EQ(received.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& r : received) {
        texts.push_back(text_of(r));
        const auto body = boost::json::parse(r.body).as_object();
        // chat_id goes out as a JSON integer, not as the configured string.
        EXPECT_EQ(body.at("chat_id").as_int64(), -555);
        EXPECT_EQ(body.at("message_thread_id").as_int64(), 42);
        EXPECT_EQ(r.target, std::string("/bot") + kToken + "/sendMessage");
    }
    std::sort(texts.begin(), texts.end());
    // The batch is posted concurrently, so arrival order is free and only the set of texts is
    // compared.
    EXPECT_EQ(texts, (std::vector<std::string>{"<b>two", "one", "three"}));
}

TEST(TelegramPublisher, FailuresNeverShowTheToken) {
    // Nothing listens on this port, so the post fails at connect; the URL with the token in its
    // path must not appear in the logged reason.
    const std::string base = "http://127.0.0.1:" + std::to_string(HttpTestServer::closed_port());
    const auto run = publish_all("-555", base, {"a"});
    const std::vector<std::string> expected = {
        "Starting telegram message publisher background task",
        "Failed to publish telegram message due to: Couldn't connect to server",
    };
    EXPECT_EQ(run.lines, expected);
}

TEST(TelegramPublisher, RefusalsEchoingTheTokenAreLoggedWithoutIt) {
    // The stand-in names the token in the description of its refusal, whole
    // or only the part after the bot id.
    HttpTestServer server([](const RecordedRequest& r) {
        // "whole" makes the refusal echo the full token; "part" echoes only the secret after the
        // colon.
        const std::string description =
            text_of(r) == "whole" ? std::string("Unauthorized: ") + kToken : "Unauthorized: SECRET-bot-token";
        return StubReply{401, R"({"ok":false,"error_code":401,"description":")" + description + R"("})", {}};
    });
    const auto run = publish_all("-555", server.url(""), {"whole", "part"});
    ASSERT_EQ(server.requests().size(), 2u);
    ASSERT_EQ(run.lines.size(), 3u);
    for (std::size_t i = 1; i < run.lines.size(); ++i) {
        // Both forms are replaced by "<token>" in the logged description.
        EXPECT_EQ(run.lines[i], "Failed to publish telegram message due to: Unauthorized: <token>");
    }
    EXPECT_EQ(run.standard_error, "");
}

TEST(TelegramPublisher, AnUnusableChatEndsThePublisherAndClosesItsQueue) {
    struct Case {
        const char* name;
        std::string chat;
        std::string standard_error;
    };
    // The chat id comes before the first colon; "-555:4:5" fails on the thread part "4:5", and an
    // empty string fails on the chat id.
    const std::vector<Case> cases = {
        {"not a number", "chat", "Invalid chat ID: invalid digit found in string (InvalidDigit)\n"},
        {"bad thread", "-555:4:5", "Invalid thread ID: invalid digit found in string (InvalidDigit)\n"},
        {"empty", "", "Invalid chat ID: cannot parse integer from empty string (Empty)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::log::init("info", false);
        boost::asio::io_context io(2);
        auto [sender, receiver] = common::mpsc::channel<std::string>(io.get_executor());
        test_support::CaptureLog log;
        testing::internal::CaptureStderr();
        // No message is queued and the sender stays alive, yet run_on returns, so a bad chat
        // setting ends the publisher without waiting on its queue.
        test_support::run_on(io, start_publishing_telegram_messages(
                                     config_with_chat(c.chat), std::move(receiver), "http://127.0.0.1:9"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standard_error);
        // The start line is still logged before the chat setting is rejected.
        const std::string out = log.text();
        EXPECT_NE(
            out.find("vigilor::background::telegram_message_publisher: Starting telegram message publisher "
                     "background task\n"),
            std::string::npos);
        // Sending after the run is refused with "channel closed", so the publisher closed its
        // receiving side on the way out.
        const auto refused = sender.send("later");
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->message(), "channel closed");
    }
}

TEST(TelegramPublisher, EndsAtOnceWhenTheQueueIsClosedAndEmpty) {
    HttpTestServer server;
    const auto run = publish_all("-555", server.url(""), {});
    EXPECT_EQ(run.lines, std::vector<std::string>{"Starting telegram message publisher background task"});
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
