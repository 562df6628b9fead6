/*
 * Builds the client's single HTTP client from the configuration and runs inserts through it. A
 * payload is mapped to a row, the row becomes one INSERT statement posted once, and
 * clickhouse_reply judges the reply. Credentials travel in headers and the database in the URL,
 * each only when set.
 */
#include "clickhouse_client.hpp"

#include <utility>
#include <vector>

#include "clickhouse_reply.hpp"

namespace vigilor::clickhouse_client {
namespace {

// The credential headers, each only when its setting is not empty.
std::vector<clickhouse_http::Header> credential_headers(const config::AppConfig& config) {
    std::vector<clickhouse_http::Header> headers;
    if (!config.clickhouse_username.empty()) headers.emplace_back("X-ClickHouse-User", config.clickhouse_username);
    if (!config.clickhouse_password.empty()) headers.emplace_back("X-ClickHouse-Key", config.clickhouse_password);
    return headers;
}

// An empty setting means no database, so insert_url writes only "compress=1".
std::optional<std::string> database_of(const config::AppConfig& config) {
    if (config.clickhouse_database.empty()) return std::nullopt;
    return config.clickhouse_database;
}

}  // namespace

ClickHouseClient::ClickHouseClient(const config::AppConfig& config)
    : table_name_(config.clickhouse_table_name),
      http_(insert_url(config.clickhouse_url, database_of(config)), credential_headers(config),
            clickhouse_http::Timeouts{.connect = kConnectTimeout, .request = kRequestTimeout}) {}

boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_row(const GenericOtelEventRow& row) const {
    auto reply = co_await http_.post(build_insert_statement(table_name_, row));
    // No reply at all is a transport failure, wrapped so the cause stays attached; a reply with
    // any status goes on to check_insert_reply.
    if (!reply) co_return common::Error::wrap("ClickHouse request failed: " + reply.error().message(), reply.error());
    co_return clickhouse_reply::check_insert_reply(reply->status, reply->body);
}

boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_generic_otel_event(
    const GenericOtelEventPayload& payload) const {
    const GenericOtelEventRow row = GenericOtelEventRow::from_payload(payload);
    // The row is a local that lives across the co_await, which meets insert_row's requirement that
    // it outlive the awaitable.
    co_return co_await insert_row(row);
}

}  // namespace vigilor::clickhouse_client
