#include "vigilor/background/heartbeat.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/http/text_decoding.hpp"
#include "common/log.hpp"

namespace vigilor::background::heartbeat {
namespace {

constexpr std::string_view kLogTarget = "vigilor::background::heartbeat";

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

const char* reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
    }
}

boost::asio::awaitable<void> ping(const common::http::Client& client, const std::string& url) {
    auto result = co_await send_heartbeat(client, url);
    if (!result.ok()) {
        common::log::error(kLogTarget, "Heartbeat failed due to: " + result.error().message());
        co_return;
    }
    const auto& response = result.value();
    if (is_success(response.status)) co_return;
    if (!common::log::enabled(common::log::Level::Error, kLogTarget)) co_return;
    const std::string text = common::http::decode_text(response.body, response.header("content-type"));
    common::log::error(kLogTarget, "Heartbeat failed with status: " + status_text(response.status) +
                                       ", message: [" + text + "]");
}

}  // namespace

std::string status_text(long status) {
    const char* reason = reason_phrase(status);
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

std::chrono::milliseconds pause_for(std::uint64_t interval_ms) {
    constexpr std::uint64_t cap = 100ULL * 365 * 24 * 60 * 60 * 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms < cap ? interval_ms : cap));
}

boost::asio::awaitable<common::Result<common::http::Response>> send_heartbeat(
    const common::http::Client& client, const std::string& url) {
    common::http::Request request;
    request.method = "GET";
    request.url = url;
    // Decided once the status is known: a success's body is never read, a
    // failure's only when its ERROR line will be written.
    request.read_body_if = [](long status) {
        return !is_success(status) && common::log::enabled(common::log::Level::Error, kLogTarget);
    };
    request.body_optional = true;
    auto result = co_await client.send(std::move(request));
    co_return result;
}

boost::asio::awaitable<void> start_sending_heartbeat(std::shared_ptr<const config::AppConfig> config) {
    common::http::ClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.request_timeout = kRequestTimeout;
    const common::http::Client client(options);

    common::log::info(kLogTarget, "Starting heartbeat to: " + config->heartbeat_url);

    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        co_await ping(client, config->heartbeat_url);
        timer.expires_after(pause_for(config->heartbeat_interval_ms));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vigilor::background::heartbeat
