// HTTP client on libcurl's multi interface, shared by the notification
// clients: the Discord publisher, the Telegram client and the heartbeat.
// (The ClickHouse inserts have a client of their own on the service's run
// time: vigilor/clickhouse_client/detail/http.hpp.)
//
// Each owner creates its own Client; a Client keeps its connections pooled
// for its life and runs any number of transfers concurrently. `send` may be
// called from any thread and from many coroutines at once; the awaiting
// coroutine resumes on its own executor when the transfer has ended.
// Proxy variables (http_proxy, https_proxy, no_proxy) are honoured and HTTPS
// peers are checked against the system trust store. Redirects are not
// followed: a 3xx reply is a Response like any other.
//
// Failures: a transfer that gets no complete reply (bad URL, name look-up,
// refused or broken connection, TLS, time-out) gives an Error whose message
// names only the kind of failure (curl's description of its result code),
// never the URL or any part of it. Any HTTP status is a Response.
//
// A request with a body is sent at most once. When a pooled connection
// closes after the body went out but before any reply byte came, the
// transfer fails with "Server returned nothing (no headers, no data)"
// instead of being sent again on a new connection, since the server may
// have acted on it. (curl still re-sends, on a new connection, a GET, or a
// request whose body it had not begun to send.)
//
// Each Client drives its transfers on a thread of its own. Destroying a
// Client while transfers are pending ends them: their coroutines resume with
// the Error "HTTP client closed".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace common::http {

struct Request {
    std::string method = "GET";                                // "GET" or "POST"
    std::string url;                                           // an absolute http or https URL
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::string body;                                          // sent whole, NUL bytes included (POST only)
    // Whether the reply body is kept in Response::body. When false the body
    // is not read: the transfer ends once the status and headers are in.
    bool read_body = true;
    // When set, decides in place of `read_body` once the final status is
    // known: the body is read only when it returns true for that status.
    // Called on the client's own thread; it must not block.
    std::function<bool(long status)> read_body_if;
    // When true, a reply whose status and headers arrived but whose body
    // could not be read whole (broken connection, time-out) is a Response
    // with an empty body instead of an Error.
    bool body_optional = false;
};

struct Response {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names lower-cased

    // The value of the first header named `name` (lower case), or nullptr.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{0};  // 0: curl's built-in 300 s
    std::chrono::milliseconds request_timeout{0};  // whole transfer; 0: none
    bool tcp_nodelay = true;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] boost::asio::awaitable<Result<Response>> send(Request request) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace common::http
