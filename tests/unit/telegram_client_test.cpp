/*
 * Tests TelegramBotClient against a local HttpTestServer. The tests cover how create splits the
 * chat text into a chat ID and an optional thread ID, which JSON body send_telegram_message posts,
 * and how each kind of Bot API reply or transport failure becomes the Result's message. Each
 * table-driven test runs its cases under SCOPED_TRACE, so a failing case is named in the output.
 * Every send is driven to completion with run_awaitable. The reply cases also check that the token
 * never shows in an error message and that a failed send is sent only once.
 */
#include "common/clients/telegram_client.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/background/run_concurrently.hpp"

namespace {

using common::clients::telegram_client::TelegramBotClient;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::StubReply;
using namespace std::chrono_literals;

// A token with a bot id before the colon and a secret part after it; the reply cases check that
// both the whole token and the part after the colon are masked.
constexpr const char* kToken = "123456:SECRET-token";
// The smallest accepted reply: "ok" true together with a "result" object, which the client needs,
// as the "accepted without result" case shows.
const std::string kSent =
    R"({"ok":true,"result":{"message_id":7,"chat":{"id":-555,"type":"supergroup"},"date":1}})";

// Collapses a Result into one comparable string, "ok" on success and otherwise the error's
// message, so that one table column can hold both outcomes.
std::string outcome_of(const common::Result<void>& r) {
    return r.ok() ? "ok" : r.error().message();
}

// The chat text splits at its first colon only; each part must be a whole signed decimal that fits
// its type (64-bit chat, 32-bit thread), with no blanks, prefixes or empty parts. The message
// names the part and the parser's error kind, and the chat part is reported when both parts are
// bad.
TEST(TelegramBotClient, ChatTextIsReadAsChatAndOptionalThread) {
    struct Case {
        const char* name;
        std::string chat;
        std::optional<std::int64_t> chat_id;  // absent: creation fails with `failure`
        std::optional<std::int32_t> thread_id;
        // The exact message expected when creation fails; empty in the cases that succeed.
        std::string failure;
    };
    // In "thread holds a colon" the thread part is "4:5", so only the first colon separates. In
    // "overflow before a bad digit" the overflow is reported rather than the trailing x.
    const std::vector<Case> cases = {
        {"negative chat", "-555", -555, std::nullopt, ""},
        {"chat and thread", "-555:42", -555, 42, ""},
        {"plus sign", "+15", 15, std::nullopt, ""},
        {"leading zeros", "007", 7, std::nullopt, ""},
        {"largest chat", "9223372036854775807", INT64_MAX, std::nullopt, ""},
        {"smallest chat", "-9223372036854775808", INT64_MIN, std::nullopt, ""},
        {"thread bounds", "1:-2147483648", 1, INT32_MIN, ""},
        {"signed thread", "1:+2147483647", 1, INT32_MAX, ""},
        {"zero thread", "0:0", 0, 0, ""},
        {"thread holds a colon", "-555:4:5", std::nullopt, std::nullopt,
         "Invalid thread ID: invalid digit found in string (InvalidDigit)"},
        {"empty chat part", ":42", std::nullopt, std::nullopt,
         "Invalid chat ID: cannot parse integer from empty string (Empty)"},
        {"empty thread part", "555:", std::nullopt, std::nullopt,
         "Invalid thread ID: cannot parse integer from empty string (Empty)"},
        {"empty text", "", std::nullopt, std::nullopt,
         "Invalid chat ID: cannot parse integer from empty string (Empty)"},
        {"lone minus", "-", std::nullopt, std::nullopt,
         "Invalid chat ID: invalid digit found in string (InvalidDigit)"},
        {"lone plus", "+", std::nullopt, std::nullopt,
         "Invalid chat ID: invalid digit found in string (InvalidDigit)"},
        {"sign without thread digits", "5:-", std::nullopt, std::nullopt,
         "Invalid thread ID: invalid digit found in string (InvalidDigit)"},
        {"chat above the range", "9223372036854775808", std::nullopt, std::nullopt,
         "Invalid chat ID: number too large to fit in target type (PosOverflow)"},
        {"chat below the range", "-9223372036854775809", std::nullopt, std::nullopt,
         "Invalid chat ID: number too small to fit in target type (NegOverflow)"},
        {"thread above the range", "-555:2147483648", std::nullopt, std::nullopt,
         "Invalid thread ID: number too large to fit in target type (PosOverflow)"},
        {"thread below the range", "-555:-2147483649", std::nullopt, std::nullopt,
         "Invalid thread ID: number too small to fit in target type (NegOverflow)"},
        {"leading blank", " -555", std::nullopt, std::nullopt,
         "Invalid chat ID: invalid digit found in string (InvalidDigit)"},
        {"trailing blank", "-555 ", std::nullopt, std::nullopt,
         "Invalid chat ID: invalid digit found in string (InvalidDigit)"},
        {"both parts bad", "x:y", std::nullopt, std::nullopt,
         "Invalid chat ID: invalid digit found in string (InvalidDigit)"},
        {"hexadecimal", "0x10", std::nullopt, std::nullopt,
         "Invalid chat ID: invalid digit found in string (InvalidDigit)"},
        {"overflow before a bad digit", "99999999999999999999x", std::nullopt, std::nullopt,
         "Invalid chat ID: number too large to fit in target type (PosOverflow)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called without a base URL, because only the parsing is under test here and nothing is
        // sent.
        auto created = TelegramBotClient::create(kToken, c.chat);
        if (c.chat_id) {
            // ASSERT stops the case on failure, so the dereference on the next line is never
            // reached for an error result.
            ASSERT_TRUE(created.ok()) << created.error().message();
            EXPECT_EQ(created->chat_id(), *c.chat_id);
            // Compares optionals, so a case without a thread expects nullopt rather than zero.
            EXPECT_EQ(created->thread_id(), c.thread_id);
        } else {
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error().message(), c.failure);
        }
    }
}

// The body is compared as parsed JSON, so key order and spacing do not matter but no extra key may
// appear. message_thread_id is present only when a thread was given, and parse_mode is always
// "HTML". The text goes out as given: HTML markup and bare ampersands are not escaped, and an
// empty text is still sent as an empty string.
TEST(TelegramBotClient, SendMessageCarriesExactlyItsParameters) {
    struct Case {
        const char* name;
        std::string chat;
        std::string text;
        std::string body;  // as the Bot API receives it
    };
    const std::vector<Case> cases = {
        {"chat only", "-555", "<b>Swap failed</b> & <a href=\"https://x/?a=1&b=2\">trace</a>",
         R"({"chat_id":-555,"text":"<b>Swap failed</b> & <a href=\"https://x/?a=1&b=2\">trace</a>","parse_mode":"HTML"})"},
        {"chat and thread", "-555:42", "line one\nline two \xE2\x9C\x85",
         "{\"chat_id\":-555,\"message_thread_id\":42,\"text\":\"line one\\nline two \xE2\x9C\x85\","
         "\"parse_mode\":\"HTML\"}"},
        {"empty text", "7", "", R"({"chat_id":7,"text":"","parse_mode":"HTML"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so requests() holds only this case's requests; every request
        // gets the accepted reply.
        HttpTestServer server([](const RecordedRequest&) { return StubReply{200, kSent, {}}; });
        // server.url("") is the base URL the client prefixes to /bot<token>/sendMessage; value()
        // assumes creation succeeds for these chat texts.
        auto client = TelegramBotClient::create(kToken, c.chat, server.url("")).value();
        const auto result = test_support::run_awaitable(client.send_telegram_message(c.text));
        EXPECT_EQ(outcome_of(result), "ok");
        const auto received = server.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].method, "POST");
        // The full token sits in the request path right after "/bot".
        EXPECT_EQ(received[0].target, std::string("/bot") + kToken + "/sendMessage");
        EXPECT_EQ(received[0].header("content-type"), "application/json");
        EXPECT_EQ(boost::json::parse(received[0].body), boost::json::parse(c.body));
    }
}

// Only "ok" true with a "result" counts as success. A retry_after or migrate_to_chat_id parameter
// takes precedence over the description in the message. "Bot API error N" is used when the
// description is absent, and "Invalid Bot API reply (HTTP status N)" when the body is not such
// JSON. The whole token is replaced by "<token>", and so is its part after the colon when it
// appears on its own.
TEST(TelegramBotClient, RepliesOtherThanAcceptanceAreFailures) {
    struct Case {
        const char* name;
        StubReply reply;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"accepted", StubReply{200, kSent, {}}, "ok"},
        {"chat not found",
         StubReply{400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", {}},
         "Bad Request: chat not found"},
        {"wrong token", StubReply{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", {}},
         "Unauthorized"},
        {"rate limit",
         StubReply{429,
                   R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 35",)"
                   R"("parameters":{"retry_after":35}})",
                   {}},
         "Retry after 35 seconds"},
        {"chat moved",
         StubReply{400,
                   R"({"ok":false,"error_code":400,"description":"Bad Request: group chat was upgraded",)"
                   R"("parameters":{"migrate_to_chat_id":-1001234}})",
                   {}},
         "The group has been migrated to a supergroup with id -1001234"},
        {"description naming the token",
         StubReply{400,
                   R"({"ok":false,"error_code":400,"description":"Bad Request: token 123456:SECRET-token"})",
                   {}},
         "Bad Request: token <token>"},
        {"description naming the token percent-encoded",
         StubReply{404,
                   R"({"ok":false,"error_code":404,"description":"Not Found: /bot123456%3ASECRET-token/x"})",
                   {}},
         "Not Found: /bot123456%3A<token>/x"},
        {"description naming the part after the bot id",
         StubReply{
             401, R"({"ok":false,"error_code":401,"description":"Unauthorized: SECRET-token revoked"})", {}},
         "Unauthorized: <token> revoked"},
        {"refusal without description", StubReply{403, R"({"ok":false,"error_code":403})", {}},
         "Bot API error 403"},
        {"not JSON", StubReply{200, "<html>hello</html>", {}}, "Invalid Bot API reply (HTTP status 200)"},
        {"JSON without ok", StubReply{200, R"({"result":{}})", {}},
         "Invalid Bot API reply (HTTP status 200)"},
        {"accepted without result", StubReply{200, R"({"ok":true})", {}},
         "Invalid Bot API reply (HTTP status 200)"},
        {"empty body", StubReply{404, "", {}}, "Invalid Bot API reply (HTTP status 404)"},
        {"no reply", StubReply::close(), "Server returned nothing (no headers, no data)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the case by reference; it outlives the server, which is destroyed at the end of
        // each iteration.
        HttpTestServer server([&](const RecordedRequest&) { return c.reply; });
        auto client = TelegramBotClient::create(kToken, "-555", server.url("")).value();
        const auto result = test_support::run_awaitable(client.send_telegram_message("text"));
        EXPECT_EQ(outcome_of(result), c.outcome);
        // Independent of the expected text: the part after the colon must not survive in any
        // message.
        EXPECT_EQ(outcome_of(result).find("SECRET-token"), std::string::npos);
        EXPECT_EQ(server.requests().size(), 1u);  // never retried
    }
}

// closed_port gives a port where nothing listens. The exact match shows that the connect error
// carries no URL, and so no token.
TEST(TelegramBotClient, TransportFailuresNeverShowTheToken) {
    const std::string base = "http://127.0.0.1:" + std::to_string(HttpTestServer::closed_port());
    auto client = TelegramBotClient::create(kToken, "-555", base).value();
    const auto result = test_support::run_awaitable(client.send_telegram_message("text"));
    EXPECT_EQ(outcome_of(result), "Couldn't connect to server");
}

// A 5xx reply is reported only after a pause of about ten seconds, and the pause is not followed
// by a second request.
TEST(TelegramBotClient, ServerErrorsAreReportedAfterTheTenSecondPause) {
    // Both sends run at once, so the test waits the pause only once.
    HttpTestServer server([](const RecordedRequest& r) {
        // Picks the reply by the message text in the body: a 500 with a JSON description for the
        // "json" send, and a 502 with a page that is not JSON for the "html" send.
        if (r.body.find("json") != std::string::npos) {
            return StubReply{
                500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})", {}};
        }
        return StubReply{502, "<html>Bad Gateway</html>", {}};
    });
    auto client = TelegramBotClient::create(kToken, "-555", server.url("")).value();
    const auto started = std::chrono::steady_clock::now();
    std::vector<boost::asio::awaitable<common::Result<void>>> sends;
    sends.push_back(client.send_telegram_message("json"));
    sends.push_back(client.send_telegram_message("html"));
    // The assertions below read the results in the order the sends were pushed.
    const auto results = test_support::run_awaitable(vigilor::background::run_concurrently(std::move(sends)));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(outcome_of(results[0]), "Internal Server Error");
    EXPECT_EQ(outcome_of(results[1]), "Invalid Bot API reply (HTTP status 502)");
    // This is a lower bound only, set half a second under the pause to allow for timer slack.
    EXPECT_GE(elapsed, 9500ms);
    // One request per send, so the pause is not a retry.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
