// The service's sixteen settings. Each comes from its positional
// command-line word, else from the environment variable named like the field
// in upper case, else (settings 13 to 16) from its default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vigilor::config {

struct AppConfig {
    std::string intent_execution_amqp_url;
    std::string events_exchange_name;
    std::string events_queue_name;
    std::string discord_url;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    std::string network;
    std::string clickhouse_url;
    std::string clickhouse_username;
    std::string clickhouse_password;
    std::string clickhouse_database;
    std::string clickhouse_table_name;
    std::string heartbeat_url;
    std::uint64_t heartbeat_interval_ms = 60000;
    std::uint64_t amqp_reconnect_delay_ms = 5000;
    std::uint64_t amqp_max_reconnect_delay_ms = 60000;

    // Resolves the settings from the process's command line and environment.
    // On a bad setting it writes the message on standard error and exits
    // with status 2; on "-h"/"--help" it writes the help on standard output
    // and exits with status 0.
    static AppConfig parse(int argc, char** argv);
};

}  // namespace vigilor::config
