// The bridge program's deposit instruction, as the program indexer forwards
// it in a DataEnvelope's `ix_data`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vigilor::clickhouse_client::detail {

// Borsh layout, in field order (236 bytes when both strings are empty).
// Only `chain_number` and `trace_text` are used; the rest is read to reach them.
struct BridgeDeposit {
    std::array<std::uint8_t, 32> bytes_1{};
    std::string text_1;
    std::array<std::uint8_t, 32> bytes_2{};
    std::array<std::uint8_t, 16> bytes_3{};
    std::array<std::uint8_t, 16> bytes_4{};
    std::uint32_t chain_number = 0;
    std::string trace_text;
    std::array<std::uint8_t, 32> bytes_5{};
    std::array<std::uint8_t, 64> bytes_6{};
    std::array<std::uint8_t, 32> bytes_7{};

    // Decodes the record from the start of `bytes`; bytes after the last
    // field are ignored. Nothing when a field does not fit in what is left or
    // a string is not valid UTF-8.
    [[nodiscard]] static std::optional<BridgeDeposit> deserialize(std::span<const std::uint8_t> bytes);

    // Decodes the instruction from a whole `ix_data`: its first byte (the
    // instruction tag) is skipped. Nothing when `ix_data` is empty.
    [[nodiscard]] static std::optional<BridgeDeposit> from_ix_data(std::span<const std::uint8_t> ix_data);

    bool operator==(const BridgeDeposit&) const = default;
};

}  // namespace vigilor::clickhouse_client::detail
