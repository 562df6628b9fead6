// The service's only access to ClickHouse.
//
// One ClickHouseClient is shared read-only by every per-delivery task; it
// holds one HTTP client (detail/http.hpp) that runs each insert on the
// inserting task's own io_context, with that io_context's pooled
// connections. An insert is one HTTP POST of one INSERT statement, sent at
// most once.
//
// Failures of `insert_generic_otel_event` (the caller logs them and goes on):
// - the request got no complete reply (a URL that cannot be used, a user or
//   password holding a line break, a failed name look-up, refused or broken
//   connection, TLS failure, or the time-outs below): "ClickHouse request
//   failed: " and the HTTP client's description of the failure;
// - the server answered another status than 200: "ClickHouse replied with
//   status N: " and the server's (decompressed) text;
// - the server answered 200 with an exception in the reply: "ClickHouse
//   reported an exception: " and the exception text.
// No message shows the URL, the user or the password.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "vigilor/clickhouse_client/detail/http.hpp"
#include "vigilor/clickhouse_client/event_row.hpp"
#include "vigilor/config.hpp"

namespace vigilor::clickhouse_client {

// Bound on one insert: a host name that takes too long to look up, a server
// that accepts no connection, or one that never finishes its reply, fails
// the insert after these times (the look-up, the connect and the TLS
// handshake share the first), so that a hung resolver or server cannot hold
// a delivery (and its prefetch place) for ever. A healthy server stores one
// row in milliseconds and ClickHouse delays inserts under merge pressure by
// about a second at most, so both are generous.
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// `clickhouse_url` with its query and fragment replaced by the client's own:
// "database=<percent-encoded database>&compress=1", or "compress=1".
[[nodiscard]] std::string insert_url(std::string_view clickhouse_url,
                                     const std::optional<std::string>& database);

class ClickHouseClient {
public:
    // Records the URL, the table and, when not empty, user, password and
    // database. Opens no connection and cannot fail.
    explicit ClickHouseClient(const config::AppConfig& config);

    // Inserts the payload's row with one INSERT statement (one HTTP POST).
    [[nodiscard]] boost::asio::awaitable<common::Result<void>> insert_generic_otel_event(
        const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload) const;

    // Inserts a row already built with GenericOtelEventRow::from_payload.
    // `row` must stay alive until the returned awaitable completes.
    [[nodiscard]] boost::asio::awaitable<common::Result<void>> insert_row(
        const GenericOtelEventRow& row) const;

private:
    std::string table_name_;
    detail::HttpClient http_;
};

}  // namespace vigilor::clickhouse_client
