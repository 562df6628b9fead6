// The event row and the service's only access to ClickHouse.
//
// One ClickHouseClient is shared read-only by every per-delivery task; it
// holds one HTTP client (clickhouse_http.hpp) that runs each insert on the
// inserting task's own io_context, with that io_context's pooled
// connections. An insert is one HTTP POST of one INSERT statement, sent at
// most once.
//
// Failures of `insert_generic_otel_event` (the caller logs them and goes on):
// - the request got no complete reply (a URL that cannot be used, a user or
//   password holding a line break, refused or broken connection, TLS
//   failure, or the time-outs below): "ClickHouse request failed: " and the
//   HTTP client's description of the failure;
// - the server answered another status than 200: "ClickHouse replied with
//   status N: " and the server's (decompressed) text;
// - the server answered 200 with an exception in the reply: "ClickHouse
//   reported an exception: " and the exception text.
// No message shows the URL, the user or the password.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "clickhouse_http.hpp"
#include "result.hpp"
#include "shared_structs/checkpoint_event_struct.hpp"

namespace vigilor::clickhouse_client {

using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;

// One row of the events table; the fields are the columns in INSERT order.
struct GenericOtelEventRow {
    std::string trace_id;
    std::string span_id;
    std::optional<std::string> parent_span_id;
    std::int64_t started_at_ms = 0;
    std::int64_t ended_at_ms = 0;
    std::string trace_event_name;
    std::optional<std::string> error;
    bool is_trace_terminating = false;
    std::optional<std::uint32_t> chain_id;
    std::string service_name;
    std::uint32_t employee_id = 0;
    std::optional<std::string> request_pda;
    std::optional<std::string> attributes;

    // Pure mapping; never fails. The attributes are read through the view of
    // the event's publishing source only; a view that cannot be read leaves
    // the derived columns at their defaults.
    [[nodiscard]] static GenericOtelEventRow from_payload(const GenericOtelEventPayload& payload);
    bool operator==(const GenericOtelEventRow&) const = default;
};

// Bound on one insert: a server that accepts no connection, or never
// finishes its reply, fails the insert after these times, so that a hung
// server cannot hold a delivery (and its prefetch place) for ever. A healthy
// server stores one row in milliseconds and ClickHouse delays inserts under
// merge pressure by about a second at most, so both are generous.
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// A text as an SQL string literal: single quotes around it, a backslash
// before every backslash and every single quote, all other bytes unchanged.
[[nodiscard]] std::string sql_text_literal(std::string_view text);

// The INSERT statement of `row` into `table_name` (inserted unquoted): seven
// lines, starting with a line feed and ending with eight spaces, the 13
// values as SQL literals in column order.
[[nodiscard]] std::string build_insert_statement(std::string_view table_name, const GenericOtelEventRow& row);

// `clickhouse_url` with its query and fragment replaced by the client's own:
// "database=<percent-encoded database>&compress=1", or "compress=1".
[[nodiscard]] std::string insert_url(std::string_view clickhouse_url, const std::optional<std::string>& database);

class ClickHouseClient {
public:
    // Records the URL, the table and, when not empty, user, password and
    // database. Opens no connection and cannot fail.
    explicit ClickHouseClient(const config::AppConfig& config);

    // Inserts the payload's row with one INSERT statement (one HTTP POST).
    [[nodiscard]] boost::asio::awaitable<common::Result<void>> insert_generic_otel_event(
        const GenericOtelEventPayload& payload) const;

    // Inserts a row already built with GenericOtelEventRow::from_payload.
    // `row` must stay alive until the returned awaitable completes.
    [[nodiscard]] boost::asio::awaitable<common::Result<void>> insert_row(const GenericOtelEventRow& row) const;

private:
    std::string table_name_;
    clickhouse_http::Client http_;
};

}  // namespace vigilor::clickhouse_client
