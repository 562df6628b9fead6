// The service's consumer set-up: declares a durable exchange and a durable
// queue, binds them, and opens the one consumer the service reads from.
//
// `create` stops at the first failing step and releases everything it built
// (channels, connections, the pool). Its error message is one of:
//   "[AmqpConsumerClient] Failed to establish amqp connection: " + cause
//   "[AmqpConsumerClient] Failed to declare exchange: " + cause
//   "[AmqpConsumerClient] Failed to create consumer queue: " + cause
//   "[AmqpConsumerClient] Failed to bind queue: " + queue + " to routing key: " + routing key
// where the cause is the failing step's error in its detailed form
// (`common::Error::detailed()`); the bind failure carries no cause. An
// unreachable broker fails the exchange step, which opens the first
// connection. Like the rest of the broker layer, the calls block the calling
// thread and log nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/amqp.hpp"
#include "common/result.hpp"

namespace common::clients::amqp_consumer {

class AmqpConsumer {
public:
    // A new pool for `url`, then exchange.declare, queue.declare and
    // queue.bind, each on a channel of its own.
    [[nodiscard]] static Result<AmqpConsumer> create(const amqp::ExchangeKind& kind, std::string_view url,
                                                     std::string_view exchange_name,
                                                     std::string_view queue_name,
                                                     std::string_view routing_key,
                                                     const amqp::FieldTable& arguments);

    // Opens the consumer: basic.qos with `prefetch_count`, then basic.consume
    // with manual acknowledgement, on a further channel.
    [[nodiscard]] Result<amqp::DeliveryStream> consume(std::uint16_t prefetch_count) const {
        return connection_.get_consumer(prefetch_count);
    }

    [[nodiscard]] const amqp::AmqpConnection& connection() const noexcept { return connection_; }

private:
    explicit AmqpConsumer(amqp::AmqpConnection connection) : connection_(std::move(connection)) {}

    amqp::AmqpConnection connection_;
};

}  // namespace common::clients::amqp_consumer
