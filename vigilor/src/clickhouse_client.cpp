#include "clickhouse_client.hpp"

#include <utility>

#include "clickhouse_reply.hpp"

namespace vigilor::clickhouse_client {
namespace {

std::optional<std::string> unless_empty(const std::string& setting) {
    if (setting.empty()) return std::nullopt;
    return setting;
}

}  // namespace

ClickHouseClient::ClickHouseClient(const config::AppConfig& config)
    : url_(config.clickhouse_url),
      user_(unless_empty(config.clickhouse_username)),
      password_(unless_empty(config.clickhouse_password)),
      database_(unless_empty(config.clickhouse_database)),
      table_name_(config.clickhouse_table_name),
      http_(std::make_shared<common::http::Client>(
          common::http::ClientOptions{.connect_timeout = kConnectTimeout, .request_timeout = kRequestTimeout})) {}

common::http::Request ClickHouseClient::build_insert_request(const GenericOtelEventRow& row) const {
    common::http::Request request;
    request.method = "POST";
    request.url = insert_url(url_, database_);
    if (user_) request.headers.emplace_back("X-ClickHouse-User", *user_);
    if (password_) request.headers.emplace_back("X-ClickHouse-Key", *password_);
    request.body = build_insert_statement(table_name_, row);
    request.read_body = true;
    return request;
}

boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_row(const GenericOtelEventRow& row) const {
    // The copy keeps the HTTP client alive for the whole transfer.
    const std::shared_ptr<common::http::Client> http = http_;
    common::http::Request request = build_insert_request(row);
    auto reply = co_await http->send(std::move(request));
    if (!reply) co_return common::Error::wrap("ClickHouse request failed: " + reply.error().message(), reply.error());
    co_return clickhouse_reply::check_insert_reply(reply->status, reply->body);
}

boost::asio::awaitable<common::Result<void>> ClickHouseClient::insert_generic_otel_event(
    const GenericOtelEventPayload& payload) const {
    const GenericOtelEventRow row = GenericOtelEventRow::from_payload(payload);
    co_return co_await insert_row(row);
}

}  // namespace vigilor::clickhouse_client
