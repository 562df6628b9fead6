#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vigilor/clickhouse_client/client.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::EventPayloadPublishingSource;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using vigilor::clickhouse_client::GenericOtelEventRow;

using Source = EventPayloadPublishingSource;

GenericOtelEventPayload payload(Source source, std::optional<std::string> attributes_json) {
    GenericOtelEventPayload p;
    p.event_payload_publishing_source = source;
    p.span_id = "span-9";
    p.parent_span_id = "parent-8";
    p.started_at_ms = -1000;
    p.ended_at_ms = -400;
    p.name = "Execute Swap on Chain";
    p.error = "boom";
    p.is_trace_terminating = true;
    if (attributes_json) p.attributes = boost::json::parse(*attributes_json);
    return p;
}

// The row of `payload(...)` with the derived columns given.
GenericOtelEventRow row(std::string trace_id, std::optional<std::uint32_t> chain_id, std::string service_name,
                        std::uint32_t employee_id, std::optional<std::string> request_pda,
                        std::optional<std::string> attributes) {
    GenericOtelEventRow r;
    r.trace_id = std::move(trace_id);
    r.span_id = "span-9";
    r.parent_span_id = "parent-8";
    r.started_at_ms = -1000;
    r.ended_at_ms = -400;
    r.trace_event_name = "Execute Swap on Chain";
    r.error = "boom";
    r.is_trace_terminating = true;
    r.chain_id = chain_id;
    r.service_name = std::move(service_name);
    r.employee_id = employee_id;
    r.request_pda = std::move(request_pda);
    r.attributes = std::move(attributes);
    return r;
}

const std::string kIntent =
    R"({"request_account_address":"ReqAcct1","intent":"Swap","done_by":"engine","employee_id":7,)"
    R"("veltra_tx_hash":"vtx","external_chain_tx_hash":null,"external_chain_id":42161})";
const std::string kIntentWithdrawal =
    R"({"request_account_address":"ReqAcct2","intent":{"Withdrawal":null},"done_by":"w","employee_id":4294967295,)"
    R"("external_chain_id":8453})";
const std::string kIntentArray = R"(["ReqAcct3","Claim","c",1,null,null,0])";
const std::string kDeposit =
    R"({"external_chain_tx_hash":"0xdeadbeef","external_chain_id":8453,"done_by":"indexer","employee_id":11,)"
    R"("veltra_user_pubkey":"pk","veltra_mint":"m","external_chain_deposit_address":"da",)"
    R"("external_mint_address":"ma","amount":"1000"})";
const std::string kDepositUnknownChain =
    R"({"external_chain_tx_hash":"0xabc","external_chain_id":5,"done_by":"d","employee_id":0,)"
    R"("veltra_user_pubkey":"","veltra_mint":"","external_chain_deposit_address":"","external_mint_address":"",)"
    R"("amount":""})";

std::string ix_json(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF));
}

// ix_data of a bridge deposit with an empty text_1.
std::vector<std::uint8_t> deposit_ix(std::uint8_t tag, std::uint32_t chain, const std::string& trace_text,
                                     std::size_t drop = 0, std::size_t extra = 0) {
    std::vector<std::uint8_t> out{tag};
    out.insert(out.end(), 32, 1);
    put_u32(out, 0);
    out.insert(out.end(), 32 + 16 + 16, 2);
    put_u32(out, chain);
    put_u32(out, static_cast<std::uint32_t>(trace_text.size()));
    out.insert(out.end(), trace_text.begin(), trace_text.end());
    out.insert(out.end(), 32 + 64 + 32, 3);
    out.resize(out.size() - drop);
    out.insert(out.end(), extra, 4);
    return out;
}

std::string envelope(const std::string& instructions, const std::vector<std::uint8_t>& ix) {
    return R"({"accounts":["a","b"],"veltra_tx_id":"5VtxId","instructions":)" + instructions +
           R"(,"program_id":"prog","ix_data":)" + ix_json(ix) + "}";
}

constexpr const char* kBridgeDeposit = R"({"Bridge":{"Deposit":7}})";

TEST(EventRow, MapsEachSourceThroughItsOwnView) {
    const auto ix_ok = deposit_ix(9, 42161, "trace-42");
    const auto ix_min = deposit_ix(0, 900, "");
    const auto ix_short = deposit_ix(0, 900, "", 1);
    const auto ix_extra = deposit_ix(0xFF, 42161, "trace-42", 0, 50);
    const auto ix_bad_utf8 = deposit_ix(0, 42161, "trace-\xff");
    const std::string vtx_id = "4acbccb7c0dbd5727dae15ba9cac141d";  // md5("5VtxId")

    struct Case {
        const char* name;
        GenericOtelEventPayload in;
        GenericOtelEventRow out;
    };
    const Case cases[] = {
        {"intent engine", payload(Source::IntentEngine, kIntent),
         row("f0a5c33565c20691bd0fa3a3c6c5d64a", 42161, "engine", 7, "ReqAcct1", kIntent)},
        {"intent with {Withdrawal: null} hashes the lower-case text form",
         payload(Source::IntentEngine, kIntentWithdrawal),
         row("39166d6c86695717690010bdf216af0f", 8453, "w", 4294967295u, "ReqAcct2", kIntentWithdrawal)},
        {"intent in array form", payload(Source::IntentEngine, kIntentArray),
         row("4aac961bdbb93e2e041911571eefc3b7", 0, "c", 1, "ReqAcct3", kIntentArray)},
        {"deposit indexer", payload(Source::DepositIndexer, kDeposit),
         row("c57d6f3a0719b5bc15d5550f6549f9cf", 8453, "indexer", 11, std::nullopt, kDeposit)},
        {"deposit with a chain no ChainId names keeps it",
         payload(Source::DepositIndexer, kDepositUnknownChain),
         row("401b45c1046d295284383b0d9386066a", 5, "d", 0, std::nullopt, kDepositUnknownChain)},
        {"intent engine with deposit attributes: no fallback", payload(Source::IntentEngine, kDeposit),
         row("", std::nullopt, "", 0, std::nullopt, kDeposit)},
        {"deposit indexer with intent attributes: no fallback", payload(Source::DepositIndexer, kIntent),
         row("", std::nullopt, "", 0, std::nullopt, kIntent)},
        {"program indexer with intent attributes", payload(Source::VeltraProgramIndexer, kIntent),
         row("", std::nullopt, "veltra-program-indexer", 3, std::nullopt, kIntent)},
        {"intent engine without attributes", payload(Source::IntentEngine, std::nullopt),
         row("", std::nullopt, "", 0, std::nullopt, std::nullopt)},
        {"program indexer without attributes", payload(Source::VeltraProgramIndexer, std::nullopt),
         row("", std::nullopt, "veltra-program-indexer", 3, std::nullopt, std::nullopt)},
        {"attributes JSON null", payload(Source::DepositIndexer, "null"),
         row("", std::nullopt, "", 0, std::nullopt, std::nullopt)},
        {"attributes as a string keep their quotes", payload(Source::IntentEngine, R"("a \"b\"")"),
         row("", std::nullopt, "", 0, std::nullopt, R"("a \"b\"")")},
        {"program indexer, bridge deposit decoded",
         payload(Source::VeltraProgramIndexer, envelope(kBridgeDeposit, ix_ok)),
         row("777dc18636b56c1072f5f6fe2c7bf447", 42161, "veltra-program-indexer", 3, std::nullopt,
             envelope(kBridgeDeposit, ix_ok))},
        {"237 bytes with empty strings hash the chain number alone",
         payload(Source::VeltraProgramIndexer, envelope(kBridgeDeposit, ix_min)),
         row("acf4b89d3d503d8252c9c4ba75ddbf6d", 900, "veltra-program-indexer", 3, std::nullopt,
             envelope(kBridgeDeposit, ix_min))},
        {"236 bytes keep the envelope's trace id",
         payload(Source::VeltraProgramIndexer, envelope(kBridgeDeposit, ix_short)),
         row(vtx_id, std::nullopt, "veltra-program-indexer", 3, std::nullopt,
             envelope(kBridgeDeposit, ix_short))},
        {"extra bytes and another first byte change nothing",
         payload(Source::VeltraProgramIndexer, envelope(kBridgeDeposit, ix_extra)),
         row("777dc18636b56c1072f5f6fe2c7bf447", 42161, "veltra-program-indexer", 3, std::nullopt,
             envelope(kBridgeDeposit, ix_extra))},
        {"invalid UTF-8 in the trace text keeps the envelope's trace id",
         payload(Source::VeltraProgramIndexer, envelope(kBridgeDeposit, ix_bad_utf8)),
         row(vtx_id, std::nullopt, "veltra-program-indexer", 3, std::nullopt,
             envelope(kBridgeDeposit, ix_bad_utf8))},
        {"empty ix_data", payload(Source::VeltraProgramIndexer, envelope(kBridgeDeposit, {})),
         row(vtx_id, std::nullopt, "veltra-program-indexer", 3, std::nullopt, envelope(kBridgeDeposit, {}))},
        {"another bridge instruction is not decoded",
         payload(Source::VeltraProgramIndexer, envelope(R"({"Bridge":{"RequestSwap":7}})", ix_ok)),
         row(vtx_id, std::nullopt, "veltra-program-indexer", 3, std::nullopt,
             envelope(R"({"Bridge":{"RequestSwap":7}})", ix_ok))},
        {"a minter instruction is not decoded",
         payload(Source::VeltraProgramIndexer, envelope(R"({"Minter":"Mint"})", ix_ok)),
         row(vtx_id, std::nullopt, "veltra-program-indexer", 3, std::nullopt,
             envelope(R"({"Minter":"Mint"})", ix_ok))},
        {"program indexer with an unreadable envelope",
         payload(Source::VeltraProgramIndexer, R"({"veltra_tx_id":"5VtxId"})"),
         row("", std::nullopt, "veltra-program-indexer", 3, std::nullopt, R"({"veltra_tx_id":"5VtxId"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GenericOtelEventRow::from_payload(c.in), c.out);
    }
}

TEST(EventRow, AttributesTextIsCompactWithFirstPlaceAndLastValue) {
    GenericOtelEventPayload p = payload(Source::DepositIndexer, std::nullopt);
    p.attributes =
        boost::json::parse(R"( { "b" : 1 , "a" : [ true , null , "x\u0000\"é" ] , "b" : {"c": -2} } )");
    const auto r = GenericOtelEventRow::from_payload(p);
    EXPECT_EQ(r.attributes, std::optional<std::string>(R"({"b":{"c":-2},"a":[true,null,"x\u0000\"é"]})"));
}

TEST(EventRow, CopiesSpanFieldsAndLeavesThePayloadUnchanged) {
    GenericOtelEventPayload p = payload(Source::IntentEngine, kIntent);
    p.parent_span_id.reset();
    p.error.reset();
    p.is_trace_terminating = false;
    p.started_at_ms = INT64_MIN;
    p.ended_at_ms = INT64_MAX;
    const GenericOtelEventPayload before = p;

    const auto first = GenericOtelEventRow::from_payload(p);
    EXPECT_EQ(first.parent_span_id, std::nullopt);
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_FALSE(first.is_trace_terminating);
    EXPECT_EQ(first.started_at_ms, INT64_MIN);
    EXPECT_EQ(first.ended_at_ms, INT64_MAX);
    EXPECT_EQ(GenericOtelEventRow::from_payload(p), first);
    EXPECT_EQ(p.attributes, before.attributes);
}

}  // namespace
