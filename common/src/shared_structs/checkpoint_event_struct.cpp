// STUB: replaced by the event records work.
#include "shared_structs/checkpoint_event_struct.hpp"
namespace common::shared_structs::checkpoint_event_struct {
Result<GenericOtelEventPayload> GenericOtelEventPayload::deserialize(std::string_view) { return Error("not implemented"); }
}  // namespace common::shared_structs::checkpoint_event_struct
