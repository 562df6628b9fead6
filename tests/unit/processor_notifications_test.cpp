/*
 * Tests how the processor handles one event. process_generic_otel_event_payload inserts the event
 * into ClickHouse, then may queue a Discord message and a Telegram alert on mpsc channels.
 * process() runs that coroutine on its own io_context against a ClickHouse address that refuses
 * connections. Every run therefore logs the same insert failure, and the notification rules show
 * in what reaches each queue. Receivers are held in optionals so a case can drop one and close its
 * queue; send() then reports an error, which the step logs before carrying on.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "support/capture_log.hpp"
#include "support/http_test_server.hpp"
#include "vigilor/processor.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::EventPayloadPublishingSource;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::discord_message::DiscordMessage;
using vigilor::clickhouse_client::ClickHouseClient;

using Source = EventPayloadPublishingSource;

// Log lines are compared without their timestamp, so this is the level, target and message exactly
// as written.
constexpr const char* kInsertFailed =
    "ERROR vigilor::processor: Failed to insert event into ClickHouse: ClickHouse request failed: could not "
    "connect to the server: Connection refused";

// ClickHouse on a loopback port on which nothing listens, so that every
// insert fails at once.
ClickHouseClient unreachable_clickhouse() {
    vigilor::config::AppConfig config;
    config.clickhouse_url = "http://127.0.0.1:" + std::to_string(test_support::HttpTestServer::closed_port());
    config.clickhouse_table_name = "default.events";
    return ClickHouseClient(config);
}

// Builds a payload with a fixed span and fixed times. Attributes, when given, are JSON text that
// gets parsed; when absent, the field is left at its default.
GenericOtelEventPayload event(Source source, std::string name, std::optional<std::string> error,
                              bool terminating, std::optional<std::string> attributes) {
    GenericOtelEventPayload p;
    p.event_payload_publishing_source = source;
    p.span_id = "span";
    p.started_at_ms = 1000;
    p.ended_at_ms = 1250;
    p.name = std::move(name);
    p.error = std::move(error);
    p.is_trace_terminating = terminating;
    // boost::json::parse throws on malformed text, so every attribute string used here must be
    // valid JSON.
    if (attributes) p.attributes = boost::json::parse(*attributes);
    return p;
}

// JSON attributes of the intent kind, in which only the account, the intent name and the chain id
// vary.
std::string intent(const std::string& account, const std::string& kind, unsigned chain) {
    return R"({"request_account_address":")" + account + R"(","intent":")" + kind +
           R"(","done_by":"engine","employee_id":1,"external_chain_id":)" + std::to_string(chain) + "}";
}

const std::string kDeposit =
    R"({"external_chain_tx_hash":"0xdeadbeef","external_chain_id":8453,"done_by":"indexer","employee_id":11,)"
    R"("veltra_user_pubkey":"pk","veltra_mint":"m","external_chain_deposit_address":"da",)"
    R"("external_mint_address":"ma","amount":"1000"})";
// Carries the fields of both the intent and the deposit attributes, to check which view the step
// uses.
const std::string kBothViews =
    R"({"request_account_address":"ReqAcct1","intent":"Swap","done_by":"x","employee_id":1,)"
    R"("external_chain_tx_hash":"0xdeadbeef","external_chain_id":8453,"veltra_user_pubkey":"pk","veltra_mint":"m",)"
    R"("external_chain_deposit_address":"da","external_mint_address":"ma","amount":"1"})";

// The expected Telegram text, where the network is the literal "devnet" that process() passes.
std::string alert(const std::string& chain, const std::string& trace_id) {
    return "❌ Send transaction error on chain: <b>" + chain +
           "</b>. Checkout the trace here: https://traces.zorvane.io/trace/" + trace_id + "?network=devnet";
}

struct Outcome {
    // What one step left behind: the queued Discord messages, the queued Telegram texts and the
    // unstamped log lines.
    std::vector<DiscordMessage> discord;
    std::vector<std::string> telegram;
    std::vector<std::string> log;
};

// Runs the processing step of `payload` to its end on a local io_context.
Outcome process(const GenericOtelEventPayload& payload, bool discord_open = true, bool telegram_open = true) {
    boost::asio::io_context io;
    // The work guard keeps run() from returning while the step waits. The completion handler
    // releases it, so run() returns once the step has ended.
    auto work = boost::asio::make_work_guard(io);
    const ClickHouseClient clickhouse = unreachable_clickhouse();
    auto [discord_tx, discord_rx] = common::mpsc::channel<DiscordMessage>(io.get_executor());
    auto [telegram_tx, telegram_rx] = common::mpsc::channel<std::string>(io.get_executor());
    std::optional<common::mpsc::Receiver<DiscordMessage>> discord_receiver(std::move(discord_rx));
    std::optional<common::mpsc::Receiver<std::string>> telegram_receiver(std::move(telegram_rx));
    // Resetting a receiver destroys it, which closes that queue before the step runs.
    if (!discord_open) discord_receiver.reset();
    if (!telegram_open) telegram_receiver.reset();

    // Only ERROR lines pass, so the captured log holds just the failures.
    common::log::init("error", false);
    test_support::CaptureLog log;
    std::exception_ptr failure;
    boost::asio::co_spawn(io,
                          vigilor::processor::process_generic_otel_event_payload(
                              payload, clickhouse, discord_tx, telegram_tx, "devnet"),
                          [&](std::exception_ptr e) {
                              failure = e;
                              work.reset();
                          });
    io.run();
    Outcome out;
    out.log = log.unstamped_lines();
    // An exception thrown inside the step is rethrown here and fails the test.
    if (failure) std::rethrow_exception(failure);
    // try_recv_many takes whatever is queued without waiting; the step has finished, so nothing
    // more arrives.
    if (discord_receiver) out.discord = discord_receiver->try_recv_many(100);
    if (telegram_receiver) out.telegram = telegram_receiver->try_recv_many(100);
    return out;
}

// Makes the comparison ignore the content field. The rest of the message must match what
// to_discord_message builds for the same network.
DiscordMessage without_content(DiscordMessage m) {
    m.content.clear();
    return m;
}

TEST(ProcessEvent, QueuesNotificationsByTheRules) {
    const std::string swap_trace = "f0a5c33565c20691bd0fa3a3c6c5d64a";        // md5("ReqAcct1swap")
    const std::string withdrawal_trace = "39166d6c86695717690010bdf216af0f";  // md5("ReqAcct2withdrawal")
    struct Case {
        const char* name;
        GenericOtelEventPayload payload;
        std::optional<std::string> discord_title;  // the queued message's embed title
        std::vector<std::string> telegram;
    };
    // A Discord message is queued only for a finished trace, and for intent attributes only when
    // an error is set. When attributes fit both views, the intent view is used. A Telegram alert
    // needs the intent view and an error, even an empty one. It also needs a name containing
    // "Execute Swap on Chain" or "Execute Withdrawal on Chain" in exactly that case, and a chain
    // id such as 8453 or 42161 but not 1.
    const Case cases[] = {
        {"finished intent without error: message built and dropped",
         event(Source::IntentEngine, "Execute Swap on Chain", std::nullopt, true,
               intent("ReqAcct1", "Swap", 8453)),
         std::nullopt,
         {}},
        {"finished intent swap with error on Base: Discord and Telegram",
         event(Source::IntentEngine, "Execute Swap on Chain for order 12", "reverted", true,
               intent("ReqAcct1", "Swap", 8453)),
         "Intent Engine Execution Details",
         {alert("Base", swap_trace)}},
        {"unfinished withdrawal with empty error on Arbitrum: Telegram only",
         event(Source::IntentEngine, "Execute Withdrawal on Chain", "", false,
               intent("ReqAcct2", "Withdrawal", 42161)),
         std::nullopt,
         {alert("Arbitrum", withdrawal_trace)}},
        {"name only contains the words later",
         event(Source::IntentEngine, "Retry: Execute Withdrawal on Chain", "x", false,
               intent("ReqAcct2", "Withdrawal", 42161)),
         std::nullopt,
         {alert("Arbitrum", withdrawal_trace)}},
        {"swap with error on Ethereum: no alert",
         event(Source::IntentEngine, "Execute Swap on Chain", "x", false, intent("ReqAcct1", "Swap", 1)),
         std::nullopt,
         {}},
        {"lower-case name: no alert",
         event(Source::IntentEngine, "execute swap on chain", "x", false, intent("ReqAcct1", "Swap", 8453)),
         std::nullopt,
         {}},
        {"other intent name: no alert",
         event(Source::IntentEngine, "Execute Claim on Chain", "x", false, intent("ReqAcct1", "Swap", 8453)),
         std::nullopt,
         {}},
        {"matching name without the intent view: no chain, no alert",
         event(Source::IntentEngine, "Execute Swap on Chain", "x", false, R"({"external_chain_id":8453})"),
         std::nullopt,
         {}},
        {"finished deposit without error: always queued",
         event(Source::DepositIndexer, "Deposit indexed", std::nullopt, true, kDeposit),
         "Deposit Details",
         {}},
        {"deposit indexer with error and matching name: no alert",
         event(Source::DepositIndexer, "Execute Swap on Chain", "x", true, kDeposit),
         "Deposit Details",
         {}},
        {"deposit attributes from the intent engine with error: Discord, no alert",
         event(Source::IntentEngine, "Execute Swap on Chain", "x", true, kDeposit),
         "Deposit Details",
         {}},
        {"both views from the deposit indexer without error: intent message dropped",
         event(Source::DepositIndexer, "Deposit indexed", std::nullopt, true, kBothViews),
         std::nullopt,
         {}},
        {"unfinished deposit with error: nothing",
         event(Source::DepositIndexer, "d", "x", false, kDeposit),
         std::nullopt,
         {}},
        {"finished event without attributes: nothing",
         event(Source::IntentEngine, "Execute Swap on Chain", "x", true, std::nullopt),
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = process(c.payload);
        // Every case logs the insert failure and nothing else at ERROR.
        EXPECT_EQ(out.log, std::vector<std::string>{kInsertFailed});
        if (c.discord_title) {
            ASSERT_EQ(out.discord.size(), 1u);
            ASSERT_EQ(out.discord[0].embeds.size(), 1u);
            EXPECT_EQ(out.discord[0].embeds[0].title, *c.discord_title);
            // to_discord_message returns an optional pair whose first member is the message.
            const auto built = c.payload.to_discord_message("devnet");
            ASSERT_TRUE(built.has_value());
            EXPECT_EQ(without_content(out.discord[0]), without_content(built->first));
        } else {
            EXPECT_TRUE(out.discord.empty());
        }
        EXPECT_EQ(out.telegram, c.telegram);
    }
}

TEST(ProcessEvent, ClosedQueuesAreLoggedAndTheStepEnds) {
    const auto qualifying = event(Source::IntentEngine, "Execute Swap on Chain", "reverted", true,
                                  intent("ReqAcct1", "Swap", 8453));
    struct Case {
        const char* name;
        bool discord_open;
        bool telegram_open;
        std::vector<std::string> log;
    };
    // Discord is tried before Telegram, so with both queues closed the two errors appear in that
    // order. The step still completes without throwing.
    const Case cases[] = {
        {"Discord publisher gone",
         false,
         true,
         {kInsertFailed,
          "ERROR vigilor::processor: Failed to send discord message to publisher due to: channel closed"}},
        {"Telegram publisher gone",
         true,
         false,
         {kInsertFailed,
          "ERROR vigilor::processor: Failed to send telegram message to publisher due to: channel closed"}},
        {"both gone",
         false,
         false,
         {kInsertFailed,
          "ERROR vigilor::processor: Failed to send discord message to publisher due to: channel closed",
          "ERROR vigilor::processor: Failed to send telegram message to publisher due to: channel closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the log is checked here; messages queued on the open side are ignored.
        EXPECT_EQ(process(qualifying, c.discord_open, c.telegram_open).log, c.log);
    }
}

TEST(TelegramAlert, IsExactText) {
    auto payload =
        event(Source::IntentEngine, "Execute Swap on Chain", "e", false, intent("ReqAcct1", "Swap", 42161));
    // The trace id matches swap_trace from the earlier test although the chain id differs, so the
    // chain does not change it.
    const auto row = vigilor::clickhouse_client::GenericOtelEventRow::from_payload(payload);
    // The network string is placed in the link as given, with no escaping of blanks, '?', '&' or
    // '<'.
    EXPECT_EQ(vigilor::processor::telegram_alert(payload, row, "main net?&<b>"),
              std::optional<std::string>(
                  "\xe2\x9d\x8c Send transaction error on chain: <b>Arbitrum</b>. Checkout the trace here: "
                  "https://traces.zorvane.io/trace/f0a5c33565c20691bd0fa3a3c6c5d64a?network=main net?&<b>"));
}

}  // namespace
