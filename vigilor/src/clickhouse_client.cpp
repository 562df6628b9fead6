// STUB: replaced by the ClickHouse work.
#include "clickhouse_client.hpp"
namespace vigilor::clickhouse_client {
GenericOtelEventRow GenericOtelEventRow::from_payload(const GenericOtelEventPayload&) { return {}; }
ClickHouseClient::ClickHouseClient(const config::AppConfig& c) : url_(c.clickhouse_url), table_name_(c.clickhouse_table_name) {}
boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_generic_otel_event(const GenericOtelEventPayload&) const {
    co_return common::Result<void>{};
}
}  // namespace vigilor::clickhouse_client
