/*
 * Keeps one AMQP consumer alive for the life of the process and turns its deliveries into detached
 * tasks. run_connect_and_consume_loop builds a consumer, opens a stream with a prefetch of 50 and
 * passes it to consume. consume decodes each body and spawns process_payload_from_queue on the
 * runtime, and acknowledges undecodable bodies on the spot. When set-up fails or the stream ends,
 * the loop sleeps the current delay, doubles it with next_reconnect_delay and tries again. The
 * delay goes back to amqp_reconnect_delay_ms only once a stream has been opened.
 */
#include "vigilor/consume_loop.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/amqp.hpp"
#include "common/clients/amqp_consumer.hpp"
#include "common/log.hpp"
#include "vigilor/delivery_task.hpp"

namespace vigilor {
namespace {

using common::amqp::DeliveryStream;
using common::clients::amqp_consumer::AmqpConsumer;

constexpr std::string_view kLogTarget = "vigilor";

// The broker holds back further deliveries while this many are
// unacknowledged; it is the only bound on the per-delivery tasks in flight.
constexpr std::uint16_t kPrefetchCount = 50;

// Sleeps for any 64-bit number of milliseconds (chrono's milliseconds are
// signed, so a huge delay is slept in pieces).
void sleep_for_ms(std::uint64_t ms) {
    // One day in milliseconds is far below the signed 64-bit limit, so every piece converts to
    // chrono without overflow.
    constexpr std::uint64_t kPiece = 24ULL * 60 * 60 * 1000;
    while (ms > 0) {
        const std::uint64_t piece = std::min(ms, kPiece);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(piece)));
        ms -= piece;
    }
}

// Reads the stream until it ends.
void consume(DeliveryStream& stream, Runtime& runtime, const std::shared_ptr<const config::AppConfig>& config,
             const std::shared_ptr<const clickhouse_client::ClickHouseClient>& clickhouse,
             const processor::DiscordSender& discord, const processor::TelegramSender& telegram) {
    for (;;) {
        // Blocks until the next delivery. An empty result means the stream has finished, and the
        // reconnect loop takes over.
        auto item = stream.next();
        if (!item) {
            common::log::warn(kLogTarget,
                              "Consumer stream ended. Connection may have been closed by broker.");
            return;
        }
        // A failed receive is logged and skipped; only an empty item ends the reading.
        if (!item->ok()) {
            common::log::error(
                kLogTarget, "Failed to consume message from events queue due to: " + item->error().message());
            continue;
        }
        common::amqp::Delivery delivery = std::move(*item).value();
        auto payload = common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload::deserialize(
            delivery.body);
        if (!payload) {
            common::log::error(kLogTarget, "Failed to deserialize payload data into GenericOtelEventPayload");
            // Acknowledged here and now: the loop holds the prefetch place only
            // for as long as this takes.
            const auto acked = stream.ack(delivery.acknowledger);
            if (!acked) {
                common::log::error(kLogTarget,
                                   "Failed to ACK event paylod for failed payload deserialisation due to: " +
                                       acked.error().message());
            }
            continue;
        }
        // The acknowledger moves into the task, so the acknowledgement happens on a worker after
        // processing. The config, the client and the senders are copied into the task's own
        // by-value parameters.
        runtime.spawn(process_payload_from_queue(std::move(payload).value(), std::move(delivery.acknowledger),
                                                 config, clickhouse, discord, telegram));
    }
}

}  // namespace

// Example: with current 5000 and max 60000, the delays run 10000, 20000, 40000, then 60000,
// because 80000 is capped. A current above half the 64-bit range saturates instead of wrapping.
std::uint64_t next_reconnect_delay(std::uint64_t current_ms, std::uint64_t max_ms) noexcept {
    const std::uint64_t doubled = current_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : current_ms * 2;
    return std::min(doubled, max_ms);
}

void run_connect_and_consume_loop(
    Runtime& runtime, const std::shared_ptr<const config::AppConfig>& config,
    const std::shared_ptr<const clickhouse_client::ClickHouseClient>& clickhouse,
    const processor::DiscordSender& discord, const processor::TelegramSender& telegram) {
    // A base of 0 stays 0 through every doubling, so reconnects then never wait.
    std::uint64_t delay_ms = config->amqp_reconnect_delay_ms;
    for (;;) {
        common::log::info(kLogTarget, "Establishing AMQP connection...");
        // Lives until after the wait that ends this attempt.
        std::optional<AmqpConsumer> consumer;
        auto built =
            AmqpConsumer::create(common::amqp::ExchangeKind::fanout(), config->intent_execution_amqp_url,
                                 config->events_exchange_name, config->events_queue_name, "", {});
        // A failed create is only logged; it falls through to the same wait as a dropped stream.
        if (!built) {
            common::log::error(kLogTarget, "Failed to create AMQP consumer: " + built.error().message());
        } else {
            consumer.emplace(std::move(built).value());
            auto stream = consumer->consume(kPrefetchCount);
            if (!stream) {
                common::log::error(kLogTarget, "Failed to create AMQP consumer: " + stream.error().message());
            } else {
                common::log::info(kLogTarget,
                                  "Successfully connected to AMQP broker. Starting events consumer service");
                // Reset before consuming, so a connection that later drops waits only the base
                // delay. A consumer that never opens a stream keeps doubling its delay.
                delay_ms = config->amqp_reconnect_delay_ms;
                consume(stream.value(), runtime, config, clickhouse, discord, telegram);
            }
            // The stream (and with it the consumer's channel) is released here.
        }
        common::log::info(kLogTarget, "Attempting to reconnect in " + std::to_string(delay_ms) + " ms...");
        sleep_for_ms(delay_ms);
        // Doubled only after the wait, so the first wait of a failure streak uses the current
        // delay unchanged.
        delay_ms = next_reconnect_delay(delay_ms, config->amqp_max_reconnect_delay_ms);
        consumer.reset();
    }
}

}  // namespace vigilor
