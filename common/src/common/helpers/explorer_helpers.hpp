// Fixed link bases of the notifications, the trace viewer's links and the
// per-chain explorer table.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "zorvane_ledger_common/chain_id.hpp"

namespace common::helpers::explorer_helpers {

// Trace viewer: links are built by trace_url.
inline constexpr std::string_view TRACE_VIEWER_BASE_URL = "https://traces.zorvane.io/trace/";
inline constexpr std::string_view VELTRA_EXPLORER_TX_BASE_URL = "https://explorer.veltra.network/tx/";
inline constexpr std::string_view VELTRA_MAINNET_RPC_URL = "https://rpc.mainnet.veltra.network";
inline constexpr std::string_view VELTRA_DEVNET_RPC_URL = "https://rpc.devnet.veltra.network";

// Transaction-page bases (no trailing slash) of public block explorers, for
// Solana, Base, Arbitrum and Sui only. Built once, on first use, under a
// once-only guard; read-only afterwards.
[[nodiscard]] const std::map<zorvane_ledger_common::chain_id::ChainId, std::string>& EXPLORER_MAP();

// The trace viewer's page of a trace: TRACE_VIEWER_BASE_URL + `trace_id` +
// "?network=" + `network`, both as given (neither is escaped), so that the
// Discord message and the Telegram alert of one trace link the same page.
[[nodiscard]] std::string trace_url(std::string_view trace_id, std::string_view network);

}  // namespace common::helpers::explorer_helpers
