// libFuzzer target of the event reader: every input is a delivery body.
//
// Beyond "no crash, no leak, no undefined behaviour" it checks two
// properties of every accepted event:
//   - the attributes survive a round trip: their compact text, read again as
//     attributes, gives the same compact text;
//   - every view and the Discord builder run on them, and trace ids are 32
//     lower-case hexadecimal digits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/compact_writer.hpp"
#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/shared_structs/data_enevelope.hpp"
#include "require.hpp"

namespace {

using namespace common::shared_structs;
using checkpoint_event_struct::GenericOtelEventPayload;

std::chrono::system_clock::time_point fixed_clock() {
    return std::chrono::system_clock::time_point{};
}

using fuzz_support::require;

bool is_trace_id(const std::string& id) {
    if (id.size() != 32) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto payload = GenericOtelEventPayload::deserialize(bytes);
    if (!payload.ok()) return 0;
    const auto& p = payload.value();

    if (p.attributes) {
        const std::string compact = common::json::to_compact(*p.attributes);
        const auto again = GenericOtelEventPayload::deserialize(
            R"({"event_payload_publishing_source":"IntentEngine","span_id":"","started_at_ms":0,"ended_at_ms":0,)"
            R"("name":"","is_trace_terminating":true,"attributes":)" +
            compact + "}");
        require(again.ok(), "the compact text of accepted attributes reads again");
        require(again.value().attributes.has_value(), "attributes stay present");
        require(common::json::to_compact(*again.value().attributes) == compact, "attributes round-trip");

        if (auto intent =
                checkpoint_event_struct::MinimalIntentEngineEventAttributes::deserialize(*p.attributes)) {
            require(is_trace_id(intent->trace_id()), "intent trace id");
        }
        if (auto deposit =
                checkpoint_event_struct::DepositIndexerEventAttributes::deserialize(*p.attributes)) {
            require(is_trace_id(deposit->trace_id()), "deposit trace id");
        }
        (void)data_enevelope::DataEnvelope::deserialize(*p.attributes);
    }
    if (auto message = p.to_discord_message("mainnet", &fixed_clock)) {
        require(message->first.embeds.size() == 1, "one embed");
        (void)message->first.to_json();
    }
    return 0;
}
