/*
 * Decodes a bridge deposit instruction from Borsh bytes by reading its fields in layout order
 * through one BorshReader. Three helpers turn the reader's optional results into booleans so the
 * reads chain with &&. from_ix_data drops the one-byte tag before deserialize.
 */
#include "vigilor/clickhouse_client/detail/bridge_deposit.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vigilor/clickhouse_client/detail/borsh.hpp"

namespace vigilor::clickhouse_client::detail {
namespace {

template <std::size_t N>
bool read_array(BorshReader& reader, std::array<std::uint8_t, N>& out) {
    const auto bytes = reader.fixed(N);
    if (!bytes) return false;
    // The span points into the caller's input, so the bytes are copied to make the record own
    // them.
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

bool read_string(BorshReader& reader, std::string& out) {
    auto text = reader.string();
    if (!text) return false;
    out = std::move(*text);
    return true;
}

bool read_u32(BorshReader& reader, std::uint32_t& out) {
    const auto v = reader.u32();
    if (!v) return false;
    out = *v;
    return true;
}

}  // namespace

std::optional<BridgeDeposit> BridgeDeposit::deserialize(std::span<const std::uint8_t> bytes) {
    BorshReader reader(bytes);
    BridgeDeposit d;
    // && stops at the first failed field, so no later field is read and the partly filled record
    // is dropped.
    const bool ok = read_array(reader, d.bytes_1) && read_string(reader, d.text_1) &&
                    read_array(reader, d.bytes_2) && read_array(reader, d.bytes_3) &&
                    read_array(reader, d.bytes_4) && read_u32(reader, d.chain_number) &&
                    read_string(reader, d.trace_text) && read_array(reader, d.bytes_5) &&
                    read_array(reader, d.bytes_6) && read_array(reader, d.bytes_7);
    if (!ok) return std::nullopt;
    return d;
}

std::optional<BridgeDeposit> BridgeDeposit::from_ix_data(std::span<const std::uint8_t> ix_data) {
    if (ix_data.empty()) return std::nullopt;
    // A one-byte ix_data leaves an empty span, and deserialize then fails on its first 32-byte
    // array.
    return deserialize(ix_data.subspan(1));
}

}  // namespace vigilor::clickhouse_client::detail
