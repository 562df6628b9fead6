/*
 * Builds a consumer in four steps on one amqp::AmqpConnection: open the connection for the url and
 * names, declare the exchange, declare the queue, then bind it with the routing key. Each failing
 * step returns at once with its prefixed message, so later steps only run on a connection whose
 * earlier steps succeeded. On success the connection is moved into the consumer, which opens
 * deliveries through it.
 */
#include "common/clients/amqp_consumer.hpp"

#include <string>

namespace common::clients::amqp_consumer {

Result<AmqpConsumer> AmqpConsumer::create(const amqp::ExchangeKind& kind, std::string_view url,
                                          std::string_view exchange_name, std::string_view queue_name,
                                          std::string_view routing_key, const amqp::FieldTable& arguments) {
    auto connection = amqp::AmqpConnection::create(url, std::string(exchange_name), std::string(queue_name));
    if (!connection) {
        return Error("[AmqpConsumerClient] Failed to establish amqp connection: " +
                     connection.error().detailed());
    }
    if (auto declared = connection->create_exchange(kind, arguments); !declared) {
        return Error("[AmqpConsumerClient] Failed to declare exchange: " + declared.error().detailed());
    }
    if (auto declared = connection->create_queue(arguments); !declared) {
        return Error("[AmqpConsumerClient] Failed to create consumer queue: " + declared.error().detailed());
    }
    // The same arguments table goes to the exchange, the queue and the bind.
    if (auto bound = connection->bind_queue(routing_key, arguments); !bound) {
        return Error("[AmqpConsumerClient] Failed to bind queue: " + std::string(queue_name) +
                     " to routing key: " + std::string(routing_key));
    }
    return AmqpConsumer(std::move(connection).value());
}

}  // namespace common::clients::amqp_consumer
