/*
 * Tests the two attribute views of checkpoint events, MinimalIntentEngineEventAttributes and
 * DepositIndexerEventAttributes. Attribute JSON is wrapped in a whole event payload and read with
 * GenericOtelEventPayload::deserialize, and the stored attributes value is then handed to a view's
 * deserialize. check runs a table of cases, compares describe() of the result (or the error
 * message) with the expected string, and dumps the value before and after to show that the view
 * leaves its input unchanged. Further tests cover reading EventIntent alone, mapping numbers to
 * ChainId, and the trace_id digests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "records_support.hpp"
#include "zorvane_ledger_common/chain_id.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::DepositIndexerEventAttributes;
using common::shared_structs::checkpoint_event_struct::deserialize_event_intent;
using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::checkpoint_event_struct::md5_hex;
using common::shared_structs::checkpoint_event_struct::MinimalIntentEngineEventAttributes;
using common::shared_structs::checkpoint_event_struct::to_string;
using zorvane_ledger_common::chain_id::ChainId;
namespace chain_id = zorvane_ledger_common::chain_id;

// The attributes value as the event reader stores it.
boost::json::value attrs(const std::string& json) {
    // The fixed members satisfy the event reader so that only the attributes vary. json is spliced
    // in as raw text, so any JSON value works, such as an object, an array, "5" or "true".
    const auto r = GenericOtelEventPayload::deserialize(
        R"({"event_payload_publishing_source":"IntentEngine","span_id":"s","started_at_ms":0,"ended_at_ms":0,)"
        R"("name":"n","is_trace_terminating":true,"attributes":)" +
        json + "}");
    // EXPECT rather than ASSERT lets the function still return. A failed read, or a payload
    // without attributes, yields a null value.
    EXPECT_TRUE(r.ok()) << json;
    return r.ok() && r.value().attributes ? *r.value().attributes : boost::json::value();
}

std::string opt(const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : std::string("none");
}

// Fields in declaration order joined by |; to_string writes the intent in lower case, so Swap
// shows as swap.
std::string describe(const MinimalIntentEngineEventAttributes& a) {
    return a.request_account_address + "|" + to_string(a.intent) + "|" + a.done_by + "|" +
           std::to_string(a.employee_id) + "|" + opt(a.veltra_tx_hash) + "|" + opt(a.external_chain_tx_hash) +
           "|" + std::to_string(a.external_chain_id);
}

// amount is printed exactly as stored, since the view keeps it as text.
std::string describe(const DepositIndexerEventAttributes& a) {
    return a.external_chain_tx_hash + "|" + std::to_string(a.external_chain_id) + "|" + a.done_by + "|" +
           std::to_string(a.employee_id) + "|" + a.veltra_user_pubkey + "|" + a.veltra_mint + "|" +
           a.external_chain_deposit_address + "|" + a.external_mint_address + "|" + a.amount;
}

struct Case {
    const char* name;
    std::string json;
    std::string outcome;  // describe() of the view, or "error: <message>"
};

// One loop serves both views; N comes from the array reference, so any table size works.
template <class View, std::size_t N>
void check(const Case (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::json::value value = attrs(c.json);
        // dump shows each number's kind and the member order, so any change the view makes, even
        // turning a uint64 into an int64, shows up as a difference.
        const std::string before = records_test::dump(value);
        const auto r = View::deserialize(value);
        EXPECT_EQ(r.ok() ? describe(r.value()) : "error: " + r.error().message(), c.outcome);
        EXPECT_EQ(records_test::dump(value), before) << "the reader changed its input";
    }
}

// The five required keys of the intent view, without braces, so that cases can wrap them or append
// more keys.
const std::string kIntent =
    R"("request_account_address":"A","intent":"Swap","done_by":"s","employee_id":7,"external_chain_id":42161)";

TEST(MinimalIntentEngineEventAttributes, ReadsObjectAndArrayForms) {
    // A number must be an integer from 0 to 4294967295. Any value parsed as floating point is
    // rejected even when it is whole: 7.0, -0 and 1e3 all fail as floating point. intent may be a
    // string or a one-member object whose value is null.
    const Case cases[] = {
        {"five required keys", "{" + kIntent + "}", "A|swap|s|7|none|none|42161"},
        {"array form", R"(["A","Swap","s",7,null,null,42161])", "A|swap|s|7|none|none|42161"},
        {"hashes present", "{" + kIntent + R"(,"veltra_tx_hash":"v","external_chain_tx_hash":"x"})",
         "A|swap|s|7|\"v\"|\"x\"|42161"},
        {"explicit null hashes", "{" + kIntent + R"(,"veltra_tx_hash":null,"external_chain_tx_hash":null})",
         "A|swap|s|7|none|none|42161"},
        {"empty texts",
         R"({"request_account_address":"","intent":"Claim","done_by":"","employee_id":0,"external_chain_id":0})",
         "|claim||0|none|none|0"},
        {"extra keys ignored", "{\"x\":{\"y\":[1]}," + kIntent + ",\"amount\":null}",
         "A|swap|s|7|none|none|42161"},
        {"repeated key in the text: last value counts",
         "{" + kIntent + R"(,"intent":"Sweep","employee_id":8})", "A|sweep|s|8|none|none|42161"},
        {"intent as a one-member object", R"(["A",{"Withdrawal":null},"s",7,null,null,1])",
         "A|withdrawal|s|7|none|none|1"},
        {"largest u32", R"(["A","Swap","s",4294967295,null,null,4294967295])",
         "A|swap|s|4294967295|none|none|4294967295"},
        {"array of 6", R"(["A","Swap","s",7,null,null])",
         "error: invalid length 6, expected struct MinimalIntentEngineEventAttributes with 7 elements"},
        {"array of 8", R"(["A","Swap","s",7,null,null,1,1])",
         "error: invalid length 8, expected fewer elements in array"},
        {"a string", R"("A")",
         "error: invalid type: string \"A\", expected struct MinimalIntentEngineEventAttributes"},
        {"a number", "5",
         "error: invalid type: integer `5`, expected struct MinimalIntentEngineEventAttributes"},
        {"missing intent",
         R"({"request_account_address":"A","done_by":"s","employee_id":7,"external_chain_id":1})",
         "error: missing field `intent`"},
        {"missing external_chain_id",
         R"({"request_account_address":"A","intent":"Swap","done_by":"s","employee_id":7})",
         "error: missing field `external_chain_id`"},
        {"employee_id 2^32", R"(["A","Swap","s",4294967296,null,null,1])",
         "error: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
        {"employee_id -1", R"(["A","Swap","s",-1,null,null,1])",
         "error: invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
        {"employee_id 7.0", R"(["A","Swap","s",7.0,null,null,1])",
         "error: invalid type: floating point `7`, expected an unsigned integer"},
        {"employee_id -0", R"(["A","Swap","s",-0,null,null,1])",
         "error: invalid type: floating point `-0`, expected an unsigned integer"},
        {"employee_id as a string", R"(["A","Swap","s","7",null,null,1])",
         "error: invalid type: string \"7\", expected an unsigned integer"},
        {"external_chain_id 1e3", R"(["A","Swap","s",7,null,null,1e3])",
         "error: invalid type: floating point `1000`, expected an unsigned integer"},
        {"external_chain_id null", R"(["A","Swap","s",7,null,null,null])",
         "error: invalid type: null, expected an unsigned integer"},
        {"external_chain_id 2^32", R"(["A","Swap","s",7,null,null,4294967296])",
         "error: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
        {"veltra_tx_hash 5", "{" + kIntent + R"(,"veltra_tx_hash":5})",
         "error: invalid type: integer `5`, expected a string or null"},
        {"request_account_address null", R"([null,"Swap","s",7,null,null,1])",
         "error: invalid type: null, expected a string"},
        {"intent {\"Swap\": {}}", R"(["A",{"Swap":{}},"s",7,null,null,1])",
         "error: invalid type: map, expected unit variant"},
        {"intent {}", R"(["A",{},"s",7,null,null,1])",
         "error: invalid value: map, expected map with a single key"},
        {"intent with two keys", R"(["A",{"Swap":null,"Claim":null},"s",7,null,null,1])",
         "error: invalid value: map, expected map with a single key"},
        {"intent in lower case", R"(["A","swap","s",7,null,null,1])",
         "error: unknown variant `swap`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`"},
        {"intent as a number", R"(["A",0,"s",7,null,null,1])",
         "error: invalid type: integer `0`, expected string or map"},
    };
    // Each case is also checked for leaving its input value untouched.
    check<MinimalIntentEngineEventAttributes>(cases);
}

// All nine keys of the deposit view, without braces, in the order of the array form.
const std::string kDeposit =
    R"("external_chain_tx_hash":"0xdep","external_chain_id":8453,"done_by":"d","employee_id":3,)"
    R"("veltra_user_pubkey":"U","veltra_mint":"M","external_chain_deposit_address":"D",)"
    R"("external_mint_address":"T","amount":"1000000")";

TEST(DepositIndexerEventAttributes, ReadsObjectAndArrayForms) {
    // amount is never checked as a number: "not a number" and "-1.5e3" come back unchanged, while
    // a JSON number there is rejected because a string is required.
    const Case cases[] = {
        {"nine keys", "{" + kDeposit + "}", "0xdep|8453|d|3|U|M|D|T|1000000"},
        {"array form", R"(["0xdep",8453,"d",3,"U","M","D","T","1000000"])", "0xdep|8453|d|3|U|M|D|T|1000000"},
        {"extra keys ignored", "{" + kDeposit + R"(,"intent":"Swap","z":[]})",
         "0xdep|8453|d|3|U|M|D|T|1000000"},
        {"amount is never parsed", R"(["h",0,"",0,"","","","","not a number"])", "h|0||0|||||not a number"},
        {"amount kept as text", R"(["h",0,"",0,"","","","","-1.5e3"])", "h|0||0|||||-1.5e3"},
        {"missing amount",
         R"({"external_chain_tx_hash":"0xdep","external_chain_id":8453,"done_by":"d","employee_id":3,)"
         R"("veltra_user_pubkey":"U","veltra_mint":"M","external_chain_deposit_address":"D","external_mint_address":"T"})",
         "error: missing field `amount`"},
        {"amount as a number", R"(["h",0,"",0,"","","","",5])",
         "error: invalid type: integer `5`, expected a string"},
        {"array of 8", R"(["h",0,"",0,"","","",""])",
         "error: invalid length 8, expected struct DepositIndexerEventAttributes with 9 elements"},
        {"array of 10", R"(["h",0,"",0,"","","","","",""])",
         "error: invalid length 10, expected fewer elements in array"},
        {"true", "true",
         "error: invalid type: boolean `true`, expected struct DepositIndexerEventAttributes"},
        {"external_chain_id -1", R"(["h",-1,"",0,"","","","",""])",
         "error: invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
    };
    check<DepositIndexerEventAttributes>(cases);
}

TEST(AttributeViews, ValueWithEveryKeyOfBothViewsReadsAsEither) {
    const boost::json::value value = attrs("{" + kIntent + "," + kDeposit + "}");
    // external_chain_tx_hash is also in both key sets, which is why the intent view shows "0xdep"
    // as its external hash.
    const auto intent = MinimalIntentEngineEventAttributes::deserialize(value);
    const auto deposit = DepositIndexerEventAttributes::deserialize(value);
    ASSERT_TRUE(intent.ok());
    ASSERT_TRUE(deposit.ok());
    // The deposit keys come last, so their done_by, employee_id and chain win.
    EXPECT_EQ(describe(intent.value()), "A|swap|d|3|none|\"0xdep\"|8453");
    EXPECT_EQ(describe(deposit.value()), "0xdep|8453|d|3|U|M|D|T|1000000");
}

TEST(AttributeViews, AcceptNonNegativeIntegersHeldAsInt64) {
    // Values built in code (not read from text) may hold 7 as an int64.
    boost::json::value value = {{"request_account_address", "A"},
                                {"intent", "Swap"},
                                {"done_by", "s"},
                                {"employee_id", std::int64_t{7}},
                                {"external_chain_id", std::int64_t{1}}};
    // Non-negative numbers read from text come out as uint64, so this case covers the int64 branch
    // on its own.
    const auto r = MinimalIntentEngineEventAttributes::deserialize(value);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(describe(r.value()), "A|swap|s|7|none|none|1");
}

TEST(EventIntent, ReadsStringOrSingleNullMemberAndWritesLowerCase) {
    struct IntentCase {
        const char* json;
        std::string outcome;
    };
    // A one-member object needs null as its member value ({"Swap":0} fails). Arrays are named
    // "sequence" in the message.
    const IntentCase cases[] = {
        {R"("Swap")", "swap"},
        {R"("Withdrawal")", "withdrawal"},
        {R"("Claim")", "claim"},
        {R"("Sweep")", "sweep"},
        {R"({"Sweep":null})", "sweep"},
        {R"("SWAP")",
         "error: unknown variant `SWAP`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`"},
        {R"({"Nope":null})",
         "error: unknown variant `Nope`, expected one of `Swap`, `Withdrawal`, `Claim`, `Sweep`"},
        {R"({"Swap":0})", "error: invalid type: integer `0`, expected unit variant"},
        {"null", "error: invalid type: null, expected string or map"},
        {"[]", "error: invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // attrs is used only to turn the text into a value the same way the event reader does.
        const auto r = deserialize_event_intent(attrs(c.json));
        EXPECT_EQ(r.ok() ? to_string(r.value()) : "error: " + r.error().message(), c.outcome);
    }
}

// from_number needs an exact match. 65537 and 65536 + 900 share their low 16 bits with known ids
// yet give NotSupported, which shows that the whole 32-bit value is compared.
TEST(ChainId, FromNumberComparesAllThirtyTwoBits) {
    struct ChainCase {
        std::uint32_t number;
        ChainId chain;
        std::string name;
    };
    const ChainCase cases[] = {
        {0, ChainId::NotSupported, "NotSupported"},
        {1, ChainId::Ethereum, "Ethereum"},
        {2, ChainId::NotSupported, "NotSupported"},
        {10, ChainId::Optimism, "Optimism"},
        {56, ChainId::Bsc, "Bsc"},
        {101, ChainId::Sui, "Sui"},
        {137, ChainId::Polygon, "Polygon"},
        {900, ChainId::Solana, "Solana"},
        {8453, ChainId::Base, "Base"},
        {42161, ChainId::Arbitrum, "Arbitrum"},
        {43114, ChainId::Avalanche, "Avalanche"},
        {65537, ChainId::NotSupported, "NotSupported"},
        {65536 + 900, ChainId::NotSupported, "NotSupported"},
        {4294967295, ChainId::NotSupported, "NotSupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(chain_id::from_number(c.number), c.chain);
        // fmt of the mapped value gives its enumerator name, including "NotSupported" for every
        // unknown number.
        EXPECT_EQ(chain_id::fmt(chain_id::from_number(c.number)), c.name);
    }
}

// By the case names, trace_id is the lower-case hex MD5 of the address followed by the lower-case
// intent, or of the tx hash followed by the chain id in decimal. The empty-input digest checks
// md5_hex itself first.
TEST(TraceId, IsTheMd5OfTheConcatenationInLowerCaseHex) {
    // Expected digests computed with: printf '%s' <bytes> | md5sum
    struct TraceCase {
        const char* name;
        std::string id;
        std::string expected;
    };
    MinimalIntentEngineEventAttributes claim;
    claim.request_account_address = "abc";
    claim.intent = EventIntent::Claim;
    MinimalIntentEngineEventAttributes empty_swap;
    // With no address set, the digest covers the intent text alone.
    empty_swap.intent = EventIntent::Swap;
    MinimalIntentEngineEventAttributes withdrawal;
    withdrawal.request_account_address = "A";
    withdrawal.intent = EventIntent::Withdrawal;
    DepositIndexerEventAttributes base;
    base.external_chain_tx_hash = "abc";
    base.external_chain_id = 8453;
    DepositIndexerEventAttributes zero;
    zero.external_chain_tx_hash = "0xdep";
    // A zero chain id still adds the character 0 rather than nothing.
    zero.external_chain_id = 0;
    const TraceCase cases[] = {
        {"md5 of nothing", md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e"},
        {"intent: abc + claim", claim.trace_id(), "b9073cadf0d852f5a22c468d122152eb"},
        {"intent: empty address gives the digest of the intent alone", empty_swap.trace_id(),
         "f0a1dfdc675b0a14a64099f7ac1cee83"},
        {"intent: A + withdrawal", withdrawal.trace_id(), "a6c406f4989dc2d1706b8f9cf2475dec"},
        {"deposit: abc + 8453", base.trace_id(), "76290205ab558f8cd8834728274702e5"},
        {"deposit: chain 0 written as 0", zero.trace_id(), "49d94093672635e0097dd28b7b149b51"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.id, c.expected);
    }
}

}  // namespace
