// The row of the events table that one event becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/shared_structs/checkpoint_event_struct.hpp"

namespace vigilor::clickhouse_client {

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
    [[nodiscard]] static GenericOtelEventRow from_payload(
        const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload);
    bool operator==(const GenericOtelEventRow&) const = default;
};

}  // namespace vigilor::clickhouse_client
