#include "delivery_task.hpp"

#include <exception>
#include <string>
#include <utility>

#include "log.hpp"

namespace vigilor {

boost::asio::awaitable<void> process_payload_from_queue(
    clickhouse_client::GenericOtelEventPayload payload, common::amqp::Acknowledger acknowledger,
    std::shared_ptr<const config::AppConfig> config,
    std::shared_ptr<const clickhouse_client::ClickHouseClient> clickhouse, processor::DiscordSender discord,
    processor::TelegramSender telegram) {
    try {
        co_await processor::process_generic_otel_event_payload(payload, *clickhouse, discord, telegram,
                                                               config->network);
    } catch (const std::exception&) {
        // Processing reports its failures itself; whatever escapes it must
        // still not keep the delivery (and its prefetch place) unacknowledged.
    }
    const auto acked = co_await acknowledger.ack();
    if (!acked) {
        common::log::error("vigilor", "Failed to ACK message from events queue due to: " + acked.error().message());
    }
}

}  // namespace vigilor
