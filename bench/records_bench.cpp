// Reading a realistic ~1 KB event of each publishing service, next to a plain
// boost::json::parse of the same bytes, and building its Discord message.
//
//   build-release/bin/records_bench --benchmark_filter=Records
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <string_view>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/shared_structs/data_enevelope.hpp"

namespace {

using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;

struct Shape {
    const char* name;
    std::string_view json;
};

const Shape kShapes[] = {
    {"intent",
     R"json({"event_payload_publishing_source": "IntentEngine", "span_id": "7f3a9c2e4b1d8a06", "parent_span_id": "1c2d3e4f5a6b7c8d", "started_at_ms": 1741338303250, "ended_at_ms": 1741338304875, "name": "Execute Swap on Chain", "error": "execution reverted: slippage tolerance exceeded (min out 1532000, got 1529871)", "is_trace_terminating": true, "attributes": {"request_account_address": "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "intent": "Swap", "done_by": "intent-engine-worker-3", "employee_id": 42, "veltra_tx_hash": "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW", "external_chain_tx_hash": "0x8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63", "external_chain_id": 42161, "input_mint": "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "output_token": "0xaf88d065e77c8cC2239327C5EDb3A432268e5831", "amount_in": "1532000000", "min_amount_out": "1532000", "route": [{"pool": "0x1a2b3c", "fee_bps": 5}, {"pool": "0x4d5e6f", "fee_bps": 30}], "gas_used": 184233, "gas_price_gwei": 0.01, "retries": 0, "simulated": false, "labels": {"region": "eu-west-1", "build": "2025.03.1"}}})json"},
    {"deposit",
     R"json({"event_payload_publishing_source": "DepositIndexer", "span_id": "a1b2c3d4e5f60718", "parent_span_id": null, "started_at_ms": 1741338303000, "ended_at_ms": 1741338303412, "name": "Deposit Indexed", "error": null, "is_trace_terminating": true, "attributes": {"external_chain_tx_hash": "0x3c6f2a1b9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b", "external_chain_id": 8453, "done_by": "deposit-indexer-1", "employee_id": 7, "veltra_user_pubkey": "4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T", "veltra_mint": "So11111111111111111111111111111111111111112", "external_chain_deposit_address": "0x71C7656EC7ab88b098defB751B7401B5f6d8976F", "external_mint_address": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "amount": "250000000", "block_number": 27411234, "confirmations": 12, "log_index": 3, "indexer_lag_ms": 842, "source": {"rpc": "base-mainnet-2", "cursor": "0x1a2b3c4d"}}})json"},
    {"program_indexer",
     R"json({"event_payload_publishing_source": "VeltraProgramIndexer", "span_id": "0011223344556677", "parent_span_id": "8899aabbccddeeff", "started_at_ms": 1741338305000, "ended_at_ms": 1741338305020, "name": "Bridge Deposit Instruction", "error": null, "is_trace_terminating": false, "attributes": {"accounts": ["4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T", "So11111111111111111111111111111111111111112", "BPFLoaderUpgradeab1e11111111111111111111111", "SysvarRent111111111111111111111111111111111", "11111111111111111111111111111111"], "veltra_tx_id": "3xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFinQ7f3a9c2e4b1d8a06b4ecb3c3bb792cbcefbd1542c692be6", "instructions": {"Bridge": {"Deposit": 42}}, "program_id": "BrdgXkP1qvZ5j7c6Vn2R8sT4uW9yA3bC5dE7fG9hJ2kL", "ix_data": [242, 35, 198, 137, 82, 225, 242, 182, 42, 0, 0, 0, 0, 0, 0, 0, 165, 33, 0, 0, 128, 178, 230, 14, 0, 0, 0, 0, 32, 0, 0, 0, 48, 120, 51, 99, 54, 102, 50, 97, 49, 98, 57, 101, 56, 100, 55, 99, 54, 98, 53, 97, 52, 102, 51, 101, 50, 100, 49, 99, 48, 98, 57, 97]}})json"},
};

const Shape& shape(const benchmark::State& state) {
    return kShapes[static_cast<std::size_t>(state.range(0))];
}

void label(benchmark::State& state) {
    state.SetLabel(shape(state).name);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(shape(state).json.size()));
}

void RecordsBoostJsonParse(benchmark::State& state) {
    const auto json = shape(state).json;
    for (auto _ : state) {
        auto v = boost::json::parse(json);
        benchmark::DoNotOptimize(v);
    }
    label(state);
}

void RecordsReadEvent(benchmark::State& state) {
    const auto json = shape(state).json;
    for (auto _ : state) {
        auto p = GenericOtelEventPayload::deserialize(json);
        if (!p.ok()) std::abort();
        benchmark::DoNotOptimize(p);
    }
    label(state);
}

// What one delivery of a terminating span costs the records: the read, the
// attribute view(s) and the Discord message (the envelope for the program
// indexer, whose attributes fit neither Discord view).
void RecordsReadEventAndBuildMessage(benchmark::State& state) {
    const auto json = shape(state).json;
    for (auto _ : state) {
        auto p = GenericOtelEventPayload::deserialize(json);
        if (!p.ok()) std::abort();
        auto m = p.value().to_discord_message("mainnet");
        if (!m) {
            auto e = common::shared_structs::data_enevelope::DataEnvelope::deserialize(*p.value().attributes);
            benchmark::DoNotOptimize(e);
        }
        benchmark::DoNotOptimize(m);
    }
    label(state);
}

void RecordsBuildMessage(benchmark::State& state) {
    const auto p = GenericOtelEventPayload::deserialize(shape(state).json);
    if (!p.ok()) std::abort();
    for (auto _ : state) {
        auto m = p.value().to_discord_message("mainnet");
        benchmark::DoNotOptimize(m);
    }
    state.SetLabel(shape(state).name);
}

}  // namespace

BENCHMARK(RecordsBoostJsonParse)->DenseRange(0, 2);
BENCHMARK(RecordsReadEvent)->DenseRange(0, 2);
BENCHMARK(RecordsReadEventAndBuildMessage)->DenseRange(0, 2);
BENCHMARK(RecordsBuildMessage)->DenseRange(0, 1);
