/*
 * Turns one event payload into one row of the events table. `from_payload` first copies the fields
 * every event carries, then stores the attributes as compact JSON when they are present and not
 * JSON null. It then switches on the publishing source to one helper, which reads the attributes
 * through that source's view and fills the derived columns: trace id, chain, service, employee
 * and, for one source, the request column. Each helper returns early when its view cannot be read,
 * so the row keeps whatever those columns held before the call.
 */
#include "vigilor/clickhouse_client/event_row.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/compact_writer.hpp"
#include "common/shared_structs/data_enevelope.hpp"
#include "vigilor/clickhouse_client/detail/bridge_deposit.hpp"

namespace vigilor::clickhouse_client {
namespace {

namespace events = common::shared_structs::checkpoint_event_struct;
using common::shared_structs::data_enevelope::DataEnvelope;
using events::EventPayloadPublishingSource;

constexpr std::string_view kProgramIndexerServiceName = "veltra-program-indexer";
constexpr std::uint32_t kProgramIndexerEmployeeId = 3;

// Sets trace, chain, service, employee and request columns from the intent engine's view; when the
// attributes do not deserialize into it, all of them stay at their defaults.
void apply_intent_engine_view(const boost::json::value& attributes, GenericOtelEventRow& row) {
    auto view = events::MinimalIntentEngineEventAttributes::deserialize(attributes);
    if (!view) return;
    row.trace_id = view->trace_id();
    row.chain_id = view->external_chain_id;
    row.service_name = std::move(view->done_by);
    row.employee_id = view->employee_id;
    row.request_pda = std::move(view->request_account_address);
}

// Like the intent engine view but without a request column, so `request_pda` stays empty for
// deposit indexer events.
void apply_deposit_indexer_view(const boost::json::value& attributes, GenericOtelEventRow& row) {
    auto view = events::DepositIndexerEventAttributes::deserialize(attributes);
    if (!view) return;
    row.trace_id = view->trace_id();
    row.chain_id = view->external_chain_id;
    row.service_name = std::move(view->done_by);
    row.employee_id = view->employee_id;
}

// Two stages: any readable envelope first gives a trace id hashed from its transaction id. Only a
// bridge deposit whose instruction data decodes then replaces that id and sets the chain. A
// non-deposit, or a deposit whose data does not decode, keeps the transaction-based trace id and
// no chain id.
void apply_program_indexer_view(const boost::json::value& attributes, GenericOtelEventRow& row) {
    const auto envelope = DataEnvelope::deserialize(attributes);
    if (!envelope) return;
    row.trace_id = events::md5_hex(envelope->veltra_tx_id);
    if (!envelope->instructions.is_bridge_deposit()) return;
    const auto deposit = detail::BridgeDeposit::from_ix_data(envelope->ix_data);
    if (!deposit) return;
    // Same shape as the deposit indexer's rule, so both indexers give one
    // deposit the same trace id.
    row.trace_id = events::md5_hex(deposit->trace_text + std::to_string(deposit->chain_number));
    row.chain_id = deposit->chain_number;
}

}  // namespace

GenericOtelEventRow GenericOtelEventRow::from_payload(const events::GenericOtelEventPayload& payload) {
    GenericOtelEventRow row;
    row.span_id = payload.span_id;
    row.parent_span_id = payload.parent_span_id;
    row.started_at_ms = payload.started_at_ms;
    row.ended_at_ms = payload.ended_at_ms;
    row.trace_event_name = payload.name;
    row.error = payload.error;
    row.is_trace_terminating = payload.is_trace_terminating;

    // A JSON null counts as absent: the attributes column stays NULL and no source view is read.
    const boost::json::value* attributes =
        payload.attributes && !payload.attributes->is_null() ? &*payload.attributes : nullptr;
    if (attributes) row.attributes = common::json::to_compact(*attributes);

    // Only the listed sources fill derived columns; any other value leaves them at their defaults.
    switch (payload.event_payload_publishing_source) {
        case EventPayloadPublishingSource::IntentEngine:
            if (attributes) apply_intent_engine_view(*attributes, row);
            break;
        case EventPayloadPublishingSource::DepositIndexer:
            if (attributes) apply_deposit_indexer_view(*attributes, row);
            break;
        case EventPayloadPublishingSource::VeltraProgramIndexer:
            // Service and employee are fixed for this source and set before the attributes are
            // read, so they hold even when the envelope is missing or unreadable.
            row.service_name = kProgramIndexerServiceName;
            row.employee_id = kProgramIndexerEmployeeId;
            if (attributes) apply_program_indexer_view(*attributes, row);
            break;
    }
    return row;
}

}  // namespace vigilor::clickhouse_client
