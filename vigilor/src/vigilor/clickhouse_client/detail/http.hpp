// The HTTP/1.1 client of the ClickHouse inserts: Boost.Beast on the service's
// own Asio run time, TLS through Asio SSL (OpenSSL). It has no thread of its
// own.
//
// One Client posts to one URL. `post` runs on the executor of the coroutine
// that awaits it, and opens, reuses and closes its connections there: each
// io_context keeps its own idle connections (in a service of that
// io_context), so a connection is used only by the thread that runs its
// io_context and never outlives it. A connection serves one request at a
// time and goes back to its io_context's idle list when the server keeps it
// open; a request opens a new connection only when no idle one is at hand,
// so there are never more connections than requests in flight.
//
// At most once. A request is written once, on one connection, and never
// again: a failure once its first byte may have gone out is that request's
// failure. So that a server's keep-alive time-out rarely races a reused
// connection, an idle connection is dropped before reuse when the server has
// closed it or sent anything unasked, or when it has been idle for
// `kIdleLimit`, below the 3 seconds that ClickHouse keeps an idle connection
// by default (10 seconds from version 23.12 on).
//
// https. The server's certificate is checked against the system trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and
// against the URL's host: its DNS names for a host name (also sent as SNI),
// its IP addresses for an address.
//
// Bounds. Opening a connection (name look-up, TCP and TLS) must end within
// the connect time-out, and the whole request, from its start until the
// reply has been read, within the request time-out. The request is not
// written once its deadline has passed, so a request that failed in time
// never reaches the server later.
//
// Name look-ups. A URL that names an address needs none. For a host name,
// the system resolver (getaddrinfo, on Asio's look-up thread of the
// io_context that starts it) runs at most one look-up at a time per client;
// every connection opened meanwhile, on any io_context, waits for that one
// rather than queueing a look-up of its own, and gives up at its own
// deadline ("resolving the server's host name timed out") while the look-up
// runs on. The answer serves new connections for `kLookupLifetime`. So a
// DNS change reaches new connections within that time, or sooner when a
// connect to the old addresses is refused or finds no route (that insert
// fails and the answer is dropped); old addresses that swallow connects
// fail inserts at the connect time-out until the answer expires. Connections
// already open stay with the old server until it closes them or they have
// been idle for `kIdleLimit`. A look-up cannot be cancelled: destroying the
// io_context that started one waits for it to end.
//
// Failures are Errors whose message names the step and the kind of failure
// ("could not connect to the server: Connection refused", "reading the
// reply failed: end of stream"), never the URL, a header value or the body.
// Any HTTP status is a Reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vigilor::clickhouse_client::detail {

inline constexpr std::chrono::milliseconds kIdleLimit{2'000};
inline constexpr std::chrono::milliseconds kLookupLifetime{30'000};

// The parts of an http or https URL that a request needs.
struct Url {
    bool tls = false;
    std::string host;         // a name or an address; an IPv6 address without its brackets
    std::uint16_t port = 0;   // the URL's port, or 80 / 443
    std::string host_header;  // the Host header's value: the host as written, with the port when given
    std::string resource;     // path (at least "/") and query, as written
    std::string user;         // user info, percent-decoded; Basic authorization when not empty
    std::string password;
    bool has_user_info = false;
};

// Reads an absolute http or https URL (scheme case-insensitive). Nothing when
// it is not one: another or no scheme, an empty host, a bad port, a bad
// percent-escape in the user info, or a blank or control character anywhere.
// The fragment is dropped.
[[nodiscard]] std::optional<Url> parse_url(std::string_view url);

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds request;
};

using Header = std::pair<std::string, std::string>;

class HttpClient {
public:
    // Never fails. A URL that `parse_url` rejects, or a header value with a
    // CR or LF in it, makes every `post` fail at once with a message that
    // says so, and nothing is sent.
    HttpClient(std::string_view url, const std::vector<Header>& headers, Timeouts timeouts);

    // POSTs `body` with the headers given at construction, Host, Content-Length
    // and, when the URL has user info, Basic authorization; reads the reply to
    // its end. May be called from any number of coroutines at once, each on
    // an io_context run by one thread: the idle connections are kept per
    // io_context and used without a lock, and a connection's time-out must
    // not run beside its reads.
    [[nodiscard]] boost::asio::awaitable<common::Result<HttpReply>> post(std::string body) const;

private:
    struct Shared;
    std::shared_ptr<const Shared> shared_;
};

}  // namespace vigilor::clickhouse_client::detail
