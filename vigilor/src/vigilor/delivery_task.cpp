#include "vigilor/delivery_task.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace vigilor {
namespace {

constexpr std::string_view kLogTarget = "vigilor";

}  // namespace

boost::asio::awaitable<void> process_payload_from_queue(
    common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload payload,
    common::amqp::Acknowledger acknowledger, std::shared_ptr<const config::AppConfig> config,
    std::shared_ptr<const clickhouse_client::ClickHouseClient> clickhouse, processor::DiscordSender discord,
    processor::TelegramSender telegram) {
    // Processing reports its own failures. What escapes it all the same (no
    // memory, no MD5 in a FIPS-only OpenSSL) is logged here, and the delivery
    // is still acknowledged rather than left holding a prefetch place.
    std::optional<std::string> escaped;
    try {
        co_await processor::process_generic_otel_event_payload(payload, *clickhouse, discord, telegram,
                                                               config->network);
    } catch (const std::exception& e) {
        escaped = e.what();
    } catch (...) {
        escaped = "an exception of unknown type";
    }
    if (escaped) common::log::error(kLogTarget, "Failed to process event due to: " + *escaped);
    const auto acked = co_await acknowledger.ack();
    if (!acked) {
        common::log::error(kLogTarget,
                           "Failed to ACK message from events queue due to: " + acked.error().message());
    }
}

}  // namespace vigilor
