/*
 * Checks how DataEnvelope and DataInstructions read a boost::json value, and how they reject bad
 * input. Each JSON text is first parsed as the attributes of a minimal GenericOtelEventPayload, so
 * the inputs pass through the same text reader as real records. Each result is turned into one
 * comparable string: describe() for a success, "error: " plus the message for a failure. The
 * envelope test also dumps the input value before and after deserialize, to check that reading
 * does not change it.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/shared_structs/data_enevelope.hpp"
#include "records_support.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::data_enevelope::DataBridgeInstructions;
using common::shared_structs::data_enevelope::DataEnvelope;
using common::shared_structs::data_enevelope::DataInstructions;
using common::shared_structs::data_enevelope::DataMinterInstructions;

// Builds a record whose only varying member is attributes, parses it, and returns the parsed
// attributes. If the text fails to parse, or the attributes are JSON null or absent, the result is
// a default (null) boost::json::value. So {"case": "null"} reaches DataInstructions as a null and
// gives the "expected string or map" error.
boost::json::value attrs(const std::string& json) {
    // Every other required member is fixed: zero times, span "s", name "n", not terminating. Only
    // the text of `json` decides the outcome.
    const auto r = GenericOtelEventPayload::deserialize(
        R"({"event_payload_publishing_source":"VeltraProgramIndexer","span_id":"s","started_at_ms":0,)"
        R"("ended_at_ms":0,"name":"n","is_trace_terminating":false,"attributes":)" +
        json + "}");
    // EXPECT rather than ASSERT because the function must return a value. The failing JSON is
    // streamed so the report shows which case broke.
    EXPECT_TRUE(r.ok()) << json;
    // attributes is optional, so it is dereferenced only after checking both that parsing
    // succeeded and that the field is present.
    return r.ok() && r.value().attributes ? *r.value().attributes : boost::json::value();
}

// describe() indexes this array by casting the bridge kind to size_t, so the order must match the
// kind's numeric values. The same order appears in bridge_names in the unknown-variant message
// expected below.
constexpr std::array<const char*, 10> kBridge = {
    "RequestSwap",          "CompleteSwap",      "ClaimFailedRequest", "Deposit",
    "UpdateDepositRequest", "RequestWithdrawal", "CompleteWithdrawal", "UpdateChainConfig",
    "UpdateChainStatus",    "ResetChainConfig"};
// Indexed the same way by the minter instruction value, so its order must follow that enum. It
// also matches minter_names below.
constexpr std::array<const char*, 7> kMinter = {"AddChainMetadata",
                                                "InitMint",
                                                "Mint",
                                                "UpdateWhitelistedDepositMint",
                                                "WhitelistDepositMint",
                                                "CreateUnifiedMintMap",
                                                "AccountBurnedAmount"};

// A bridge instruction prints as Bridge.<kind>(<number>): {"Bridge":{"Deposit":42}} gives
// "Bridge.Deposit(42)". Kinds read from a bare string or a null value show number 0. Any other
// alternative is taken as the minter one and prints as Minter.<name>.
std::string describe(const DataInstructions& i) {
    if (const auto* b = std::get_if<DataBridgeInstructions>(&i.value)) {
        return std::string("Bridge.") + kBridge[static_cast<std::size_t>(b->kind)] + "(" +
               std::to_string(b->number) + ")";
    }
    return std::string("Minter.") +
           kMinter[static_cast<std::size_t>(std::get<DataMinterInstructions>(i.value))];
}

// Joins the five fields with '|' in declaration order. The accounts and the ix_data bytes are each
// followed by ';' inside brackets. Empty values leave adjacent separators, so the all-empty case
// gives "[]||Minter.Mint||[]".
std::string describe(const DataEnvelope& e) {
    std::string out = "[";
    for (const auto& a : e.accounts) out += a + ";";
    out += "]|" + e.veltra_tx_id + "|" + describe(e.instructions) + "|" + e.program_id + "|[";
    // std::to_string prints each byte as a decimal number, so [0,255,7] becomes "0;255;7;".
    for (const auto b : e.ix_data) out += std::to_string(b) + ";";
    return out + "]";
}

// One JSON member per field. The object-form cases are assembled from these, in any order.
const std::string kAccounts = R"("accounts":["a1","a2"])";
const std::string kTx = R"("veltra_tx_id":"tx1")";
const std::string kIx = R"("instructions":{"Bridge":{"Deposit":42}})";
const std::string kProgram = R"("program_id":"prog")";
const std::string kData = R"("ix_data":[0,255,7])";
// The describe() output expected from any well-formed envelope built from the five fragments
// above.
const std::string kWell = "[a1;a2;]|tx1|Bridge.Deposit(42)|prog|[0;255;7;]";

// Keeps the other four valid members and substitutes the ix_data value, so each case isolates one
// byte-list rule.
std::string envelope_with_data(const std::string& data) {
    return "{" + kAccounts + "," + kTx + "," + kIx + "," + kProgram + ",\"ix_data\":" + data + "}";
}
// Same as envelope_with_data, but with the accounts value replaced.
std::string envelope_with_accounts(const std::string& accounts) {
    return "{\"accounts\":" + accounts + "," + kTx + "," + kIx + "," + kProgram + "," + kData + "}";
}

// Covers the keyed object form and the positional five-element array form. Also covers wrong
// lengths, wrong top-level types, missing and null fields, and element type and range rules for
// accounts and ix_data.
TEST(DataEnvelope, ReadsAndRejectsByTheEnvelopeRules) {
    struct Case {
        const char* name;
        std::string json;
        std::string outcome;
    };
    // Extra unknown keys and any key order are accepted. When several fields are missing, only the
    // first in declaration order is reported. Empty strings and lists are valid values, whereas a
    // null string is not. ix_data must be a list of integers from 0 to 255; a string such as
    // "00ff" is not decoded as bytes.
    const Case cases[] = {
        {"object form", "{" + kAccounts + "," + kTx + "," + kIx + "," + kProgram + "," + kData + "}", kWell},
        {"keys in any order with extra keys",
         "{\"z\":null," + kData + "," + kProgram + ",\"n\":{\"a\":[1]}," + kIx + "," + kTx + "," + kAccounts +
             "}",
         kWell},
        {"array form", R"([["a1","a2"],"tx1",{"Bridge":{"Deposit":42}},"prog",[0,255,7]])", kWell},
        {"array of four", R"([["a1","a2"],"tx1",{"Bridge":{"Deposit":42}},"prog"])",
         "error: invalid length 4, expected struct DataEnvelope with 5 elements"},
        {"array of six", R"([["a1","a2"],"tx1",{"Bridge":{"Deposit":42}},"prog",[],[]])",
         "error: invalid length 6, expected fewer elements in array"},
        {"a string", R"("tx1")", "error: invalid type: string \"tx1\", expected struct DataEnvelope"},
        {"missing accounts", "{" + kTx + "," + kIx + "," + kProgram + "," + kData + "}",
         "error: missing field `accounts`"},
        {"missing ix_data", "{" + kAccounts + "," + kTx + "," + kIx + "," + kProgram + "}",
         "error: missing field `ix_data`"},
        {"several missing: the first in declaration order is named", "{" + kIx + "," + kData + "}",
         "error: missing field `accounts`"},
        {"veltra_tx_id null",
         "{" + kAccounts + R"(,"veltra_tx_id":null,)" + kIx + "," + kProgram + "," + kData + "}",
         "error: invalid type: null, expected a string"},
        {"program_id null", "{" + kAccounts + "," + kTx + "," + kIx + R"(,"program_id":null,)" + kData + "}",
         "error: invalid type: null, expected a string"},
        {"empty ids accepted", R"([[],"",{"Minter":"Mint"},"",[]])", "[]||Minter.Mint||[]"},
        {"accounts with a number", envelope_with_accounts(R"(["a",1])"),
         "error: invalid type: integer `1`, expected a string"},
        {"accounts null", envelope_with_accounts("null"), "error: invalid type: null, expected a sequence"},
        {"ix_data [256]", envelope_with_data("[256]"),
         "error: invalid value: integer `256`, expected an integer from 0 to 255"},
        {"ix_data [-1]", envelope_with_data("[-1]"),
         "error: invalid value: integer `-1`, expected an integer from 0 to 255"},
        {"ix_data [1.0]", envelope_with_data("[1.0]"),
         "error: invalid type: floating point `1`, expected an unsigned integer"},
        {"ix_data [\"1\"]", envelope_with_data(R"(["1"])"),
         "error: invalid type: string \"1\", expected an unsigned integer"},
        {"ix_data as a string", envelope_with_data(R"("00ff")"),
         "error: invalid type: string \"00ff\", expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = attrs(c.json);
        // Snapshot taken before deserialize, for the unchanged-input check further down.
        const std::string before = records_test::dump(value);
        const auto r = DataEnvelope::deserialize(value);
        // Both outcomes are folded into one string, so each expected value can be either a
        // describe() result or an error text.
        EXPECT_EQ(r.ok() ? describe(r.value()) : "error: " + r.error().message(), c.outcome);
        // Fails if DataEnvelope::deserialize modifies the value it was given.
        EXPECT_EQ(records_test::dump(value), before);
    }
}

// Covers every bridge kind and every minter instruction in each accepted spelling. Then it covers
// the malformed shapes and the message each one produces.
TEST(DataInstructions, ReadsEveryAcceptedFormAndRejectsTheRest) {
    // Bridge kinds quoted in backticks, in kBridge order. An unknown kind under Bridge is reported
    // with this full list.
    const std::string bridge_names =
        "`RequestSwap`, `CompleteSwap`, `ClaimFailedRequest`, `Deposit`, `UpdateDepositRequest`, "
        "`RequestWithdrawal`, `CompleteWithdrawal`, `UpdateChainConfig`, `UpdateChainStatus`, "
        "`ResetChainConfig`";
    // Minter names in kMinter order, as listed in the unknown-variant message under Minter.
    const std::string minter_names =
        "`AddChainMetadata`, `InitMint`, `Mint`, `UpdateWhitelistedDepositMint`, `WhitelistDepositMint`, "
        "`CreateUnifiedMintMap`, `AccountBurnedAmount`";
    struct Case {
        std::string json;
        std::string outcome;
        // Defaults to false; only the Deposit rows set it. is_bridge_deposit() must hold exactly
        // for those rows.
        bool bridge_deposit = false;
    };
    // Deposit carries an unsigned 64-bit number, from 0 up to 18446744073709551615. Kinds without
    // a number accept a bare string or {"Kind":null}, and reject a number. The duplicate-"Bridge"
    // row succeeds because the attributes parser keeps the last value of a repeated key.
    // DataInstructions therefore sees only "ClaimFailedRequest". Variant names are case-sensitive,
    // and a map with zero or two keys is rejected at either level.
    const Case cases[] = {
        {R"({"Bridge":{"Deposit":42}})", "Bridge.Deposit(42)", true},
        {R"({"Bridge":{"Deposit":0}})", "Bridge.Deposit(0)", true},
        {R"({"Bridge":{"Deposit":18446744073709551615}})", "Bridge.Deposit(18446744073709551615)", true},
        {R"({"Bridge":{"RequestSwap":0}})", "Bridge.RequestSwap(0)"},
        {R"({"Bridge":{"CompleteSwap":1}})", "Bridge.CompleteSwap(1)"},
        {R"({"Bridge":{"UpdateDepositRequest":2}})", "Bridge.UpdateDepositRequest(2)"},
        {R"({"Bridge":{"RequestWithdrawal":3}})", "Bridge.RequestWithdrawal(3)"},
        {R"({"Bridge":{"CompleteWithdrawal":4}})", "Bridge.CompleteWithdrawal(4)"},
        {R"({"Bridge":"ClaimFailedRequest"})", "Bridge.ClaimFailedRequest(0)"},
        {R"({"Bridge":{"ClaimFailedRequest":null}})", "Bridge.ClaimFailedRequest(0)"},
        {R"({"Bridge":"UpdateChainConfig"})", "Bridge.UpdateChainConfig(0)"},
        {R"({"Bridge":"UpdateChainStatus"})", "Bridge.UpdateChainStatus(0)"},
        {R"({"Bridge":{"ResetChainConfig":null}})", "Bridge.ResetChainConfig(0)"},
        {R"({"Minter":"Mint"})", "Minter.Mint"},
        {R"({"Minter":{"InitMint":null}})", "Minter.InitMint"},
        {R"({"Minter":"AddChainMetadata"})", "Minter.AddChainMetadata"},
        {R"({"Minter":"UpdateWhitelistedDepositMint"})", "Minter.UpdateWhitelistedDepositMint"},
        {R"({"Minter":"WhitelistDepositMint"})", "Minter.WhitelistDepositMint"},
        {R"({"Minter":"CreateUnifiedMintMap"})", "Minter.CreateUnifiedMintMap"},
        {R"({"Minter":{"AccountBurnedAmount":null}})", "Minter.AccountBurnedAmount"},
        {R"({"Bridge":{"Deposit":1},"Bridge":"ClaimFailedRequest"})", "Bridge.ClaimFailedRequest(0)"},
        {R"("Bridge")", "error: invalid type: unit variant, expected newtype variant"},
        {R"("Minter")", "error: invalid type: unit variant, expected newtype variant"},
        {R"("Other")", "error: unknown variant `Other`, expected one of `Bridge`, `Minter`"},
        {R"({})", "error: invalid value: map, expected map with a single key"},
        {R"({"Bridge":{"Deposit":1},"Minter":"Mint"})",
         "error: invalid value: map, expected map with a single key"},
        {R"({"bridge":{"Deposit":1}})",
         "error: unknown variant `bridge`, expected one of `Bridge`, `Minter`"},
        {"null", "error: invalid type: null, expected string or map"},
        {"[]", "error: invalid type: sequence, expected string or map"},
        {R"({"Bridge":"Deposit"})", "error: invalid type: unit variant, expected newtype variant"},
        {R"({"Bridge":{"Deposit":null}})", "error: invalid type: null, expected an unsigned integer"},
        {R"({"Bridge":{"Deposit":-1}})",
         "error: invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
        {R"({"Bridge":{"Deposit":1.5}})",
         "error: invalid type: floating point `1.5`, expected an unsigned integer"},
        {R"({"Bridge":{"Deposit":1e2}})",
         "error: invalid type: floating point `100`, expected an unsigned integer"},
        {R"({"Bridge":{"Deposit":"1"}})", "error: invalid type: string \"1\", expected an unsigned integer"},
        {R"({"Bridge":{"ClaimFailedRequest":0}})", "error: invalid type: integer `0`, expected unit variant"},
        {R"({"Bridge":{}})", "error: invalid value: map, expected map with a single key"},
        {R"({"Bridge":{"Deposit":1,"RequestSwap":2}})",
         "error: invalid value: map, expected map with a single key"},
        {R"({"Bridge":"Mint"})", "error: unknown variant `Mint`, expected one of " + bridge_names},
        {R"({"Minter":"Deposit"})", "error: unknown variant `Deposit`, expected one of " + minter_names},
        {R"({"Minter":"mint"})", "error: unknown variant `mint`, expected one of " + minter_names},
        {R"({"Minter":{"Mint":null,"InitMint":null}})",
         "error: invalid value: map, expected map with a single key"},
        {R"({"Minter":{"Mint":0}})", "error: invalid type: integer `0`, expected unit variant"},
        {R"({"Bridge":7})", "error: invalid type: integer `7`, expected string or map"},
        {R"({"Minter":null})", "error: invalid type: null, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = DataInstructions::deserialize(attrs(c.json));
        EXPECT_EQ(r.ok() ? describe(r.value()) : "error: " + r.error().message(), c.outcome);
        // is_bridge_deposit() is only meaningful for a successfully read value, so failures skip
        // this check.
        if (r.ok()) {
            EXPECT_EQ(r.value().is_bridge_deposit(), c.bridge_deposit);
        }
    }
}

}  // namespace
