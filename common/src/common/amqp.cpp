#include "common/amqp.hpp"

#include <amqp.h>
#include <poll.h>
#include <sys/time.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <variant>

#include "common/amqp/detail/connection.hpp"
#include "common/cpu_count.hpp"

namespace common::amqp {
namespace {

// rabbitmq-c sends heartbeats only from inside its calls, so a delivery
// stream wakes up at least every `kReadTickMs` to give it the chance.
constexpr int kReadTickMs = 1000;

constexpr const char* kAlreadyAcknowledged = "the delivery has already been acknowledged";
using detail::bytes_of;
using detail::kChannelClosed;
using detail::text_of;

// The rabbitmq-c view of a FieldTable; valid while the table lives.
class TableView {
public:
    explicit TableView(const FieldTable& table) {
        entries_.reserve(table.size());
        for (const auto& [name, value] : table) {
            amqp_table_entry_t entry;
            std::memset(&entry, 0, sizeof entry);
            entry.key = bytes_of(name);
            std::visit(
                [&entry](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, bool>) {
                        entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
                        entry.value.value.boolean = v ? 1 : 0;
                    } else if constexpr (std::is_same_v<V, std::int32_t>) {
                        entry.value.kind = AMQP_FIELD_KIND_I32;
                        entry.value.value.i32 = v;
                    } else if constexpr (std::is_same_v<V, std::int64_t>) {
                        entry.value.kind = AMQP_FIELD_KIND_I64;
                        entry.value.value.i64 = v;
                    } else if constexpr (std::is_same_v<V, double>) {
                        entry.value.kind = AMQP_FIELD_KIND_F64;
                        entry.value.value.f64 = v;
                    } else {
                        entry.value.kind = AMQP_FIELD_KIND_UTF8;
                        entry.value.value.bytes = bytes_of(v);
                    }
                },
                value);
            entries_.push_back(entry);
        }
    }

    [[nodiscard]] amqp_table_t table() {
        amqp_table_t t;
        t.num_entries = static_cast<int>(entries_.size());
        t.entries = entries_.empty() ? nullptr : entries_.data();
        return t;
    }

private:
    std::vector<amqp_table_entry_t> entries_;
};

}  // namespace

// ------------------------------------------------------------------ Channel

Channel::Channel(std::shared_ptr<detail::Connection> connection, std::uint16_t number)
    : connection_(std::move(connection)), number_(number) {}

Channel::Channel(Channel&& other) noexcept
    : connection_(std::move(other.connection_)), number_(std::exchange(other.number_, 0)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
    Channel old(std::move(*this));
    connection_ = std::move(other.connection_);
    number_ = std::exchange(other.number_, 0);
    return *this;
}

Channel::~Channel() {
    if (!connection_) return;
    const std::lock_guard lock(connection_->mutex);
    connection_->close_channel(number_);
}

// ------------------------------------------------------------- Acknowledger

boost::asio::awaitable<Result<void>> Acknowledger::ack() const {
    const std::shared_ptr<detail::AckState> state = state_;
    if (state->used.exchange(true)) co_return Error(kAlreadyAcknowledged);
    // Sent from here when the connection is free: that spares the reading
    // thread a wake-up per delivery and this coroutine a hand-back.
    if (auto sent = state->channel->try_send(state->tag)) co_return std::move(*sent);
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto initiation = [state, executor](auto completion) {
        detail::AckChannel::hand_over(state->channel, state->tag, std::move(completion), executor);
    };
    Result<void> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<void>)>(
            std::move(initiation), boost::asio::use_awaitable);
    co_return result;
}

std::uint64_t Acknowledger::delivery_tag() const noexcept {
    return state_->tag;
}

// ----------------------------------------------------------- DeliveryStream

DeliveryStream::DeliveryStream(Channel channel, std::string consumer_tag)
    : channel_(std::move(channel)),
      consumer_tag_(std::move(consumer_tag)),
      acks_(std::make_shared<detail::AckChannel>(channel_.connection_, channel_.number())) {}

DeliveryStream::DeliveryStream(DeliveryStream&& other) noexcept
    : channel_(std::move(other.channel_)),
      consumer_tag_(std::move(other.consumer_tag_)),
      acks_(std::move(other.acks_)),
      ended_(std::exchange(other.ended_, true)) {}

DeliveryStream& DeliveryStream::operator=(DeliveryStream&& other) noexcept {
    if (this != &other) {
        if (acks_) acks_->close();
        channel_ = std::move(other.channel_);
        consumer_tag_ = std::move(other.consumer_tag_);
        acks_ = std::move(other.acks_);
        ended_ = std::exchange(other.ended_, true);
    }
    return *this;
}

DeliveryStream::~DeliveryStream() {
    // Acknowledgements fail from here on, before the channel closes: from then
    // on the broker has taken the deliveries back.
    if (acks_) acks_->close();
}

void DeliveryStream::end() {
    ended_ = true;
    acks_->close();
}

Result<void> DeliveryStream::ack(const Acknowledger& acknowledger) {
    if (!acks_ || acknowledger.state_->channel != acks_) {
        return Error("the acknowledger belongs to another delivery stream");
    }
    if (acknowledger.state_->used.exchange(true)) return Error(kAlreadyAcknowledged);
    return acks_->send(acknowledger.state_->tag);
}

std::optional<Result<Delivery>> DeliveryStream::next() {
    if (ended_ || !acks_) return std::nullopt;
    detail::Connection& connection = *channel_.connection_;
    const std::uint16_t channel = channel_.number();
    for (;;) {
        bool buffered = false;
        int socket_fd = -1;
        {
            const std::lock_guard lock(connection.mutex);
            if (!connection.connected || connection.open_channels.count(channel) == 0) {
                end();
                return std::nullopt;
            }
            buffered = amqp_frames_enqueued(connection.state) || amqp_data_in_buffer(connection.state);
            socket_fd = amqp_get_sockfd(connection.state);
        }
        if (!buffered) {
            // Read when the broker has sent something, and also on the
            // periodic tick, so that heartbeats go out.
            pollfd watched{socket_fd, POLLIN, 0};
            (void)::poll(&watched, 1, kReadTickMs);
        }

        const std::lock_guard lock(connection.mutex);
        if (!connection.connected) {
            end();
            return std::nullopt;
        }
        amqp_maybe_release_buffers(connection.state);
        amqp_envelope_t envelope;
        timeval immediately{0, 0};
        const amqp_rpc_reply_t reply = amqp_consume_message(connection.state, &envelope, &immediately, 0);

        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            if (envelope.channel != channel) {
                // Left over from a channel closed earlier on this connection.
                amqp_destroy_envelope(&envelope);
                continue;
            }
            Delivery delivery{text_of(envelope.message.body),
                              Acknowledger(std::make_shared<detail::AckState>(acks_, envelope.delivery_tag)),
                              envelope.redelivered != 0};
            amqp_destroy_envelope(&envelope);
            return Result<Delivery>(std::move(delivery));
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            reply.library_error == AMQP_STATUS_TIMEOUT) {
            continue;
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
            // A method other than basic.deliver; rabbitmq-c put it back first
            // in line.
            amqp_frame_t frame;
            if (amqp_simple_wait_frame(connection.state, &frame) != AMQP_STATUS_OK) {
                connection.connected = false;
                end();
                return std::nullopt;
            }
            if (frame.frame_type != AMQP_FRAME_METHOD) continue;
            switch (frame.payload.method.id) {
                case AMQP_CHANNEL_CLOSE_METHOD:
                    connection.acknowledge_channel_close(frame.channel);
                    break;
                case AMQP_CONNECTION_CLOSE_METHOD:
                    connection.acknowledge_connection_close();
                    break;
                case AMQP_BASIC_CANCEL_METHOD:
                    if (frame.channel == channel) {
                        end();
                        return std::nullopt;
                    }
                    break;
                default:
                    break;
            }
            continue;  // the top of the loop ends the stream when its channel is gone
        }
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
            // channel.close or connection.close while a message was read.
            (void)connection.failure("consuming failed", reply, channel);
            end();
            return std::nullopt;
        }
        Error error = connection.failure("failed to read from the broker connection", reply, channel);
        end();
        return Result<Delivery>(std::move(error));
    }
}

// ----------------------------------------------------------- AmqpConnection

AmqpConnection::AmqpConnection(std::string exchange_name, std::string queue_name,
                               std::shared_ptr<detail::Pool> pool)
    : exchange_name_(std::move(exchange_name)), queue_name_(std::move(queue_name)), pool_(std::move(pool)) {}

Result<AmqpConnection> AmqpConnection::create(std::string_view url, std::string exchange_name,
                                              std::string queue_name) {
    const std::size_t max_size = 2 * available_cpus();
    return AmqpConnection(std::move(exchange_name), std::move(queue_name),
                          std::make_shared<detail::Pool>(std::string(url), max_size));
}

Result<Channel> AmqpConnection::get_channel() const {
    auto taken = pool_->take();
    if (!taken) return std::move(taken).error();
    std::shared_ptr<detail::Connection> connection = std::move(taken).value();
    Result<std::uint16_t> opened = [&connection] {
        const std::lock_guard lock(connection->mutex);
        return connection->open_channel();
    }();
    pool_->give_back(connection);
    if (!opened) return opened.error();
    return Channel(std::move(connection), opened.value());
}

Result<void> AmqpConnection::create_exchange(const ExchangeKind& kind, const FieldTable& arguments) const {
    auto channel = get_channel();
    if (!channel) return std::move(channel).error();
    detail::Connection& connection = *channel->connection_;
    const std::lock_guard lock(connection.mutex);
    TableView table(arguments);
    if (amqp_exchange_declare(connection.state, channel->number(), bytes_of(exchange_name_),
                              bytes_of(kind.type_text()), /*passive=*/0, /*durable=*/1, /*auto_delete=*/0,
                              /*internal=*/0, table.table()) == nullptr) {
        return connection.failure("exchange.declare of exchange '" + exchange_name_ + "' failed",
                                  amqp_get_rpc_reply(connection.state), channel->number());
    }
    return {};
}

Result<void> AmqpConnection::create_queue(const FieldTable& arguments) const {
    auto channel = get_channel();
    if (!channel) return std::move(channel).error();
    detail::Connection& connection = *channel->connection_;
    const std::lock_guard lock(connection.mutex);
    TableView table(arguments);
    if (amqp_queue_declare(connection.state, channel->number(), bytes_of(queue_name_), /*passive=*/0,
                           /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/0, table.table()) == nullptr) {
        return connection.failure("queue.declare of queue '" + queue_name_ + "' failed",
                                  amqp_get_rpc_reply(connection.state), channel->number());
    }
    return {};
}

Result<void> AmqpConnection::bind_queue(std::string_view routing_key, const FieldTable& arguments) const {
    auto channel = get_channel();
    if (!channel) return std::move(channel).error();
    detail::Connection& connection = *channel->connection_;
    const std::lock_guard lock(connection.mutex);
    TableView table(arguments);
    if (amqp_queue_bind(connection.state, channel->number(), bytes_of(queue_name_), bytes_of(exchange_name_),
                        bytes_of(routing_key), table.table()) == nullptr) {
        return connection.failure(
            "queue.bind of queue '" + queue_name_ + "' to exchange '" + exchange_name_ + "' failed",
            amqp_get_rpc_reply(connection.state), channel->number());
    }
    return {};
}

Result<DeliveryStream> AmqpConnection::get_consumer(std::uint16_t prefetch_count) const {
    auto channel = get_channel();
    if (!channel) return std::move(channel).error();
    std::string consumer_tag;
    {
        detail::Connection& connection = *channel->connection_;
        const std::lock_guard lock(connection.mutex);
        if (amqp_basic_qos(connection.state, channel->number(), /*prefetch_size=*/0, prefetch_count,
                           /*global=*/0) == nullptr) {
            return connection.failure("basic.qos failed", amqp_get_rpc_reply(connection.state),
                                      channel->number());
        }
        const amqp_basic_consume_ok_t* consume_ok =
            amqp_basic_consume(connection.state, channel->number(), bytes_of(queue_name_), amqp_empty_bytes,
                               /*no_local=*/0, /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
        if (consume_ok == nullptr) {
            return connection.failure("basic.consume of queue '" + queue_name_ + "' failed",
                                      amqp_get_rpc_reply(connection.state), channel->number());
        }
        consumer_tag = text_of(consume_ok->consumer_tag);
    }
    return DeliveryStream(std::move(channel).value(), std::move(consumer_tag));
}

}  // namespace common::amqp
