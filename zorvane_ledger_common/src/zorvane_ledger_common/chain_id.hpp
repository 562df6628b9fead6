// The external chains known to the system, by their numeric ids.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvane_ledger_common::chain_id {

enum class ChainId : std::uint16_t {
    NotSupported = 0,
    Ethereum = 1,
    Optimism = 10,
    Bsc = 56,
    Sui = 101,
    Polygon = 137,
    Solana = 900,
    Base = 8453,
    Arbitrum = 42161,
    Avalanche = 43114,
};

// Compares all 32 bits: 65537 is NotSupported, never Ethereum.
[[nodiscard]] constexpr ChainId from_number(std::uint32_t n) noexcept {
    switch (n) {
        case 1:
            return ChainId::Ethereum;
        case 10:
            return ChainId::Optimism;
        case 56:
            return ChainId::Bsc;
        case 101:
            return ChainId::Sui;
        case 137:
            return ChainId::Polygon;
        case 900:
            return ChainId::Solana;
        case 8453:
            return ChainId::Base;
        case 42161:
            return ChainId::Arbitrum;
        case 43114:
            return ChainId::Avalanche;
        default:
            return ChainId::NotSupported;
    }
}

// The variant name ("Solana", "NotSupported", ...).
[[nodiscard]] std::string_view fmt(ChainId id) noexcept;

}  // namespace zorvane_ledger_common::chain_id
