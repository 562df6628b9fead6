// The service's sixteen settings. Each comes from its positional
// command-line word, else from the environment variable named like the field
// in upper case, else (settings 13 to 16) from its default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vigilor::config {

struct AppConfig;
struct Command;
struct HelpRequest;
struct ParseFailure;

// What resolving the words and the environment gives: the settings, a
// request for the help text, or a failure with the message to show.
using ParseOutcome = std::variant<AppConfig, HelpRequest, ParseFailure>;

// Looks an environment variable up by its exact (case-sensitive) name; the
// raw bytes of its value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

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

    // The definition the settings are resolved under, with the current value
    // of each of the sixteen environment variables of the process.
    static Command command();
    // The same definition with the variables read through `env`.
    static Command command(const EnvLookup& env);

    // Resolves the settings: `words` (the command-line words after the
    // program's path) fill the settings by position, then the environment
    // values captured in `command`, then the defaults. "-h"/"--help" asks for
    // the help; "--" makes every later word a value. `program_path` is the
    // path the program was started under; the usage line names its last
    // component. Pure: reads nothing but its arguments.
    static ParseOutcome resolve(const Command& command, const std::vector<std::string>& words,
                                std::string_view program_path);

    // Resolves the settings from the process's command line and environment.
    // On a bad setting it writes the message on standard error and exits
    // with status 2; on "-h"/"--help" it writes the help on standard output
    // and exits with status 0. Exits without running static destructors, as
    // other threads may already be running.
    static AppConfig parse(int argc, char** argv);
};

// One positional setting of the definition.
struct Argument {
    std::string_view id;          // the field name
    std::string_view value_name;  // the field name in upper case; also the environment variable's name
    // The field the value lands in; its type decides the conversion (text, or
    // unsigned 64-bit number).
    std::variant<std::string AppConfig::*, std::uint64_t AppConfig::*> field;
    std::optional<std::string_view> default_value;  // present for the optional settings only
    bool credential = false;                        // the help never shows the variable's value
    std::optional<std::string> env_value;           // the variable's value when the definition was built
};

// The command: its name and its settings in field order. Besides them it has
// only the help option.
struct Command {
    std::string name;
    std::vector<Argument> arguments;
};

struct HelpRequest {
    std::string text;  // for standard output; ends with a line break
};

struct ParseFailure {
    std::string message;  // for standard error; ends with a line break
};

}  // namespace vigilor::config
