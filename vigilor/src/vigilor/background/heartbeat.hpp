// The heartbeat: pings `heartbeat_url` with an HTTP GET at start and again
// after every pause of `heartbeat_interval_ms`, and logs the pings that fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/http/http_client.hpp"
#include "common/result.hpp"
#include "vigilor/config.hpp"

namespace vigilor::background::heartbeat {

// Bounds on one ping, so that a monitor that never answers cannot stop the
// heartbeat for good. A ping that runs into one is a failure like any other
// ("Heartbeat failed due to: Timeout was reached").
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The task's body; never returns. The pause starts when the previous ping
// and its logging have finished, so pings never overlap.
boost::asio::awaitable<void> start_sending_heartbeat(std::shared_ptr<const config::AppConfig> config);

// One GET of `url` with no body and no header of its own. Gives the reply
// whatever its status, or the client's error when none came. The body of a
// reply outside 200-299 is read only when the heartbeat's ERROR lines are
// enabled; a body that cannot be read whole is left empty.
boost::asio::awaitable<common::Result<common::http::Response>> send_heartbeat(
    const common::http::Client& client, const std::string& url);

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code with
// no registered reason phrase.
[[nodiscard]] std::string status_text(long status);

// The pause for an interval in milliseconds, capped far below the timer's
// range so that no interval can overflow it (the cap is about 100 years).
[[nodiscard]] std::chrono::milliseconds pause_for(std::uint64_t interval_ms);

}  // namespace vigilor::background::heartbeat
