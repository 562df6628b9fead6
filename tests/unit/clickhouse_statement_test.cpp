#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/run_awaitable.hpp"
#include "vigilor/clickhouse_client/client.hpp"
#include "vigilor/clickhouse_client/statement.hpp"

namespace {

using test_support::HttpTestServer;
using vigilor::clickhouse_client::build_insert_statement;
using vigilor::clickhouse_client::ClickHouseClient;
using vigilor::clickhouse_client::GenericOtelEventRow;
using vigilor::clickhouse_client::insert_url;
using vigilor::clickhouse_client::sql_text_literal;

using namespace std::string_literals;

// The statement around its VALUES list, exactly as it goes on the wire.
std::string statement(const std::string& table, const std::string& values) {
    return "\n"
           "            INSERT INTO " +
           table +
           "\n"
           "            (trace_id, span_id, parent_span_id, started_at_ms, ended_at_ms,\n"
           "             trace_event_name, error, is_trace_terminating, chain_id, service_name,\n"
           "             employee_id, request_pda, attributes)\n"
           "            VALUES (" +
           values +
           ")\n"
           "        ";
}

TEST(SqlTextLiteral, EscapesOnlyBackslashAndSingleQuote) {
    struct Case {
        const char* name;
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"empty", "", "''"},
        {"plain", "abc", "'abc'"},
        {"single quote", "it's", R"('it\'s')"},
        {"backslash", R"(a\b)", R"('a\\b')"},
        {"text ending in a backslash", R"(end\)", R"('end\\')"},
        {"backslash before a quote", R"(\')", R"('\\\'')"},
        {"escape-like text stays literal", R"(\N\n\0)", R"('\\N\\n\\0')"},
        {"double quote unchanged", R"(say "hi")", R"('say "hi"')"},
        {"line feed, tab, CR raw", "a\nb\tc\rd", "'a\nb\tc\rd'"},
        {"NUL and other controls raw", "a\0b\x01\x1f\x7f"s, "'a\0b\x01\x1f\x7f'"s},
        {"non-ASCII raw", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "'\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'"},
        {"question mark is no placeholder", "?", "'?'"},
        {"NULL as text stays a text", "NULL", "'NULL'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sql_text_literal(c.text), c.literal);
    }
}

GenericOtelEventRow full_row() {
    GenericOtelEventRow row;
    row.trace_id = "f0a5c33565c20691bd0fa3a3c6c5d64a";
    row.span_id = "span-1";
    row.parent_span_id = "parent-0";
    row.started_at_ms = 1700000000000;
    row.ended_at_ms = 1700000000250;
    row.trace_event_name = "Execute Swap on Chain";
    row.error = "it's \\ broken";
    row.is_trace_terminating = true;
    row.chain_id = 42161;
    row.service_name = "engine";
    row.employee_id = 7;
    row.request_pda = "ReqAcct1";
    row.attributes = R"({"a":"x\"y"})";
    return row;
}

TEST(InsertStatement, IsTheSevenLineTextWithTheThirteenLiterals) {
    GenericOtelEventRow absent;
    absent.span_id = "s";
    absent.started_at_ms = -5;
    absent.ended_at_ms = std::numeric_limits<std::int64_t>::min();

    GenericOtelEventRow extremes = full_row();
    extremes.started_at_ms = std::numeric_limits<std::int64_t>::max();
    extremes.ended_at_ms = 0;
    extremes.chain_id = std::numeric_limits<std::uint32_t>::max();
    extremes.employee_id = std::numeric_limits<std::uint32_t>::max();
    extremes.is_trace_terminating = false;
    extremes.error = "";
    extremes.attributes = "a\0?b"s;

    struct Case {
        const char* name;
        std::string table;
        GenericOtelEventRow row;
        std::string expected;
    };
    const Case cases[] = {
        {"every value present", "default.events", full_row(),
         statement(
             "default.events",
             R"('f0a5c33565c20691bd0fa3a3c6c5d64a', 'span-1', 'parent-0', 1700000000000, 1700000000250, )"
             R"('Execute Swap on Chain', 'it\'s \\ broken', 1, 42161, 'engine', 7, 'ReqAcct1', '{"a":"x\\"y"}')")},
        {"absent values are NULL, negative times keep their sign", "events", absent,
         statement("events",
                   "'', 's', NULL, -5, -9223372036854775808, '', NULL, 0, NULL, '', 0, NULL, NULL")},
        {"extreme numbers, empty error, NUL and ? inside a text", "db.t", extremes,
         statement("db.t",
                   R"('f0a5c33565c20691bd0fa3a3c6c5d64a', 'span-1', 'parent-0', 9223372036854775807, 0, )"
                   R"('Execute Swap on Chain', '', 0, 4294967295, 'engine', 4294967295, 'ReqAcct1', ')"
                   "a\0?b"s +
                       "'")},
        {"table name reaches the text unquoted", "`my db`.events_2024", absent,
         statement("`my db`.events_2024",
                   "'', 's', NULL, -5, -9223372036854775808, '', NULL, 0, NULL, '', 0, NULL, NULL")},
        {"a ? in the table name is no placeholder", "t?", absent,
         statement("t?", "'', 's', NULL, -5, -9223372036854775808, '', NULL, 0, NULL, '', 0, NULL, NULL")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_insert_statement(c.table, c.row), c.expected);
    }
}

TEST(InsertStatement, FixedPartIsExactBytes) {
    const std::string text = build_insert_statement("T", GenericOtelEventRow{});
    EXPECT_EQ(text,
              "\n            INSERT INTO T\n"
              "            (trace_id, span_id, parent_span_id, started_at_ms, ended_at_ms,\n"
              "             trace_event_name, error, is_trace_terminating, chain_id, service_name,\n"
              "             employee_id, request_pda, attributes)\n"
              "            VALUES ('', '', NULL, 0, 0, '', NULL, 0, NULL, '', 0, NULL, NULL)\n"
              "        ");
}

TEST(InsertUrl, ReplacesQueryAndFragmentWithTheClientsOwn) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> database;
        std::string expected;
    };
    const Case cases[] = {
        {"no database", "http://127.0.0.1:8123", std::nullopt, "http://127.0.0.1:8123?compress=1"},
        {"database", "http://127.0.0.1:8123/", "vigilor_test",
         "http://127.0.0.1:8123/?database=vigilor_test&compress=1"},
        {"database is percent-encoded", "http://h:8123/", "a b/c&d=e?#%é",
         "http://h:8123/?database=a%20b%2Fc%26d%3De%3F%23%25%C3%A9&compress=1"},
        {"unreserved characters stay", "http://h/", "A-z.0_9~", "http://h/?database=A-z.0_9~&compress=1"},
        {"query in the setting is dropped", "https://h:8443/ch?database=other&compress=0&user=x",
         std::nullopt, "https://h:8443/ch?compress=1"},
        {"fragment is dropped", "http://h/p#frag", "d", "http://h/p?database=d&compress=1"},
        {"fragment before a ?", "http://h/p#frag?x=1", std::nullopt, "http://h/p?compress=1"},
        {"text that is no URL is kept for the HTTP client to reject", "not a url", std::nullopt,
         "not a url?compress=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(insert_url(c.url, c.database), c.expected);
    }
}

vigilor::config::AppConfig config_with(const HttpTestServer& server, std::string user, std::string password,
                                       std::string database) {
    vigilor::config::AppConfig config;
    config.clickhouse_url = server.url("/?database=ignored#x");
    config.clickhouse_username = std::move(user);
    config.clickhouse_password = std::move(password);
    config.clickhouse_database = std::move(database);
    config.clickhouse_table_name = "db.events";
    return config;
}

// Inserts `row` through a client made from `config`; the request as the
// server received it.
test_support::RecordedRequest insert_and_record(const HttpTestServer& server,
                                                const vigilor::config::AppConfig& config,
                                                const GenericOtelEventRow& row) {
    const ClickHouseClient client(config);
    const auto inserted = test_support::run_awaitable(client.insert_row(row), 1);
    EXPECT_TRUE(inserted.ok()) << inserted.error().message();
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1U);
    return requests.empty() ? test_support::RecordedRequest{} : requests.back();
}

TEST(InsertRequest, CarriesCredentialsAndDatabaseOnlyWhenSet) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::string user, password, database;
        std::string target;
        Headers headers;  // the credential headers received, names lower-cased
    };
    const Case cases[] = {
        {"nothing set", "", "", "", "/?compress=1", {}},
        {"user only", "reader", "", "", "/?compress=1", {{"x-clickhouse-user", "reader"}}},
        {"password only", "", "s3cret", "", "/?compress=1", {{"x-clickhouse-key", "s3cret"}}},
        {"all three",
         "vigilor_test",
         "vigilor-test-password",
         "vigilor_test",
         "/?database=vigilor_test&compress=1",
         {{"x-clickhouse-user", "vigilor_test"}, {"x-clickhouse-key", "vigilor-test-password"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        const auto request =
            insert_and_record(server, config_with(server, c.user, c.password, c.database), full_row());
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, c.target);
        Headers credentials;
        for (const auto& header : request.headers) {
            if (header.first.rfind("x-clickhouse-", 0) == 0) credentials.push_back(header);
        }
        EXPECT_EQ(credentials, c.headers);
        EXPECT_EQ(request.body, build_insert_statement("db.events", full_row()));
    }
}

TEST(InsertRequest, BodyKeepsNulBytesAtFullLength) {
    GenericOtelEventRow row;
    row.span_id = "a\0b"s;
    row.error = "\0"s;
    HttpTestServer server;
    const auto request = insert_and_record(server, config_with(server, "", "", ""), row);
    const std::string expected =
        statement("db.events", "'', 'a\0b', NULL, 0, 0, '', '\0', 0, NULL, '', 0, NULL, NULL"s);
    EXPECT_EQ(request.body.size(), expected.size());
    EXPECT_EQ(request.body, expected);
}

}  // namespace
