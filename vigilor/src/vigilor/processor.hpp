// The processing step of one decoded event: the insert, then the Discord and
// Telegram hand-offs. Failures are logged here (target vigilor::processor)
// and never reported to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/mpsc.hpp"
#include "common/shared_structs/discord_message.hpp"
#include "vigilor/clickhouse_client/client.hpp"

namespace vigilor::processor {

using DiscordSender = common::mpsc::Sender<common::shared_structs::discord_message::DiscordMessage>;
using TelegramSender = common::mpsc::Sender<std::string>;

// In this order: inserts the event's row and waits for the outcome; for the
// last span of a trace queues its Discord message (a deposit message always,
// an intent message only when the event carries an error); queues the
// Telegram alert when `telegram_alert` gives one. Queueing never waits.
// `payload` and `clickhouse` must outlive the returned awaitable.
[[nodiscard]] boost::asio::awaitable<void> process_generic_otel_event_payload(
    const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload,
    const clickhouse_client::ClickHouseClient& clickhouse, const DiscordSender& discord,
    const TelegramSender& telegram, std::string_view network);

// The Telegram alert of a failed swap or withdrawal on Arbitrum or Base:
// given for an intent-engine event with an error (the empty text included)
// whose row's name contains "Execute Swap on Chain" or "Execute Withdrawal on
// Chain" and whose row's chain_id is 42161 or 8453; nothing otherwise.
// `row` is GenericOtelEventRow::from_payload(payload).
[[nodiscard]] std::optional<std::string> telegram_alert(
    const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload,
    const clickhouse_client::GenericOtelEventRow& row, std::string_view network);

}  // namespace vigilor::processor
