/*
 * Builds the INSERT text for one row. Each column is first formatted as an SQL literal: quoted and
 * escaped text, the unquoted word NULL for an absent value, and decimal digits for numbers and the
 * flag. The literals are then spliced into a fixed template, one per placeholder in order. The
 * size is summed first so that the output is allocated once.
 */
#include "vigilor/clickhouse_client/statement.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace vigilor::clickhouse_client {
namespace {

// The statement is these two pieces with the table name between them. Only
// the second piece holds placeholders, so a "?" in the table name is never
// taken for one.
constexpr std::string_view kStatementHead = "\n            INSERT INTO ";
constexpr std::string_view kStatementTail =
    "\n"
    "            (trace_id, span_id, parent_span_id, started_at_ms, ended_at_ms,\n"
    "             trace_event_name, error, is_trace_terminating, chain_id, service_name,\n"
    "             employee_id, request_pda, attributes)\n"
    "            VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "        ";

constexpr std::size_t kColumns = 13;

// An absent value becomes the bare word NULL, which is distinct from the empty text literal ''.
std::string optional_text_literal(const std::optional<std::string>& text) {
    return text ? sql_text_literal(*text) : std::string("NULL");
}

}  // namespace

// Example: it's becomes 'it\'s' and a single backslash becomes two. The reserve covers only the
// two quotes, so escapes can grow the string.
std::string sql_text_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string build_insert_statement(std::string_view table_name, const GenericOtelEventRow& row) {
    // The order must match the column list in `kStatementTail`: the n-th "?" there takes
    // `literals[n]`.
    const std::array<std::string, kColumns> literals = {
        sql_text_literal(row.trace_id),
        sql_text_literal(row.span_id),
        optional_text_literal(row.parent_span_id),
        std::to_string(row.started_at_ms),
        std::to_string(row.ended_at_ms),
        sql_text_literal(row.trace_event_name),
        optional_text_literal(row.error),
        row.is_trace_terminating ? "1" : "0",
        row.chain_id ? std::to_string(*row.chain_id) : "NULL",
        sql_text_literal(row.service_name),
        std::to_string(row.employee_id),
        optional_text_literal(row.request_pda),
        optional_text_literal(row.attributes),
    };

    // This is an upper bound: the 13 "?" bytes are counted but replaced, so it overshoots by 13.
    std::size_t size = kStatementHead.size() + table_name.size() + kStatementTail.size();
    for (const auto& l : literals) size += l.size();
    std::string out;
    out.reserve(size);
    out += kStatementHead;
    out += table_name;
    std::size_t next = 0;
    for (const char c : kStatementTail) {
        // The guard stops at 13; a later "?" would be copied as is, but the tail holds exactly 13.
        if (c == '?' && next < kColumns) {
            out += literals[next++];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vigilor::clickhouse_client
