// The event row and the service's only access to ClickHouse.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "http/http_client.hpp"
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

    // Pure mapping; never fails.
    [[nodiscard]] static GenericOtelEventRow from_payload(const GenericOtelEventPayload& payload);
    bool operator==(const GenericOtelEventRow&) const = default;
};

class ClickHouseClient {
public:
    // Records the URL, the table and, when not empty, user, password and
    // database. Opens no connection and cannot fail.
    explicit ClickHouseClient(const config::AppConfig& config);

    // Inserts the payload's row with one INSERT statement (one HTTP POST).
    [[nodiscard]] boost::asio::awaitable<common::Result<void>> insert_generic_otel_event(
        const GenericOtelEventPayload& payload) const;

private:
    std::string url_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> database_;
    std::string table_name_;
    std::shared_ptr<common::http::Client> http_;
};

}  // namespace vigilor::clickhouse_client
