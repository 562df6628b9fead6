// libFuzzer target of the Borsh reader and the bridge deposit: every input is
// the `ix_data` of a program-indexer event, and, read from its end, a short
// script of reads for a BorshReader over the bytes before the script.
//
// Beyond "no crash, no leak, no undefined behaviour" it checks that
//   - `from_ix_data` is `deserialize` of the bytes after the first, and
//     nothing for empty bytes;
//   - a decoded deposit re-encodes to exactly the bytes it was read from
//     (236 bytes and its two strings), decodes again to itself from them, and
//     does not decode from them cut short by one byte; its strings are UTF-8;
//   - the event row of a program-indexer bridge deposit carrying these bytes
//     takes its chain and trace id from the deposit, or keeps the envelope's
//     trace id and no chain when there is no deposit;
//   - every read of the BorshReader returns the bytes, integer or string at
//     its position and consumes exactly that, or fails and consumes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/utf8.hpp"
#include "vigilor/clickhouse_client/detail/borsh.hpp"
#include "vigilor/clickhouse_client/detail/bridge_deposit.hpp"
#include "vigilor/clickhouse_client/event_row.hpp"
#include "require.hpp"

namespace {

namespace events = common::shared_structs::checkpoint_event_struct;
using vigilor::clickhouse_client::GenericOtelEventRow;
using vigilor::clickhouse_client::detail::BorshReader;
using vigilor::clickhouse_client::detail::BridgeDeposit;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFixedSize = 236;  // the record with both strings empty

using fuzz_support::require;

template <std::size_t N>
void put(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_u32(Bytes& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF));
}

void put_string(Bytes& out, const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

Bytes encode(const BridgeDeposit& d) {
    Bytes out;
    put(out, d.bytes_1);
    put_string(out, d.text_1);
    put(out, d.bytes_2);
    put(out, d.bytes_3);
    put(out, d.bytes_4);
    put_u32(out, d.chain_number);
    put_string(out, d.trace_text);
    put(out, d.bytes_5);
    put(out, d.bytes_6);
    put(out, d.bytes_7);
    return out;
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void check_deposit(std::span<const std::uint8_t> ix_data) {
    const auto deposit = BridgeDeposit::from_ix_data(ix_data);
    if (ix_data.empty()) {
        require(!deposit, "empty ix_data holds no deposit");
        return;
    }
    const auto record = ix_data.subspan(1);
    require(deposit == BridgeDeposit::deserialize(record), "the first byte is skipped, nothing else");
    if (!deposit) return;

    require(common::utf8::is_valid(deposit->text_1) && common::utf8::is_valid(deposit->trace_text),
            "decoded strings are UTF-8");
    const Bytes encoded = encode(*deposit);
    require(encoded.size() == kFixedSize + deposit->text_1.size() + deposit->trace_text.size(),
            "the record is 236 bytes and its strings");
    require(encoded.size() <= record.size() && std::equal(encoded.begin(), encoded.end(), record.begin()),
            "a deposit re-encodes to the bytes it was read from");
    require(BridgeDeposit::deserialize(encoded) == deposit, "the encoding decodes to the same deposit");
    require(!BridgeDeposit::deserialize(std::span(encoded).first(encoded.size() - 1)),
            "every byte of the encoding is needed");
}

void check_row(std::span<const std::uint8_t> ix_data) {
    boost::json::array bytes;
    for (const auto b : ix_data) bytes.emplace_back(b);
    events::GenericOtelEventPayload payload;
    payload.event_payload_publishing_source = events::EventPayloadPublishingSource::VeltraProgramIndexer;
    payload.attributes = boost::json::object{
        {"accounts", boost::json::array{}},
        {"veltra_tx_id", "tx"},
        {"instructions", {{"Bridge", {{"Deposit", 7}}}}},
        {"program_id", "program"},
        {"ix_data", std::move(bytes)},
    };
    const auto row = GenericOtelEventRow::from_payload(payload);
    require(row.service_name == "veltra-program-indexer" && row.employee_id == 3, "program-indexer row");
    if (const auto deposit = BridgeDeposit::from_ix_data(ix_data)) {
        require(row.chain_id == deposit->chain_number, "the row's chain is the deposit's");
        require(row.trace_id == events::md5_hex(deposit->trace_text + std::to_string(deposit->chain_number)),
                "the row's trace id is the deposit's");
    } else {
        require(!row.chain_id, "no chain without a deposit");
        require(row.trace_id == events::md5_hex("tx"), "the envelope's trace id without a deposit");
    }
}

void check_reader(FuzzedDataProvider& provider) {
    enum class Read { Fixed, U32, String };
    struct Step {
        Read read;
        std::size_t n;
    };
    std::vector<Step> script(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (auto& step : script) {
        step.read = provider.PickValueInArray({Read::Fixed, Read::U32, Read::String});
        const auto n = provider.ConsumeIntegral<std::uint16_t>();
        step.n = n == 0xFFFF ? std::numeric_limits<std::size_t>::max() : n;
    }
    const Bytes input = provider.ConsumeRemainingBytes<std::uint8_t>();
    const std::span<const std::uint8_t> bytes(input);

    BorshReader reader(bytes);
    std::size_t pos = 0;
    for (const auto& step : script) {
        const std::size_t left = bytes.size() - pos;
        require(reader.remaining() == left, "remaining counts what was not consumed");
        switch (step.read) {
            case Read::Fixed: {
                const auto got = reader.fixed(step.n);
                if (step.n > left) {
                    require(!got, "fixed fails past the end");
                    break;
                }
                require(got && got->data() == bytes.data() + pos && got->size() == step.n,
                        "fixed returns the next bytes");
                pos += step.n;
                break;
            }
            case Read::U32: {
                const auto got = reader.u32();
                if (left < 4) {
                    require(!got, "u32 fails past the end");
                    break;
                }
                require(got == u32_at(bytes, pos), "u32 is little-endian");
                pos += 4;
                break;
            }
            case Read::String: {
                const auto got = reader.string();
                const std::size_t count = left < 4 ? 0 : u32_at(bytes, pos);
                const bool fits = left >= 4 && count <= left - 4;
                const std::string text =
                    fits ? std::string(reinterpret_cast<const char*>(bytes.data() + pos + 4), count) : "";
                if (!fits || !common::utf8::is_valid(text)) {
                    require(!got, "string fails when cut short or not UTF-8");
                    break;
                }
                require(got == text, "string returns the counted bytes");
                pos += 4 + count;
                break;
            }
        }
    }
    require(reader.remaining() == bytes.size() - pos, "remaining counts what was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> ix_data(data, size);
    check_deposit(ix_data);
    check_row(ix_data);
    FuzzedDataProvider provider(data, size);
    check_reader(provider);
    return 0;
}
