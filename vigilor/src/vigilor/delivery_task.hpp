// The task started for every decoded delivery.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/amqp.hpp"
#include "vigilor/clickhouse_client/client.hpp"
#include "vigilor/config.hpp"
#include "vigilor/processor.hpp"

namespace vigilor {

// Runs `processor::process_generic_otel_event_payload` to its end, then
// acknowledges the delivery once (multiple = false) whatever happened. An
// exception that escapes the processing ("Failed to process event due to: "
// and its text) and a failed acknowledgement are logged at ERROR (target
// `vigilor`). Owns
// everything it uses, so it can run detached on any executor.
[[nodiscard]] boost::asio::awaitable<void> process_payload_from_queue(
    common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload payload,
    common::amqp::Acknowledger acknowledger, std::shared_ptr<const config::AppConfig> config,
    std::shared_ptr<const clickhouse_client::ClickHouseClient> clickhouse, processor::DiscordSender discord,
    processor::TelegramSender telegram);

}  // namespace vigilor
