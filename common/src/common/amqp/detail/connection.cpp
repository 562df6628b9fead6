#include "common/amqp/detail/connection.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>

namespace common::amqp::detail {
namespace {

// Proposed to the broker, which may lower it.
constexpr int kHeartbeatSeconds = 60;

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

// What the last owner of `connection` does when it lets go: close it and
// free rabbitmq-c's state, on its own thread. The object stays until its
// last holder lets go.
std::shared_ptr<Connection> owners_handle(std::shared_ptr<Connection> connection) {
    Connection* object = connection.get();
    return {object, [held = std::move(connection)](Connection* c) mutable {
                {
                    const std::lock_guard lock(c->mutex);
                    if (c->connected) (void)amqp_connection_close(c->state, AMQP_REPLY_SUCCESS);
                    c->connected = false;
                    c->open_channels.clear();
                    amqp_destroy_connection(c->state);
                }
                held.reset();
            }};
}

}  // namespace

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
    auto connection = owners_handle(std::make_shared<Connection>(state));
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

// A hand-over and a release meet in two steps each: the handing-over thread
// raises the flag and then tries the lock, the releasing thread releases the
// lock and then reads the flag. The fences between the steps make sure at
// least one of them sees the other's first step, so no acknowledgement waits
// for a later release.
void ConnectionMutex::unlock() {
    mutex_.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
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
    std::atomic_thread_fence(std::memory_order_seq_cst);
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
    // rabbitmq-c's state was freed by the last owner (see owners_handle).
}

}  // namespace common::amqp::detail
