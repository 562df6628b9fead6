// The broker connection layer: a pool of AMQP 0-9-1 connections to one
// broker URL (amqp or amqps), fresh channels for every piece of work, the
// declarations of one exchange and one queue, their binding, and consumers
// with a prefetch limit and manual acknowledgement.
//
// Threading. A broker connection is not thread-safe, so every protocol step
// on it runs under that connection's own lock, and a delivery stream reads
// its connection on the one thread that calls `DeliveryStream::next`. The
// calls of this module block the calling thread until the broker answers;
// none of them sets a time-out of its own (a negotiated 60-second heartbeat
// bounds waits on a connection that has gone silent). Acknowledgers may be
// used from any thread or coroutine while the stream goes on reading, and
// never block their thread on the connection's lock (see Acknowledger).
//
// Failures. Every operation reports failure as a `common::Error` whose
// message names the step that failed ("failed to connect to the broker at
// host:port", "exchange.declare of exchange 'x' failed") and whose cause
// says why: the client library's text, or the broker's reply code and text
// when the broker closed the channel or the connection. The URL text, which
// may hold credentials, is never part of an error. Nothing here logs or
// retries.
//
// TLS. An amqps URL connects with the broker's certificate checked against
// the system trust store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) and against the URL's host: a host name must match one
// of the certificate's DNS names (its common name when it has none), an IP
// address (IPv4, or IPv6 in brackets) one of its IP addresses. A refused
// certificate fails the connection with "SSL peer cert verification failed"
// followed by OpenSSL's reason ("hostname mismatch", "IP address mismatch",
// "unable to get local issuer certificate", ...).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace common::amqp {

namespace detail {
class Connection;
class Pool;
class AckChannel;
struct AckState;
}  // namespace detail

// The type of an exchange: one of the four built-in types or a custom type
// name sent exactly as given.
class ExchangeKind {
public:
    static ExchangeKind direct() { return ExchangeKind("direct"); }
    static ExchangeKind fanout() { return ExchangeKind("fanout"); }
    static ExchangeKind headers() { return ExchangeKind("headers"); }
    static ExchangeKind topic() { return ExchangeKind("topic"); }
    static ExchangeKind custom(std::string type_name) { return ExchangeKind(std::move(type_name)); }

    // The exchange type text of exchange.declare.
    [[nodiscard]] const std::string& type_text() const noexcept { return text_; }

private:
    explicit ExchangeKind(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// An AMQP field table (names mapped to typed values), written in the order
// of its entries. Values: boolean ('t'), 32-bit signed ('I'), 64-bit signed
// ('l'), double ('d') and long string ('S').
using FieldValue = std::variant<bool, std::int32_t, std::int64_t, double, std::string>;
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

// An open channel on one pooled connection. The handle keeps its connection
// alive; releasing the last handle of an open channel closes it
// (channel.close, reply code 200) when its connection is still up.
class Channel {
public:
    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    [[nodiscard]] std::uint16_t number() const noexcept { return number_; }

private:
    friend class AmqpConnection;
    friend class DeliveryStream;
    Channel(std::shared_ptr<detail::Connection> connection, std::uint16_t number);

    std::shared_ptr<detail::Connection> connection_;
    std::uint16_t number_ = 0;
};

// Acknowledges one delivery. Copies acknowledge the same delivery, and only
// one acknowledgement per delivery is accepted: every later use fails with
// "the delivery has already been acknowledged". Once the delivery's stream
// has ended or has been released, acknowledging fails at once with "the
// delivery's channel is closed" (the broker then delivers the message again).
// Releasing an acknowledger unused sends nothing.
class Acknowledger {
public:
    // basic.ack of this delivery, multiple = false, from any thread or
    // coroutine. Sent at once by the calling thread, without suspending, when
    // the connection's lock is free. When another thread holds it (the
    // reading thread holds it for as long as rabbitmq-c takes to read a whole
    // message), the coroutine suspends and that thread sends the basic.ack as
    // it releases the lock; the result comes back on the coroutine's
    // executor. The calling thread never waits for the lock.
    [[nodiscard]] boost::asio::awaitable<Result<void>> ack() const;

    [[nodiscard]] std::uint64_t delivery_tag() const noexcept;

private:
    friend class DeliveryStream;
    explicit Acknowledger(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::AckState> state_;
};

// One message delivered to a consumer.
struct Delivery {
    std::string body;
    Acknowledger acknowledger;
    bool redelivered = false;
};

// The deliveries of one consumer, read one at a time on one thread. Holds
// the consumer's channel open for as long as it exists; releasing it closes
// the channel, so the broker takes back every delivery not yet acknowledged.
class DeliveryStream {
public:
    DeliveryStream(DeliveryStream&&) noexcept;
    DeliveryStream& operator=(DeliveryStream&&) noexcept;
    DeliveryStream(const DeliveryStream&) = delete;
    DeliveryStream& operator=(const DeliveryStream&) = delete;
    ~DeliveryStream();

    // Blocks until the next item: a delivery, an error item (a failure of the
    // connection, after which the stream ends), or nothing when the stream
    // has ended: the broker closed the channel or the connection, cancelled
    // the consumer, or the connection failed. While it waits it lets the
    // client send heartbeats, waking at least once a second.
    [[nodiscard]] std::optional<Result<Delivery>> next();

    // basic.ack of `acknowledger`'s delivery, sent at once by the calling
    // thread, without a coroutine; the same once-only and closed-channel
    // rules as `Acknowledger::ack` apply.
    Result<void> ack(const Acknowledger& acknowledger);

    [[nodiscard]] const std::string& consumer_tag() const noexcept { return consumer_tag_; }

private:
    friend class AmqpConnection;
    DeliveryStream(Channel channel, std::string consumer_tag);

    void end();

    Channel channel_;
    std::string consumer_tag_;
    std::shared_ptr<detail::AckChannel> acks_;
    bool ended_ = false;
};

// A pool of connections to one broker plus the names of one exchange and
// one queue. Cheap to copy (the copies share the pool); never modified
// after construction; the pool is released with the last copy.
class AmqpConnection {
public:
    // Builds the pool (at most twice as many connections as available CPUs)
    // without opening a connection. `url` is kept as given and read only when
    // a connection is opened, so a bad URL fails the first `get_channel`.
    // Building the pool cannot fail with its fixed settings.
    [[nodiscard]] static Result<AmqpConnection> create(std::string_view url, std::string exchange_name,
                                                       std::string queue_name);

    // A newly opened channel on a pooled connection (the idle connection
    // that has waited longest, or a new one). Waits without limit while all
    // connections of the pool are taken.
    [[nodiscard]] Result<Channel> get_channel() const;

    // exchange.declare of `exchange_name`: durable, not auto-delete, not
    // internal, on a channel of its own.
    [[nodiscard]] Result<void> create_exchange(const ExchangeKind& kind, const FieldTable& arguments) const;
    // queue.declare of `queue_name`: durable, not exclusive, not auto-delete.
    [[nodiscard]] Result<void> create_queue(const FieldTable& arguments) const;
    // queue.bind of `queue_name` to `exchange_name` with `routing_key`.
    [[nodiscard]] Result<void> bind_queue(std::string_view routing_key, const FieldTable& arguments) const;
    // basic.qos (prefetch count, global false) and basic.consume of
    // `queue_name` with manual acknowledgement and a broker-assigned tag.
    [[nodiscard]] Result<DeliveryStream> get_consumer(std::uint16_t prefetch_count) const;

    [[nodiscard]] const std::string& exchange_name() const noexcept { return exchange_name_; }
    [[nodiscard]] const std::string& queue_name() const noexcept { return queue_name_; }

private:
    AmqpConnection(std::string exchange_name, std::string queue_name, std::shared_ptr<detail::Pool> pool);

    std::string exchange_name_;
    std::string queue_name_;
    std::shared_ptr<detail::Pool> pool_;
};

}  // namespace common::amqp
