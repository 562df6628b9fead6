/*
 * Pings a monitor over HTTP on a fixed pause and logs each ping that fails.
 * start_sending_heartbeat builds one HTTP client with the connect and request time-outs, then
 * loops for ever: ping awaits send_heartbeat, logs a transport error or a status outside 200-299,
 * and only then does the timer wait out pause_for of the configured interval. The client and the
 * timer live in the task's frame for its whole life. send_heartbeat lets the status decide whether
 * the body is read, so a body is only fetched when an ERROR line will print it.
 */
#include "vigilor/background/heartbeat.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/http/status.hpp"
#include "common/http/text_decoding.hpp"
#include "common/log.hpp"

namespace vigilor::background::heartbeat {
namespace {

constexpr std::string_view kLogTarget = "vigilor::background::heartbeat";

// Inclusive on both ends: 200 and 299 count as success, while 199, 301 and 404 are failures, so a
// redirect is logged too.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

boost::asio::awaitable<void> ping(const common::http::Client& client, const std::string& url) {
    auto result = co_await send_heartbeat(client, url);
    if (!result.ok()) {
        common::log::error(kLogTarget, "Heartbeat failed due to: " + result.error().message());
        co_return;
    }
    const auto& response = result.value();
    if (is_success(response.status)) co_return;
    // When the heartbeat's ERROR lines are off, read_body_if did not read the body, so nothing is
    // decoded or formatted.
    if (!common::log::enabled(common::log::Level::Error, kLogTarget)) co_return;
    const std::string text = common::http::decode_text(response.body, response.header("content-type"));
    common::log::error(kLogTarget, "Heartbeat failed with status: " + status_text(response.status) +
                                       ", message: [" + text + "]");
}

}  // namespace

std::string status_text(long status) {
    const auto reason = common::http::reason_phrase(status);
    // A code with no registered phrase falls back to the fixed text, so the line always holds the
    // number and a phrase.
    return std::to_string(status) + " " + std::string(reason.value_or("<unknown status code>"));
}

std::chrono::milliseconds pause_for(std::uint64_t interval_ms) {
    // The cap is 100 * 365 * 24 * 60 * 60 * 1000 = 3,153,600,000,000 ms, which fits in int64. An
    // interval of 60000 passes through unchanged, and UINT64_MAX becomes the cap.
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

    // The timer is bound to the task's own executor, so each wait resumes on the same worker
    // thread.
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
        co_await ping(client, config->heartbeat_url);
        timer.expires_after(pause_for(config->heartbeat_interval_ms));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vigilor::background::heartbeat
