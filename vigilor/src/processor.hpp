// The processing step of one decoded event: the insert, then the Discord and
// Telegram hand-offs. Failures are logged here (target vigilor::processor).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "clickhouse_client.hpp"
#include "mpsc.hpp"
#include "shared_structs/discord_message.hpp"

namespace vigilor::processor {

using DiscordSender = common::mpsc::Sender<common::shared_structs::discord_message::DiscordMessage>;
using TelegramSender = common::mpsc::Sender<std::string>;

[[nodiscard]] boost::asio::awaitable<void> process_generic_otel_event_payload(
    const clickhouse_client::GenericOtelEventPayload& payload,
    const clickhouse_client::ClickHouseClient& clickhouse, const DiscordSender& discord,
    const TelegramSender& telegram, std::string_view network);

}  // namespace vigilor::processor
