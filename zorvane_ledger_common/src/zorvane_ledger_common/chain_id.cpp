/*
 * Gives each ChainId its enumerator name as text.
 */
#include "zorvane_ledger_common/chain_id.hpp"

namespace zorvane_ledger_common::chain_id {

std::string_view fmt(ChainId id) noexcept {
    switch (id) {
        case ChainId::NotSupported:
            return "NotSupported";
        case ChainId::Ethereum:
            return "Ethereum";
        case ChainId::Optimism:
            return "Optimism";
        case ChainId::Bsc:
            return "Bsc";
        case ChainId::Sui:
            return "Sui";
        case ChainId::Polygon:
            return "Polygon";
        case ChainId::Solana:
            return "Solana";
        case ChainId::Base:
            return "Base";
        case ChainId::Arbitrum:
            return "Arbitrum";
        case ChainId::Avalanche:
            return "Avalanche";
    }
    // Reached only for a value outside the listed enumerators, such as static_cast<ChainId>(2),
    // which then reads as NotSupported.
    return "NotSupported";
}

}  // namespace zorvane_ledger_common::chain_id
