// STUB: replaced by the processing work.
#include "processor.hpp"
namespace vigilor::processor {
boost::asio::awaitable<void> process_generic_otel_event_payload(const clickhouse_client::GenericOtelEventPayload&,
    const clickhouse_client::ClickHouseClient&, const DiscordSender&, const TelegramSender&, std::string_view) {
    co_return;
}
}  // namespace vigilor::processor
