/*
 * Turns one decoded event into a ClickHouse row, a possible Discord message and a possible
 * Telegram alert. process_generic_otel_event_payload builds the row once and awaits the insert. It
 * then queues the Discord message for a trace-terminating event, and finally asks telegram_alert
 * for an alert. telegram_alert filters on the payload's error and source and on the row's name and
 * chain id. Each failure is logged, and the next step still runs.
 */
#include "vigilor/processor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/helpers/explorer_helpers.hpp"
#include "common/log.hpp"

namespace vigilor::processor {
namespace {

namespace events = common::shared_structs::checkpoint_event_struct;
using clickhouse_client::GenericOtelEventRow;

constexpr std::string_view kLogTarget = "vigilor::processor";

// Only the two alerting chains get a name. An absent id or any other id yields nothing, and that
// suppresses the alert.
std::optional<std::string_view> alert_chain_name(const std::optional<std::uint32_t>& chain_id) {
    if (!chain_id) return std::nullopt;
    switch (*chain_id) {
        case 42161:
            return "Arbitrum";
        case 8453:
            return "Base";
        default:
            return std::nullopt;
    }
}

// A case-sensitive substring test, so a name such as "Retry Execute Swap on Chain" also qualifies.
bool names_swap_or_withdrawal_execution(std::string_view name) {
    return name.find("Execute Swap on Chain") != std::string_view::npos ||
           name.find("Execute Withdrawal on Chain") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> telegram_alert(
    const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload,
    const GenericOtelEventRow& row, std::string_view network) {
    if (!payload.error ||
        payload.event_payload_publishing_source != events::EventPayloadPublishingSource::IntentEngine) {
        return std::nullopt;
    }
    if (!names_swap_or_withdrawal_execution(row.trace_event_name)) return std::nullopt;
    const auto chain = alert_chain_name(row.chain_id);
    if (!chain) return std::nullopt;

    // Example: chain 8453 gives "❌ Send transaction error on chain: <b>Base</b>. Checkout the
    // trace here: " followed by the trace URL for the network.
    std::string text = "❌ Send transaction error on chain: <b>";
    text += *chain;
    text += "</b>. Checkout the trace here: ";
    text += common::helpers::explorer_helpers::trace_url(row.trace_id, network);
    return text;
}

boost::asio::awaitable<void> process_generic_otel_event_payload(
    const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload,
    const clickhouse_client::ClickHouseClient& clickhouse, const DiscordSender& discord,
    const TelegramSender& telegram, std::string_view network) {
    // One row serves the insert and the alert: the mapping is pure, so this
    // is the row the alert rule would build again.
    const GenericOtelEventRow row = GenericOtelEventRow::from_payload(payload);

    // An insert failure is only logged; the Discord and Telegram steps run regardless.
    if (const auto inserted = co_await clickhouse.insert_row(row); !inserted) {
        common::log::error(kLogTarget,
                           "Failed to insert event into ClickHouse: " + inserted.error().message());
    }

    if (payload.is_trace_terminating) {
        if (auto built = payload.to_discord_message(network)) {
            auto& [message, always_notify] = *built;
            // always_notify comes from to_discord_message. When it is false, the message is
            // dropped unless the payload carries an error.
            if (always_notify || payload.error) {
                // send gives back an error only when queueing fails, so a present result is what
                // gets logged.
                if (const auto failed = discord.send(std::move(message))) {
                    common::log::error(kLogTarget, "Failed to send discord message to publisher due to: " +
                                                       failed->message());
                }
            }
        }
    }

    if (auto alert = telegram_alert(payload, row, network)) {
        if (const auto failed = telegram.send(std::move(*alert))) {
            common::log::error(kLogTarget,
                               "Failed to send telegram message to publisher due to: " + failed->message());
        }
    }
}

}  // namespace vigilor::processor
