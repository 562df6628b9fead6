#include "vigilor/clickhouse_client/detail/http.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <tuple>

#include "common/ascii.hpp"
#include "common/url_encoding.hpp"

namespace vigilor::clickhouse_client::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using common::Error;
using common::Result;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A reply to an INSERT is a few bytes, an error text a few kilobytes; a reply
// beyond this is no ClickHouse reply and is not read further.
constexpr std::uint64_t kReplyLimit = 64ULL << 20;
constexpr std::size_t kReadBuffer = std::size_t{16} * 1024;

using Parser = http::response_parser<http::string_body>;

// One connection to the server. The plain socket carries the requests
// itself; for https the TLS stream sits on it. While a request runs, a timer
// keeps its deadline: when it passes, the socket is closed, which ends
// whatever operation is pending or comes next.
struct Connection {
    Connection(const asio::any_io_executor& executor, asio::ssl::context* context)
        : socket(executor), timer(executor) {
        if (context) tls.emplace(socket, *context);
        // Room for a whole reply in one read.
        buffer.reserve(kReadBuffer);
    }

    tcp::socket socket;
    std::optional<asio::ssl::stream<tcp::socket&>> tls;
    beast::flat_buffer buffer;  // empty whenever the connection is idle
    asio::steady_timer timer;  // expires at the current request's deadline, never when idle
    bool expired = false;  // a deadline passed and the socket was closed
    Clock::time_point idle_since;
};

// Gives `connection` until `deadline` for what follows, in place of any
// earlier deadline.
void watch(const std::shared_ptr<Connection>& connection, Clock::time_point deadline) {
    connection->timer.expires_at(deadline);
    connection->timer.async_wait(
        [weak = std::weak_ptr<Connection>(connection)](boost::system::error_code ec) {
            const std::shared_ptr<Connection> c = weak.lock();
            if (ec || !c) return;
            // A wait that completed just before the deadline was moved (a
            // connect finishing at its limit, a request ending at its own)
            // still runs; the deadline it was for no longer holds.
            if (c->timer.expiry() > Clock::now()) return;
            c->expired = true;
            boost::system::error_code ignored;
            c->socket.close(ignored);
        });
}

// The request on `connection` has ended; its deadline no longer holds (nor
// keeps the io_context running).
void unwatch(Connection& connection) { connection.timer.expires_at(Clock::time_point::max()); }

// Whether an idle connection can carry another request: the server has
// neither closed it nor sent anything, as far as the socket tells without
// waiting.
bool still_open(Connection& connection) {
    char byte = 0;
    const ssize_t got = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle connections of one io_context, for every client that has run on
// it. Living in the io_context, they are destroyed with it, never after.
// Each request that takes or gives back a connection first closes those idle
// for `kIdleLimit` or longer; an io_context that gets no more requests keeps
// its few idle connections (half-closed once the server's keep-alive time
// has passed) until it does. A timer would close them sooner, but would also
// keep every io_context that ever sent a request running for that long.
class IdleConnections : public asio::execution_context::service {
public:
    using key_type = IdleConnections;
    static inline asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

    explicit IdleConnections(asio::execution_context& context) : service(context) {}

    // The connection of `owner` given back last that is still usable, or
    // nothing. Those found closed on the way are dropped.
    std::shared_ptr<Connection> take(std::uint64_t owner, Clock::time_point now) {
        drop_stale(now);
        for (;;) {
            const auto last =
                std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& e) { return e.owner == owner; });
            if (last == idle_.rend()) return nullptr;
            std::shared_ptr<Connection> connection = std::move(last->connection);
            idle_.erase(std::next(last).base());
            if (still_open(*connection)) return connection;
        }
    }

    void give_back(std::uint64_t owner, std::shared_ptr<Connection> connection, Clock::time_point now) {
        connection->idle_since = now;
        drop_stale(now);
        idle_.push_back(Idle{owner, std::move(connection)});
    }

private:
    void shutdown() override { idle_.clear(); }

    void drop_stale(Clock::time_point now) {
        std::erase_if(idle_, [&](const Idle& e) { return now - e.connection->idle_since >= kIdleLimit; });
    }

    struct Idle {
        std::uint64_t owner;
        std::shared_ptr<Connection> connection;
    };
    std::vector<Idle> idle_;  // the last given back last
};

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// The name look-ups of one client's host. Asio runs look-ups on one thread
// per io_context, one after another, and a look-up inside getaddrinfo cannot
// be cancelled: so at most one runs at a time, every connection being opened
// meanwhile (on any io_context) waits for that one, and its answer serves
// new connections for `kLookupLifetime` afterwards, or until a connect to it
// is refused or finds no route. A waiter gives up at its own deadline and
// leaves the look-up to finish for the next ones.
class HostResolver : public std::enable_shared_from_this<HostResolver> {
public:
    using Answer = std::shared_ptr<const std::vector<tcp::endpoint>>;

    HostResolver(std::string host, std::uint16_t port) : host_(std::move(host)), port_(std::to_string(port)) {}

    // The host's addresses, from the kept answer or from a look-up that ends
    // by `deadline`.
    asio::awaitable<Result<Answer>> resolve(Clock::time_point deadline) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        Answer kept;
        std::shared_ptr<Waiter> waiter;
        {
            const std::lock_guard lock(mutex_);
            if (answer_ && Clock::now() - answered_at_ < kLookupLifetime) {
                kept = answer_;
            } else {
                std::shared_ptr<Lookup> lookup = lookup_.lock();
                if (!lookup) {
                    lookup = std::make_shared<Lookup>(executor);
                    lookup_ = lookup;
                    start(lookup);
                }
                waiter = std::make_shared<Waiter>(executor);
                lookup->waiters.push_back(waiter);
            }
        }
        if (kept) co_return kept;
        // However this wait ends (its io_context destroyed under it
        // included), the waiter leaves the look-up's list.
        const Leave leave{*this, waiter};
        // The outcome arrives on this thread, posted, and cancels the wait;
        // the wait ending by itself is the deadline.
        waiter->wake.expires_at(deadline);
        std::ignore = co_await waiter->wake.async_wait(kNoThrow);
        if (waiter->outcome && Clock::now() < deadline) co_return std::move(*waiter->outcome);
        co_return Error("resolving the server's host name timed out");
    }

    // A connect to the addresses of `answer` was refused or found no route:
    // the next connection looks the name up again.
    void forget(const Answer& answer) {
        const std::lock_guard lock(mutex_);
        if (answer_ == answer) answer_.reset();
    }

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
        asio::steady_timer wake;                // used on the waiter's own thread only
        std::optional<Result<Answer>> outcome;  // likewise
    };

    // One look-up under way, owned by its completion handler, so that its
    // resolver is used and destroyed on the thread of the io_context that
    // started it. (`resolve` holds it only for a moment, under the lock.)
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& executor) : resolver(executor) {}
        tcp::resolver resolver;
        std::vector<std::shared_ptr<Waiter>> waiters;  // guarded by the HostResolver's mutex
    };

    struct Leave {
        HostResolver& resolver;
        const std::shared_ptr<Waiter>& waiter;
        ~Leave() {
            const std::lock_guard lock(resolver.mutex_);
            if (const std::shared_ptr<Lookup> lookup = resolver.lookup_.lock()) std::erase(lookup->waiters, waiter);
        }
    };

    void start(const std::shared_ptr<Lookup>& lookup) {
        lookup->resolver.async_resolve(
            host_, port_, tcp::resolver::numeric_service,
            [self = shared_from_this(), lookup](const boost::system::error_code& ec,
                                                 const tcp::resolver::results_type& results) {
                self->finish(*lookup, ec, results);
            });
    }

    void finish(Lookup& lookup, const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        std::optional<Result<Answer>> outcome;
        if (ec) {
            outcome.emplace(Error("could not resolve the server's host name: " + ec.message()));
        } else {
            auto endpoints = std::make_shared<std::vector<tcp::endpoint>>();
            for (const auto& entry : results) endpoints->push_back(entry.endpoint());
            outcome.emplace(Answer(std::move(endpoints)));
        }
        std::vector<std::shared_ptr<Waiter>> waiters;
        {
            const std::lock_guard lock(mutex_);
            if (!ec) {
                answer_ = outcome->value();
                answered_at_ = Clock::now();
            }
            lookup_.reset();
            waiters.swap(lookup.waiters);
        }
        // Each waiter takes its outcome on its own thread, and the handler
        // posted there takes this list's reference to it, so that its timer
        // is destroyed there too.
        for (auto& waiter : waiters) {
            const asio::any_io_executor executor = waiter->wake.get_executor();
            asio::post(executor, [waiter = std::move(waiter), outcome] {
                waiter->outcome = outcome;
                waiter->wake.cancel();
            });
        }
    }

    const std::string host_;
    const std::string port_;
    std::mutex mutex_;
    Answer answer_;                  // the last good answer
    Clock::time_point answered_at_;  // when it came
    std::weak_ptr<Lookup> lookup_;   // the look-up under way
};

}  // namespace

std::optional<Url> parse_url(std::string_view url) {
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    Url target;
    const std::string_view scheme = url.substr(0, scheme_end);
    if (common::ascii::iequals(scheme, "https")) {
        target.tls = true;
    } else if (!common::ascii::iequals(scheme, "http")) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    if (authority_end != std::string_view::npos) target.resource = rest.substr(authority_end);
    if (target.resource.empty() || target.resource.front() == '?') target.resource.insert(0, "/");

    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const std::size_t colon = info.find(':');
        auto user = common::url_encoding::percent_decode(info.substr(0, colon));
        auto password = common::url_encoding::percent_decode(
            colon == std::string_view::npos ? "" : info.substr(colon + 1));
        if (!user || !password) return std::nullopt;
        target.user = std::move(*user);
        target.password = std::move(*password);
        target.has_user_info = true;
        authority.remove_prefix(at + 1);
    }

    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        target.host = authority.substr(1, close - 1);
        boost::system::error_code ec;
        (void)asio::ip::make_address_v6(target.host, ec);
        if (ec) return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port_text = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        target.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (target.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (target.host.empty()) return std::nullopt;

    target.port = target.tls ? 443 : 80;
    const bool bracketed = authority.front() == '[';
    target.host_header = bracketed ? "[" + target.host + "]" : target.host;
    if (!port_text.empty()) {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
            return std::nullopt;
        }
        target.port = static_cast<std::uint16_t>(port);
        target.host_header += ':';
        target.host_header += port_text;
    }
    return target;
}

namespace {

// Where the requests go, and how.
struct Server {
    Url target;
    std::vector<tcp::endpoint> endpoints;     // when the URL names an address: that one
    std::shared_ptr<HostResolver> resolver;   // when it names a host
    std::unique_ptr<asio::ssl::context> tls;  // for https; OpenSSL lets threads share it
    Timeouts timeouts{};
};

}  // namespace

struct HttpClient::Shared {
    std::uint64_t id = 0;
    std::optional<Error> unusable;  // every post fails with it
    Server server;
    std::string head;  // the request up to the Content-Length value
};

namespace {

std::atomic<std::uint64_t> next_client_id{1};

// The handshake's failure; for a refused certificate, why it was refused
// ("hostname mismatch", "unable to get local issuer certificate").
std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    return ec.message();
}

// The message of a failed step: its own words and the system's, or a
// time-out when the connection's deadline closed the socket under it.
Error step_failed(const Connection& connection, std::string_view step, const std::string& why,
                  std::string_view timed_out) {
    if (connection.expired) return Error(std::string(timed_out));
    return Error(std::string(step) + ": " + why);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> open_connection(const Server& server,
                                                                     const asio::any_io_executor& executor,
                                                                     Clock::time_point deadline) {
    // The name look-up, the TCP connect and the TLS handshake together get
    // the connect time-out, within the request's own.
    deadline = std::min(deadline, Clock::now() + server.timeouts.connect);
    HostResolver::Answer answer;
    if (server.resolver) {
        auto resolved = co_await server.resolver->resolve(deadline);
        if (!resolved) co_return std::move(resolved).error();
        answer = std::move(resolved).value();
    }
    const std::vector<tcp::endpoint>& endpoints = answer ? *answer : server.endpoints;

    auto connection = std::make_shared<Connection>(executor, server.tls.get());
    watch(connection, deadline);
    constexpr std::string_view kConnectTimedOut = "connecting to the server timed out";
    auto [ec, endpoint] = co_await asio::async_connect(connection->socket, endpoints, kNoThrow);
    if (ec) {
        // A refused or unroutable address is no longer the server's. A
        // connect cut short by the deadline says nothing of the address: the
        // look-up may have used up most of the time.
        if (answer && !connection->expired) server.resolver->forget(answer);
        co_return step_failed(*connection, "could not connect to the server", ec.message(), kConnectTimedOut);
    }

    // Registered anew, without the interest in writability that connecting
    // left behind: on loopback every read by the server frees send space, and
    // each would wake this thread for nothing. A write that cannot complete
    // at once registers it again.
    tcp::socket& socket = connection->socket;
    const auto fd = socket.release(ec);
    if (!ec) socket.assign(endpoint.protocol(), fd, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return Error("could not connect to the server: " + ec.message());

    if (connection->tls) {
        SSL* ssl = connection->tls->native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const char* host = server.target.host.c_str();
        const bool checkable = server.resolver ? X509_VERIFY_PARAM_set1_host(param, host, 0) == 1 &&
                                                     SSL_set_tlsext_host_name(ssl, host) == 1
                                               : X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
        if (!checkable)
            co_return Error("TLS handshake failed: the host cannot be checked against a certificate");
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        auto [handshake] =
            co_await connection->tls->async_handshake(asio::ssl::stream_base::client, kNoThrow);
        if (handshake) {
            co_return step_failed(*connection, "TLS handshake failed", tls_failure(handshake, ssl),
                                  kConnectTimedOut);
        }
    }
    co_return connection;
}

// Writes all of `buffers`: at once when the socket takes them, otherwise as
// it drains.
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket,
                                                     const std::array<asio::const_buffer, 3>& buffers) {
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        boost::system::error_code ec;
        rest.consume(socket.write_some(rest, ec));
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
        }
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

// Reads one reply into `parser`, parsing what the buffer already holds
// first. Every read offers the whole free buffer: a read that leaves it
// partly empty has drained the socket, and Asio then waits for the socket to
// signal more data instead of trying the next read at once.
asio::awaitable<boost::system::error_code> read_reply(Connection& connection, Parser& parser) {
    beast::flat_buffer& buffer = connection.buffer;
    for (;;) {
        while (buffer.size() > 0 && !parser.is_done()) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) break;
            if (ec) co_return ec;
            if (used == 0) break;
        }
        if (parser.is_done()) co_return boost::system::error_code{};
        if (buffer.size() > kReplyLimit) co_return http::error::body_limit;
        auto [ec, got] = co_await connection.socket.async_read_some(
            buffer.prepare(std::max(kReadBuffer, buffer.capacity() - buffer.size())), kNoThrow);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
        buffer.commit(got);
    }
}

// Writes the request once and reads its reply to the end. `reusable` tells
// whether the connection can carry another request afterwards.
asio::awaitable<Result<HttpReply>> exchange(Connection& connection, Clock::time_point deadline,
                                            const std::string& head, const std::string& body,
                                            bool& reusable) {
    constexpr std::string_view kTimedOut = "the request timed out";
    // The deadline's own handler may not have run yet (a connect or a look-up
    // that ended in the same wake-up as the deadline): nothing goes out once
    // it has passed.
    if (connection.expired || Clock::now() >= deadline) co_return Error(std::string(kTimedOut));
    std::array<char, 32> length{};
    char* end = std::to_chars(length.data(), length.data() + length.size() - 4, body.size()).ptr;
    for (const char c : {'\r', '\n', '\r', '\n'}) *end++ = c;
    const std::array<asio::const_buffer, 3> request{
        asio::buffer(head), asio::buffer(length.data(), static_cast<std::size_t>(end - length.data())),
        asio::buffer(body)};
    boost::system::error_code written;
    if (connection.tls) {
        std::tie(written, std::ignore) = co_await asio::async_write(*connection.tls, request, kNoThrow);
    } else {
        written = co_await write_all(connection.socket, request);
    }
    if (written)
        co_return step_failed(connection, "sending the request failed", written.message(), kTimedOut);

    for (;;) {
        Parser parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(kReplyLimit);
        boost::system::error_code read;
        if (connection.tls) {
            std::tie(read, std::ignore) =
                co_await http::async_read(*connection.tls, connection.buffer, parser, kNoThrow);
        } else {
            read = co_await read_reply(connection, parser);
        }
        if (read) co_return step_failed(connection, "reading the reply failed", read.message(), kTimedOut);
        auto& reply = parser.get();
        const unsigned status = reply.result_int();
        if (status >= 100 && status < 200) continue;  // an interim reply; the final one follows
        reusable = reply.keep_alive() && connection.buffer.size() == 0;
        co_return HttpReply{status, std::move(reply.body())};
    }
}

}  // namespace

HttpClient::HttpClient(std::string_view url, const std::vector<Header>& headers, Timeouts timeouts) {
    auto shared = std::make_shared<Shared>();
    shared->id = next_client_id.fetch_add(1, std::memory_order_relaxed);
    shared_ = shared;
    Server& server = shared->server;
    server.timeouts = timeouts;
    std::optional<Url> target = parse_url(url);
    if (!target) {
        shared->unusable.emplace("the URL is not a usable http or https URL");
        return;
    }
    server.target = std::move(*target);
    boost::system::error_code not_an_address;
    const auto address = asio::ip::make_address(server.target.host, not_an_address);
    if (not_an_address) {
        server.resolver = std::make_shared<HostResolver>(server.target.host, server.target.port);
    } else {
        server.endpoints.emplace_back(address, server.target.port);
    }

    std::string& head = shared->head;
    head = "POST " + server.target.resource + " HTTP/1.1\r\nHost: " + server.target.host_header + "\r\n";
    if (server.target.has_user_info) {
        head += "Authorization: Basic " + base64(server.target.user + ":" + server.target.password) + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        if (value.find_first_of("\r\n") != std::string::npos) {
            // It would end the header and start another: nothing is sent.
            shared->unusable.emplace("the " + name + " header's value holds a line break (CR or LF)");
            return;
        }
        head.append(name).append(": ").append(value).append("\r\n");
    }
    head += "Content-Length: ";

    if (server.target.tls) {
        try {
            server.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            server.tls->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                    asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
            server.tls->set_default_verify_paths();
        } catch (const boost::system::system_error& e) {
            shared->unusable.emplace(std::string("TLS could not be set up: ") + e.code().message());
        }
    }
}

asio::awaitable<Result<HttpReply>> HttpClient::post(std::string body) const {
    const std::shared_ptr<const Shared> shared = shared_;
    if (shared->unusable) co_return *shared->unusable;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto& idle = asio::use_service<IdleConnections>(asio::query(executor, asio::execution::context));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + shared->server.timeouts.request;

    std::shared_ptr<Connection> connection = idle.take(shared->id, start);
    if (!connection) {
        auto opened = co_await open_connection(shared->server, executor, deadline);
        if (!opened) co_return std::move(opened).error();
        connection = std::move(opened).value();
    }
    watch(connection, deadline);
    bool reusable = false;
    Result<HttpReply> reply = co_await exchange(*connection, deadline, shared->head, body, reusable);
    unwatch(*connection);
    if (reply && reusable) idle.give_back(shared->id, std::move(connection), Clock::now());
    co_return reply;
}

}  // namespace vigilor::clickhouse_client::detail
