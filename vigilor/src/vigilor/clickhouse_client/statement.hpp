// The INSERT statement of one event row and the SQL literals of its values.
#pragma once

#include <string>
#include <string_view>

#include "vigilor/clickhouse_client/event_row.hpp"

namespace vigilor::clickhouse_client {

// A text as an SQL string literal: single quotes around it, a backslash
// before every backslash and every single quote, all other bytes unchanged.
[[nodiscard]] std::string sql_text_literal(std::string_view text);

// The INSERT statement of `row` into `table_name` (inserted unquoted): seven
// lines, starting with a line feed and ending with eight spaces, the 13
// values as SQL literals in column order.
[[nodiscard]] std::string build_insert_statement(std::string_view table_name, const GenericOtelEventRow& row);

}  // namespace vigilor::clickhouse_client
