/*
 * Tests GenericOtelEventPayload::to_discord_message, which turns a deserialised event and a
 * network string into an optional pair of a Discord message and a flag. It also covers the
 * explorer map and the trace_url helper. payload builds event JSON from parts and deserialises it,
 * and check compares the built message with the expected one through to_json, so field order and
 * every value must match. A clock is passed in as a function pointer: fake_clock fixes the
 * timestamp placed in the content and counts how often it is read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/helpers/explorer_helpers.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "zorvane_ledger_common/chain_id.hpp"

namespace {

using namespace std::chrono;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::discord_message::DiscordEmbedFields;
using common::shared_structs::discord_message::DiscordEmbeds;
using common::shared_structs::discord_message::DiscordMessage;
using zorvane_ledger_common::chain_id::ChainId;

// Shared by fake_clock and the tests; each test sets g_now before building, and the nothing-test
// resets g_clock_reads.
system_clock::time_point g_now;
int g_clock_reads = 0;
// Counting reads lets a test show when the clock is consulted, not only what it returned.
system_clock::time_point fake_clock() {
    ++g_clock_reads;
    return g_now;
}

// 2025-03-07 9:05:03.25 UTC
const system_clock::time_point kMorning = sys_days{year{2025} / 3 / 7} + 9h + 5min + 3s + 250ms;
// The format keeps a one-digit hour, drops trailing zeros of the fraction but keeps at least one
// digit, and always ends in a zero offset; 250 ms gives ".25".
const std::string kMorningText = "2025-03-07 9:05:03.25 +00:00:00";

// error and attributes are spliced in as raw JSON, so callers pass "null", a quoted string, an
// object or an array. The event name is fixed, so every expected message shows the same Event
// Name.
GenericOtelEventPayload payload(const std::string& source, const std::string& error, std::int64_t started,
                                std::int64_t ended, const std::string& attributes) {
    const std::string json = R"({"event_payload_publishing_source":")" + source +
                             R"(","span_id":"s","started_at_ms":)" + std::to_string(started) +
                             R"(,"ended_at_ms":)" + std::to_string(ended) +
                             R"(,"name":"Execute Swap on Chain","error":)" + error +
                             R"(,"is_trace_terminating":true,"attributes":)" + attributes + "}";
    auto r = GenericOtelEventPayload::deserialize(json);
    // On a parse failure the JSON is printed and a default payload is returned, so the test fails
    // on its later checks rather than aborting.
    EXPECT_TRUE(r.ok()) << json;
    return r.ok() ? std::move(r).value() : GenericOtelEventPayload{};
}

// Holds every intent key, including the optional ledger hash and external hash; chain 42161 shows
// as Arbitrum in the cases.
const std::string kIntentFull =
    R"({"request_account_address":"A","intent":"Swap","done_by":"s","employee_id":7,)"
    R"("veltra_tx_hash":"V1","external_chain_tx_hash":"0xabc","external_chain_id":42161})";
const std::string kIntentTrace =
    "https://traces.zorvane.io/trace/1e2176ea651aca2b1f58f0b7641ce076";  // md5("Aswap")
// Expected only when the network text is exactly "mainnet"; the next link is expected for any
// other text.
const std::string kMainnetLink =
    "https://explorer.veltra.network/tx/V1?cluster=custom&customUrl=https%3A%2F%2Frpc.mainnet.veltra.network";
const std::string kDevnetLink =
    "https://explorer.veltra.network/tx/V1?cluster=custom&customUrl=https%3A%2F%2Frpc.devnet.veltra.network";

// Holds every deposit key, with only the chain id varying. Chain 0 is used where no chain field is
// wanted, and 900 in the real-clock test, where the link comes from the Solana entry.
std::string deposit_attrs(unsigned chain) {
    return R"({"external_chain_tx_hash":"0xdep","external_chain_id":)" + std::to_string(chain) +
           R"(,"done_by":"d","employee_id":3,"veltra_user_pubkey":"U","veltra_mint":"M",)"
           R"("external_chain_deposit_address":"D","external_mint_address":"T","amount":"1000000"})";
}

// Every expected embed has this empty-named full-width field between the inline fields and the
// detail fields.
const DiscordEmbedFields kSpacer{"", "\n\n", false};

struct Case {
    const char* name;
    GenericOtelEventPayload payload;
    std::string network;
    DiscordMessage message;
    // Set for every deposit case below and clear for every intent case.
    bool always_notify;
};

void check(const Case& c) {
    SCOPED_TRACE(c.name);
    g_now = kMorning;
    // The message is built for the case's network, with the clock fixed by g_now.
    const auto built = c.payload.to_discord_message(c.network, &fake_clock);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->first.to_json(), c.message.to_json());
    EXPECT_EQ(built->second, c.always_notify);
}

// Intent embeds list Chain only for a known chain, then the lowercased intent, the event name,
// duration, the spacer, the account and the trace URL. Error appears when error is non-null, even
// when empty. The explorer link needs the ledger hash, and the external link needs both the
// external hash and a chain in the explorer map.
TEST(ToDiscordMessage, BuildsTheIntentMessage) {
    // 16711680 appears in every case with an error and 3066993 in every case without. A
    // seven-element array is read by position. When attributes fit both views, the intent message
    // wins whatever the publishing source.
    const Case cases[] = {
        {"every field, error, mainnet",
         payload("IntentEngine", R"("boom")", 1000, 1600, kIntentFull),
         "mainnet",
         {"IntentEngine",
          kMorningText,
          {{"Intent Engine Execution Details",
            {{"Chain", "Arbitrum", true},
             {"Intent", "swap", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "600", true},
             kSpacer,
             {"Request Account Address", "A", false},
             {"Trace URL", kIntentTrace + "?network=mainnet", false},
             {"Error", "boom", false},
             {"Veltra Explorer", kMainnetLink, false},
             {"Arbitrum tx-hash", "https://arbiscan.io/tx/0xabc", false}},
            16711680}}},
         false},
        {"required keys only, chain 65537, no error",
         payload(
             "IntentEngine", "null", 5, 5,
             R"({"request_account_address":"A","intent":"Withdrawal","done_by":"s","employee_id":7,"external_chain_id":65537})"),
         "devnet",
         {"IntentEngine",
          kMorningText,
          {{"Intent Engine Execution Details",
            {{"Intent", "withdrawal", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "0", true},
             kSpacer,
             {"Request Account Address", "A", false},
             {"Trace URL", "https://traces.zorvane.io/trace/a6c406f4989dc2d1706b8f9cf2475dec?network=devnet",
              false}},
            3066993}}},
         false},
        {"Solana without an external hash: chain shown, no link",
         payload("IntentEngine", "null", 1000, 400, R"(["A","Claim","s",7,null,null,900])"),
         "x",
         {"IntentEngine",
          kMorningText,
          {{"Intent Engine Execution Details",
            {{"Chain", "Solana", true},
             {"Intent", "claim", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "-600", true},
             kSpacer,
             {"Request Account Address", "A", false},
             {"Trace URL", "https://traces.zorvane.io/trace/7ab602aea0431ee432dcd6a16723417c?network=x",
              false}},
            3066993}}},
         false},
        {"Ethereum with an external hash: no link; empty error is red",
         payload("IntentEngine", R"("")", 0, 1, R"(["A","Sweep","s",7,null,"0xabc",1])"),
         "mainnet",
         {"IntentEngine",
          kMorningText,
          {{"Intent Engine Execution Details",
            {{"Chain", "Ethereum", true},
             {"Intent", "sweep", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "1", true},
             kSpacer,
             {"Request Account Address", "A", false},
             {"Trace URL", "https://traces.zorvane.io/trace/2956f07ce30b3ed58d62f209ef5e68fa?network=mainnet",
              false},
             {"Error", "", false}},
            16711680}}},
         false},
        {"attributes fitting both views give the intent message, whoever published",
         payload(
             "DepositIndexer", "null", 0, 0,
             R"({"request_account_address":"A","intent":"Swap","done_by":"s","employee_id":7,)"
             R"("external_chain_tx_hash":"0xdep","external_chain_id":101,"veltra_user_pubkey":"U",)"
             R"("veltra_mint":"M","external_chain_deposit_address":"D","external_mint_address":"T","amount":"1"})"),
         "mainnet",
         {"DepositIndexer",
          kMorningText,
          {{"Intent Engine Execution Details",
            {{"Chain", "Sui", true},
             {"Intent", "swap", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "0", true},
             kSpacer,
             {"Request Account Address", "A", false},
             {"Trace URL", kIntentTrace + "?network=mainnet", false},
             {"Sui tx-hash", "https://suivision.xyz/txblock/0xdep", false}},
            3066993}}},
         false},
    };
    for (const auto& c : cases) check(c);
}

// Deposit embeds have no intent or explorer-link field. They list the token address, amount and
// user key before the trace URL, and set the flag whichever indexer published them. Chain 65537
// gives neither a chain field nor a link, while Ethereum is named but has no link.
TEST(ToDiscordMessage, BuildsTheDepositMessage) {
    const Case cases[] = {
        {"Sui deposit with an error",
         payload("DepositIndexer", R"("late")", 10, 25, deposit_attrs(101)),
         "mainnet",
         {"DepositIndexer",
          kMorningText,
          {{"Deposit Details",
            {{"Chain", "Sui", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "15", true},
             kSpacer,
             {"Deposited Token Address", "T", false},
             {"Amount", "1000000", false},
             {"Veltra User Pubkey", "U", false},
             {"Trace URL", "https://traces.zorvane.io/trace/167c405479382855add9d2fbe7fc2d0e?network=mainnet",
              false},
             {"Error", "late", false},
             {"Sui tx-hash", "https://suivision.xyz/txblock/0xdep", false}},
            16711680}}},
         true},
        {"Arbitrum deposit published by the program indexer",
         payload("VeltraProgramIndexer", "null", 0, 0, deposit_attrs(42161)),
         "devnet",
         {"VeltraProgramIndexer",
          kMorningText,
          {{"Deposit Details",
            {{"Chain", "Arbitrum", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "0", true},
             kSpacer,
             {"Deposited Token Address", "T", false},
             {"Amount", "1000000", false},
             {"Veltra User Pubkey", "U", false},
             {"Trace URL", "https://traces.zorvane.io/trace/fcbc2c773f137bb1ff30ad7b9ed5795a?network=devnet",
              false},
             {"Arbitrum tx-hash", "https://arbiscan.io/tx/0xdep", false}},
            3066993}}},
         true},
        {"Ethereum deposit: chain shown, no link",
         payload("DepositIndexer", "null", 0, 0, deposit_attrs(1)),
         "mainnet",
         {"DepositIndexer",
          kMorningText,
          {{"Deposit Details",
            {{"Chain", "Ethereum", true},
             {"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "0", true},
             kSpacer,
             {"Deposited Token Address", "T", false},
             {"Amount", "1000000", false},
             {"Veltra User Pubkey", "U", false},
             {"Trace URL", "https://traces.zorvane.io/trace/f26f7917d071388be4e7aa64df99760b?network=mainnet",
              false}},
            3066993}}},
         true},
        {"chain 65537: neither chain nor link",
         payload("DepositIndexer", "null", 0, 0, deposit_attrs(65537)),
         "mainnet",
         {"DepositIndexer",
          kMorningText,
          {{"Deposit Details",
            {{"Event Name", "Execute Swap on Chain", true},
             {"Execution Time (ms)", "0", true},
             kSpacer,
             {"Deposited Token Address", "T", false},
             {"Amount", "1000000", false},
             {"Veltra User Pubkey", "U", false},
             {"Trace URL", "https://traces.zorvane.io/trace/b28c58369830467edd6c07a4bae41a6c?network=mainnet",
              false}},
            3066993}}},
         true},
    };
    for (const auto& c : cases) check(c);
}

// Only the exact text "mainnet" selects the mainnet explorer link. Case changes, a trailing space
// and an empty string all fall to the other link, while the trace URL repeats the text verbatim.
TEST(ToDiscordMessage, ChoosesTheRpcUrlByExactNetworkText) {
    struct NetworkCase {
        std::string network;
        std::string link;
    };
    const NetworkCase cases[] = {
        {"mainnet", kMainnetLink}, {"Mainnet", kDevnetLink}, {"mainnet ", kDevnetLink},
        {"", kDevnetLink},         {"devnet", kDevnetLink},
    };
    const auto p = payload("IntentEngine", "null", 0, 0, kIntentFull);
    for (const auto& c : cases) {
        SCOPED_TRACE("network \"" + c.network + "\"");
        const auto built = p.to_discord_message(c.network, &fake_clock);
        ASSERT_TRUE(built.has_value());
        const auto& fields = built->first.embeds.at(0).fields;
        // kIntentFull with no error gives nine fields: four inline, the spacer, account, trace URL
        // (index 6), explorer link (index 7) and the external link.
        ASSERT_EQ(fields.size(), 9U);
        EXPECT_EQ(fields[6].value, kIntentTrace + "?network=" + c.network);
        EXPECT_EQ(fields[7].name, "Veltra Explorer");
        EXPECT_EQ(fields[7].value, c.link);
    }
}

// Duration is ended minus started with two's-complement wrap: INT64_MAX minus INT64_MIN gives -1,
// INT64_MIN minus 1 gives INT64_MAX, and INT64_MAX minus -1 gives INT64_MIN.
TEST(ToDiscordMessage, DurationWrapsInSixtyFourBits) {
    struct DurationCase {
        std::int64_t started;
        std::int64_t ended;
        std::string text;
    };
    const DurationCase cases[] = {
        {1000, 400, "-600"},
        {7, 7, "0"},
        {INT64_MIN, INT64_MAX, "-1"},
        {1, INT64_MIN, "9223372036854775807"},
        {-1, INT64_MAX, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.started) + " -> " + std::to_string(c.ended));
        // Chain 0 yields no chain field, so Execution Time is the second field.
        const auto built = payload("DepositIndexer", "null", c.started, c.ended, deposit_attrs(0))
                               .to_discord_message("mainnet", &fake_clock);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->first.embeds.at(0).fields.at(1).name, "Execution Time (ms)");
        EXPECT_EQ(built->first.embeds.at(0).fields.at(1).value, c.text);
    }
}

// The fraction carries up to nine digits with trailing zeros removed, and a whole second shows
// ".0". Instants before the epoch round down to the previous day, so 500 ms before it reads
// 23:59:59.5.
TEST(ToDiscordMessage, FormatsTheClockReading) {
    struct ClockCase {
        const char* name;
        system_clock::time_point now;
        std::string content;
    };
    const sys_days leap_day{year{2024} / 2 / 29};
    const ClockCase cases[] = {
        {"quarter second, hour below ten", kMorning, kMorningText},
        {"whole second", leap_day + 13h + 45min, "2024-02-29 13:45:00.0 +00:00:00"},
        {"1000 ns", leap_day + 23h + 59min + 59s + 1000ns, "2024-02-29 23:59:59.000001 +00:00:00"},
        {"every digit", leap_day + 123456789ns, "2024-02-29 0:00:00.123456789 +00:00:00"},
        {"half a second", leap_day + 10h + 500ms, "2024-02-29 10:00:00.5 +00:00:00"},
        {"epoch", system_clock::time_point{}, "1970-01-01 0:00:00.0 +00:00:00"},
        {"half a second before the epoch", system_clock::time_point{} - 500ms,
         "1969-12-31 23:59:59.5 +00:00:00"},
        {"1900", sys_days{year{1900} / 1 / 1} + 1h + 2min + 3s + 4ns,
         "1900-01-01 1:02:03.000000004 +00:00:00"},
    };
    const auto p = payload("IntentEngine", "null", 0, 0, kIntentFull);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_now = c.now;
        const auto built = p.to_discord_message("mainnet", &fake_clock);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->first.content, c.content);
    }
}

// Absent attributes give nothing without reading the clock. Each other case here reads it exactly
// once and still gives nothing, because the attributes fit neither the intent nor the deposit
// view.
TEST(ToDiscordMessage, GivesNothingWithoutAFittingView) {
    struct NothingCase {
        const char* name;
        std::string attributes;
        int clock_reads;
    };
    const NothingCase cases[] = {
        {"attributes absent: the clock is not read", "null", 0},
        {"empty object", "{}", 1},
        {"a string", R"("x")", 1},
        {"a number", "5", 1},
        {"intent array of 6", R"(["A","Swap","s",7,null,null])", 1},
        {"deposit lacking amount",
         R"({"external_chain_tx_hash":"h","external_chain_id":1,"done_by":"d","employee_id":3,"veltra_user_pubkey":"U",)"
         R"("veltra_mint":"M","external_chain_deposit_address":"D","external_mint_address":"T"})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null error and an intent source do not make up for unusable attributes.
        const auto p = payload("IntentEngine", R"("e")", 0, 0, c.attributes);
        g_clock_reads = 0;
        EXPECT_FALSE(p.to_discord_message("mainnet", &fake_clock).has_value());
        EXPECT_EQ(g_clock_reads, c.clock_reads);
    }
}

TEST(ToDiscordMessage, RealClockGivesTheSameFieldsAndAContentOfTheRightShape) {
    const auto p = payload("DepositIndexer", "null", 0, 0, deposit_attrs(900));
    // The overload without a clock argument reads the system clock.
    const auto built = p.to_discord_message("mainnet");
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(built->second);
    // Chain 900 maps to the Solana entry, so the last field is its transaction link built from the
    // external hash.
    EXPECT_EQ(built->first.embeds.at(0).fields.back().value, "https://solscan.io/tx/0xdep");
    // Mirrors the fake-clock rules: the hour has no leading zero, and the fraction is "0" or up to
    // nine digits ending in a non-zero digit.
    const std::regex shape(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} ([0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.(0|[0-9]{0,8}[1-9])"
        " \\+00:00:00$");
    EXPECT_TRUE(std::regex_match(built->first.content, shape)) << built->first.content;
}

TEST(ExplorerMap, HoldsExactlyTheFourChains) {
    const auto& map = common::helpers::explorer_helpers::EXPLORER_MAP();
    // Two calls return the same object, so the map is built once and shared.
    EXPECT_EQ(&map, &common::helpers::explorer_helpers::EXPLORER_MAP());
    // Ethereum is absent, which is why Ethereum cases show the chain but no link.
    const std::map<ChainId, std::string> expected = {
        {ChainId::Solana, "https://solscan.io/tx"},
        {ChainId::Base, "https://basescan.org/tx"},
        {ChainId::Arbitrum, "https://arbiscan.io/tx"},
        {ChainId::Sui, "https://suivision.xyz/txblock"},
    };
    EXPECT_EQ(map, expected);
}

// trace_url concatenates the viewer base, the trace id, "?network=" and the network with no
// escaping. Empty parts are kept as empty, so "a b" and "x&y" pass through unchanged.
TEST(TraceUrl, JoinsTheViewerBaseTheTraceAndTheNetworkAsGiven) {
    struct UrlCase {
        std::string name;
        std::string trace_id;
        std::string network;
        std::string url;
    };
    const std::vector<UrlCase> cases = {
        {"a trace on mainnet", "0123456789abcdef0123456789abcdef", "mainnet",
         "https://traces.zorvane.io/trace/0123456789abcdef0123456789abcdef?network=mainnet"},
        {"an empty trace id", "", "devnet", "https://traces.zorvane.io/trace/?network=devnet"},
        {"an empty network", "abc", "", "https://traces.zorvane.io/trace/abc?network="},
        {"nothing is escaped", "a b", "x&y", "https://traces.zorvane.io/trace/a b?network=x&y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::helpers::explorer_helpers::trace_url(c.trace_id, c.network), c.url);
    }
}

}  // namespace
