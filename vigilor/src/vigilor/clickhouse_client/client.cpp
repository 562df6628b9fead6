/*
 * Turns payloads into ClickHouse inserts over HTTP. The constructor derives the insert URL and the
 * credential headers once from the configuration and hands them to the HTTP client.
 * insert_generic_otel_event builds a row and passes it to insert_row, which posts one INSERT
 * statement. A reply that never arrives becomes a wrapped request error, and a reply that does
 * arrive is judged by check_insert_reply from its status and body.
 */
#include "vigilor/clickhouse_client/client.hpp"

#include <utility>
#include <vector>

#include "common/url_encoding.hpp"
#include "vigilor/clickhouse_client/detail/reply.hpp"
#include "vigilor/clickhouse_client/statement.hpp"

namespace vigilor::clickhouse_client {
namespace {

// The credential headers, each only when its setting is not empty.
std::vector<detail::Header> credential_headers(const config::AppConfig& config) {
    std::vector<detail::Header> headers;
    // An empty setting adds no header, so neither an empty user nor an empty key is ever sent.
    if (!config.clickhouse_username.empty())
        headers.emplace_back("X-ClickHouse-User", config.clickhouse_username);
    if (!config.clickhouse_password.empty())
        headers.emplace_back("X-ClickHouse-Key", config.clickhouse_password);
    return headers;
}

std::optional<std::string> database_of(const config::AppConfig& config) {
    if (config.clickhouse_database.empty()) return std::nullopt;
    return config.clickhouse_database;
}

}  // namespace

std::string insert_url(std::string_view clickhouse_url, const std::optional<std::string>& database) {
    std::string url(clickhouse_url.substr(0, clickhouse_url.find_first_of("?#")));
    url += '?';
    if (database) {
        url += "database=";
        // Percent-encoding keeps characters such as '&' or '#' in a database name from changing
        // the query.
        url += common::url_encoding::percent_encode(*database);
        url += '&';
    }
    url += "compress=1";
    return url;
}

ClickHouseClient::ClickHouseClient(const config::AppConfig& config)
    : table_name_(config.clickhouse_table_name),
      http_(insert_url(config.clickhouse_url, database_of(config)), credential_headers(config),
            detail::Timeouts{.connect = kConnectTimeout, .request = kRequestTimeout}) {}

boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_row(
    const GenericOtelEventRow& row) const {
    auto reply = co_await http_.post(build_insert_statement(table_name_, row));
    // The transport error is wrapped with its own message appended, and it is kept as the inner
    // error.
    if (!reply)
        co_return common::Error::wrap("ClickHouse request failed: " + reply.error().message(), reply.error());
    co_return detail::check_insert_reply(reply->status, reply->body);
}

boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_generic_otel_event(
    const common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload& payload) const {
    // The row lives in this frame across the await, which meets insert_row's rule that it outlive
    // the returned awaitable.
    const GenericOtelEventRow row = GenericOtelEventRow::from_payload(payload);
    co_return co_await insert_row(row);
}

}  // namespace vigilor::clickhouse_client
