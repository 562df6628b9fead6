#include "common/amqp.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "common/cpu_count.hpp"

namespace common::amqp {

namespace {

// Proposed to the broker, which may lower it. rabbitmq-c sends heartbeats
// only from inside its calls, so a delivery stream wakes up at least every
// `kReadTickMs` to give it the chance.
constexpr int kHeartbeatSeconds = 60;
constexpr int kReadTickMs = 1000;

constexpr const char* kAlreadyAcknowledged = "the delivery has already been acknowledged";
constexpr const char* kChannelClosed = "the delivery's channel is closed";

amqp_bytes_t bytes_of(std::string_view text) {
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());  // rabbitmq-c only reads it
    return bytes;
}

std::string text_of(amqp_bytes_t bytes) {
    if (bytes.len == 0) return {};
    return {static_cast<const char*>(bytes.bytes), bytes.len};
}

// Moves this thread's OpenSSL error queue into `causes`.
void take_openssl_errors(std::vector<std::string>& causes) {
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        causes.emplace_back(text);
    }
}

// Makes OpenSSL check the broker's certificate against the URL's host: its
// IP address entries when the host is an IP address (an IPv6 address comes
// out of the URL without brackets, and a zone after '%' is dropped, since
// certificates name no zones), otherwise its DNS names, or its common name
// when it has no DNS names. A wildcard only stands for a whole left-most
// label. Returns false when OpenSSL does not take the name.
bool expect_peer_name(SSL_CTX* context, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string address = ipv6 ? host.substr(0, host.find('%')) : host;
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) == 1;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// rabbitmq-c lets the TLS handshake finish and then reports no more than
// "SSL peer cert verification failed". While a connection is being opened,
// the SSL context holds (under this ex-data index) where its certificate
// check writes OpenSSL's first reason for refusing the certificate.
int verify_error_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The certificate check's callback: records the first failure and changes
// no verdict.
int remember_verify_error(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok != 0) return preverify_ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) return preverify_ok;
    auto* first = static_cast<int*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verify_error_index()));
    if (first != nullptr && *first == X509_V_OK) *first = X509_STORE_CTX_get_error(store);
    return preverify_ok;
}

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

std::string describe_broker_close(const amqp_method_t& method) {
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        return "the broker closed the channel: " + std::to_string(close->reply_code) + " " +
               text_of(close->reply_text);
    }
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        return "the broker closed the connection: " + std::to_string(close->reply_code) + " " +
               text_of(close->reply_text);
    }
    return std::string("unexpected reply from the broker: ") + amqp_method_name(method.id);
}

}  // namespace

namespace detail {

// One broker connection. Every use of `state` and of the fields below
// happens under `mutex`. `connected` turns false for good once the
// connection failed or the broker closed it.
class Connection;
class AckChannel;

using AckCompletion = boost::asio::any_completion_handler<void(Result<void>)>;

// An acknowledgement that found its connection's lock taken: sent by whoever
// releases the lock next; its result goes to `completion` on `work`.
struct HandedOverAck {
    std::shared_ptr<AckChannel> channel;
    std::uint64_t tag = 0;
    AckCompletion completion;
    boost::asio::any_io_executor work;  // keeps the acknowledger's executor busy
};

// The lock of one broker connection. Releasing it also sends the
// acknowledgements handed over while it was held, so that an acknowledger
// never waits for the lock (which the reading thread holds while rabbitmq-c
// reads a whole message) and its acknowledgement still goes out as soon as
// the lock is free.
class ConnectionMutex {
public:
    explicit ConnectionMutex(Connection& connection) : connection_(connection) {}
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock();

private:
    Connection& connection_;
    std::mutex mutex_;
};

class Connection {
public:
    explicit Connection(amqp_connection_state_t s) : state(s) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes the connection (connection.close, reply code 200) when it is
    // still up, then frees it. Acknowledgements still handed over fail.
    ~Connection();

    static Result<std::shared_ptr<Connection>> open(const std::string& url);

    Result<std::uint16_t> open_channel();
    void close_channel(std::uint16_t number);

    // Converts a failed reply into an error and keeps the bookkeeping true:
    // a broker's channel.close or connection.close is answered with its
    // close-ok, and a library failure marks the connection as gone (after
    // one, rabbitmq-c's connection state cannot be trusted).
    Error failure(std::string what, const amqp_rpc_reply_t& reply, std::uint16_t channel);

    void acknowledge_channel_close(std::uint16_t channel);
    void acknowledge_connection_close();

    // Whether the connection can be reused. With no channel open nobody
    // reads it, so what the broker sent meanwhile (heartbeats, or a
    // connection.close) is read here first.
    bool still_connected();

    // Queues `ack` and sends it at once when the lock is free; otherwise the
    // lock's holder sends it when it releases the lock.
    void hand_over(HandedOverAck ack);
    // Sends the acknowledgements handed over so far; the caller holds the
    // lock.
    void send_handed_over();

    ConnectionMutex mutex{*this};
    std::mutex handed_over_mutex;
    std::vector<HandedOverAck> handed_over;
    std::atomic<bool> has_handed_over{false};

    amqp_connection_state_t state;
    bool connected = false;
    std::set<std::uint16_t> open_channels;
    std::uint16_t channel_max = 65535;
    std::uint16_t next_channel = 1;
};

Result<std::shared_ptr<Connection>> Connection::open(const std::string& url) {
    // amqp_parse_url cuts its input into pieces in place.
    std::vector<char> text(url.begin(), url.end());
    text.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    // The URL text may hold credentials: it is never part of an error.
    if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) {
        return Error("the broker URL is not a valid amqp or amqps URL");
    }
    amqp_connection_state_t state = amqp_new_connection();
    if (state == nullptr) return Error("failed to create a broker connection", {"out of memory"});
    auto connection = std::make_shared<Connection>(state);
    const std::lock_guard lock(connection->mutex);

    amqp_socket_t* socket = info.ssl != 0 ? amqp_ssl_socket_new(state) : amqp_tcp_socket_new(state);
    if (socket == nullptr) {
        return Error("failed to create a broker connection",
                     {info.ssl != 0 ? "could not create a TLS socket" : "could not create a TCP socket"});
    }
    const std::string host = info.host;
    SSL_CTX* context = nullptr;
    int verify_error = X509_V_OK;
    if (info.ssl != 0) {
        amqp_ssl_socket_set_verify_peer(socket, 1);
        // The library's own name check knows no IP addresses; OpenSSL checks
        // the name instead, as part of the peer verification.
        amqp_ssl_socket_set_verify_hostname(socket, 0);
        context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        ERR_clear_error();
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
            std::vector<std::string> causes;
            take_openssl_errors(causes);
            return Error("failed to load the system trust store", std::move(causes));
        }
        if (!expect_peer_name(context, host)) {
            std::vector<std::string> causes{"the host name cannot be checked against a certificate"};
            take_openssl_errors(causes);
            return Error("failed to set up TLS for the broker connection", std::move(causes));
        }
        SSL_CTX_set_ex_data(context, verify_error_index(), &verify_error);
        SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), remember_verify_error);
    }

    const std::string where =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(info.port);
    ERR_clear_error();
    const int status = amqp_socket_open(socket, info.host, info.port);
    if (context != nullptr) SSL_CTX_set_ex_data(context, verify_error_index(), nullptr);
    if (status != AMQP_STATUS_OK) {
        std::vector<std::string> causes{amqp_error_string2(status)};
        if (verify_error != X509_V_OK) causes.emplace_back(X509_verify_cert_error_string(verify_error));
        take_openssl_errors(causes);
        return Error("failed to connect to the broker at " + where, std::move(causes));
    }
    connection->connected = true;
    // rabbitmq-c merges this into its default client properties. Without the
    // capability the broker cancels a consumer (its queue deleted, say)
    // silently, and the delivery stream could never end for that reason.
    amqp_table_entry_t capability;
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table.num_entries = 1;
    property.value.value.table.entries = &capability;
    const amqp_table_t properties{1, &property};
    const amqp_rpc_reply_t reply =
        amqp_login_with_properties(state, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                   &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        Error error = connection->failure("failed to log in to the broker at " + where, reply, 0);
        connection->connected = false;
        return error;
    }
    const int channel_max = amqp_get_channel_max(state);
    if (channel_max > 0 && channel_max < 65535)
        connection->channel_max = static_cast<std::uint16_t>(channel_max);
    return connection;
}

Result<std::uint16_t> Connection::open_channel() {
    if (!connected) return Error("failed to open a channel", {"the connection is closed"});
    std::uint16_t number = 0;
    for (std::uint32_t tried = 0; tried < channel_max && number == 0; ++tried) {
        const std::uint16_t candidate = next_channel;
        next_channel =
            candidate >= channel_max ? std::uint16_t{1} : static_cast<std::uint16_t>(candidate + 1);
        if (open_channels.count(candidate) == 0) number = candidate;
    }
    if (number == 0)
        return Error("failed to open a channel", {"every channel number of the connection is in use"});
    if (amqp_channel_open(state, number) == nullptr) {
        return failure("failed to open a channel", amqp_get_rpc_reply(state), number);
    }
    open_channels.insert(number);
    return number;
}

void Connection::close_channel(std::uint16_t number) {
    if (open_channels.erase(number) == 0 || !connected) return;
    const amqp_rpc_reply_t reply = amqp_channel_close(state, number, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) (void)failure("failed to close a channel", reply, number);
    amqp_maybe_release_buffers_on_channel(state, number);
}

Error Connection::failure(std::string what, const amqp_rpc_reply_t& reply, std::uint16_t channel) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_SERVER_EXCEPTION: {
            std::string cause = describe_broker_close(reply.reply);
            if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) acknowledge_channel_close(channel);
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) acknowledge_connection_close();
            return Error(std::move(what), {std::move(cause)});
        }
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            connected = false;
            return Error(std::move(what), {amqp_error_string2(reply.library_error)});
        case AMQP_RESPONSE_NONE:
        case AMQP_RESPONSE_NORMAL:
            break;
    }
    connected = false;
    return Error(std::move(what), {"the client library gave no reply"});
}

void Connection::acknowledge_channel_close(std::uint16_t channel) {
    open_channels.erase(channel);
    if (!connected) return;
    amqp_channel_close_ok_t close_ok;
    std::memset(&close_ok, 0, sizeof close_ok);
    if (amqp_send_method(state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok) != AMQP_STATUS_OK) {
        connected = false;
    }
    amqp_maybe_release_buffers_on_channel(state, channel);
}

void Connection::acknowledge_connection_close() {
    if (connected) {
        amqp_connection_close_ok_t close_ok;
        std::memset(&close_ok, 0, sizeof close_ok);
        (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    }
    connected = false;
    open_channels.clear();
}

bool Connection::still_connected() {
    if (!connected) return false;
    if (!open_channels.empty()) return true;
    pollfd socket{amqp_get_sockfd(state), POLLIN, 0};
    if (!amqp_frames_enqueued(state) && !amqp_data_in_buffer(state) && ::poll(&socket, 1, 0) <= 0)
        return true;
    while (connected) {
        amqp_frame_t frame;
        timeval immediately{0, 0};
        const int status = amqp_simple_wait_frame_noblock(state, &frame, &immediately);
        if (status == AMQP_STATUS_TIMEOUT) break;
        if (status != AMQP_STATUS_OK) {
            connected = false;
        } else if (frame.frame_type == AMQP_FRAME_METHOD &&
                   frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
            acknowledge_connection_close();
        }
    }
    if (connected) amqp_maybe_release_buffers(state);
    return connected;
}

// The pool: at most `max_size` connections, idle ones reused oldest first,
// waiting without limit when all are taken.
class Pool {
public:
    Pool(std::string url, std::size_t max_size) : url_(std::move(url)), max_size_(max_size) {}

    Result<std::shared_ptr<Connection>> take() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!idle_.empty()) {
                std::shared_ptr<Connection> candidate = std::move(idle_.front());
                idle_.pop_front();
                lock.unlock();
                bool usable = false;
                {
                    const std::lock_guard connection_lock(candidate->mutex);
                    usable = candidate->still_connected();
                }
                if (usable) return candidate;
                candidate.reset();
                lock.lock();
                --size_;
            }
            if (size_ < max_size_) {
                ++size_;
                lock.unlock();
                auto opened = Connection::open(url_);
                if (!opened) {
                    lock.lock();
                    --size_;
                    changed_.notify_one();
                }
                return opened;
            }
            changed_.wait(lock);
        }
    }

    void give_back(std::shared_ptr<Connection> connection) {
        {
            const std::lock_guard lock(mutex_);
            idle_.push_back(std::move(connection));
        }
        changed_.notify_one();
    }

private:
    const std::string url_;
    const std::size_t max_size_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Connection>> idle_;  // front: idle longest
    std::size_t size_ = 0;                          // idle plus taken
};

// Where the acknowledgers of one delivery stream send their basic.ack: the
// stream's channel on its connection. It does not keep the connection
// alive; once the connection has gone, or the stream has ended or been
// released, every acknowledgement fails.
class AckChannel {
public:
    AckChannel(const std::shared_ptr<Connection>& connection, std::uint16_t number)
        : connection_(connection), number_(number) {}

    // basic.ack of `tag`, multiple = false, sent by the calling thread when
    // the connection's lock is free; nothing when it is taken.
    std::optional<Result<void>> try_send(std::uint64_t tag) {
        const std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return Result<void>(Error(kChannelClosed));
        std::unique_lock lock(connection->mutex, std::try_to_lock);
        if (!lock) return std::nullopt;
        return send_locked(*connection, tag);
    }

    // basic.ack of `tag` sent by the calling thread, which may wait for the
    // connection's lock: for the reading thread itself.
    Result<void> send(std::uint64_t tag) {
        const std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return Error(kChannelClosed);
        const std::lock_guard lock(connection->mutex);
        return send_locked(*connection, tag);
    }

    // Hands `tag` over to the connection, to be sent by whoever holds its
    // lock when that one releases it; `completion` gets the result on
    // `executor`.
    static void hand_over(const std::shared_ptr<AckChannel>& self, std::uint64_t tag,
                          AckCompletion completion, const boost::asio::any_io_executor& executor) {
        HandedOverAck ack{self, tag, std::move(completion),
                          boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)};
        if (const std::shared_ptr<Connection> connection = self->connection_.lock()) {
            connection->hand_over(std::move(ack));
        } else {
            complete(std::move(ack), Error(kChannelClosed));
        }
    }

    // basic.ack of `tag` on this channel; the caller holds `connection`'s
    // lock.
    Result<void> send_locked(Connection& connection, std::uint64_t tag) {
        if (closed_.load(std::memory_order_acquire) || !connection.connected ||
            connection.open_channels.count(number_) == 0) {
            return Error(kChannelClosed);
        }
        if (const int status = amqp_basic_ack(connection.state, number_, tag, 0); status != AMQP_STATUS_OK) {
            connection.connected = false;
            return Error("failed to send basic.ack", {amqp_error_string2(status)});
        }
        return {};
    }

    // Hands `result` to the acknowledger that waits for it.
    static void complete(HandedOverAck ack, Result<void> result) {
        auto work = std::move(ack.work);
        boost::asio::post(work,
                          [completion = std::move(ack.completion), result = std::move(result)]() mutable {
                              std::move(completion)(std::move(result));
                          });
    }

    // From now on every acknowledgement fails, those handed over and not yet
    // sent included. Called by the stream when it ends and before it closes
    // its channel.
    void close() noexcept { closed_.store(true, std::memory_order_release); }

private:
    const std::weak_ptr<Connection> connection_;
    const std::uint16_t number_;
    std::atomic<bool> closed_{false};
};

void ConnectionMutex::unlock() {
    mutex_.unlock();
    // An acknowledgement handed over while the lock was held goes out now,
    // from this thread, unless another thread has taken the lock meanwhile:
    // that one sends it when it releases the lock in turn.
    while (connection_.has_handed_over.load() && mutex_.try_lock()) {
        connection_.send_handed_over();
        mutex_.unlock();
    }
}

void Connection::hand_over(HandedOverAck ack) {
    {
        const std::lock_guard lock(handed_over_mutex);
        handed_over.push_back(std::move(ack));
        has_handed_over.store(true);
    }
    if (mutex.try_lock()) mutex.unlock();
}

void Connection::send_handed_over() {
    std::vector<HandedOverAck> acks;
    {
        const std::lock_guard lock(handed_over_mutex);
        acks.swap(handed_over);
        has_handed_over.store(false);
    }
    for (auto& ack : acks) {
        Result<void> result = ack.channel->send_locked(*this, ack.tag);
        AckChannel::complete(std::move(ack), std::move(result));
    }
}

Connection::~Connection() {
    try {
        for (auto& ack : handed_over) AckChannel::complete(std::move(ack), Error(kChannelClosed));
    } catch (...) {
        // Out of memory for a hand-back: that acknowledger's coroutine is
        // never resumed, which is all a destructor can do about it.
    }
    if (connected) (void)amqp_connection_close(state, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state);
}

// What the copies of one delivery's acknowledger share.
struct AckState {
    AckState(std::shared_ptr<AckChannel> c, std::uint64_t t) : channel(std::move(c)), tag(t) {}
    const std::shared_ptr<AckChannel> channel;
    const std::uint64_t tag;
    std::atomic<bool> used{false};
};

}  // namespace detail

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
