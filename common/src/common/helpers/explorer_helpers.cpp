#include "common/helpers/explorer_helpers.hpp"

namespace common::helpers::explorer_helpers {

const std::map<zorvane_ledger_common::chain_id::ChainId, std::string>& EXPLORER_MAP() {
    using zorvane_ledger_common::chain_id::ChainId;
    // A function-local static: built by the first caller, concurrent first
    // callers wait for it, never changed afterwards.
    static const std::map<ChainId, std::string> map = {
        {ChainId::Solana, "https://solscan.io/tx"},
        {ChainId::Base, "https://basescan.org/tx"},
        {ChainId::Arbitrum, "https://arbiscan.io/tx"},
        {ChainId::Sui, "https://suivision.xyz/txblock"},
    };
    return map;
}

std::string trace_url(std::string_view trace_id, std::string_view network) {
    std::string url(TRACE_VIEWER_BASE_URL);
    url += trace_id;
    url += "?network=";
    url += network;
    return url;
}

}  // namespace common::helpers::explorer_helpers
