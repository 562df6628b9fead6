/*
 * Builds the service's settings from command-line words, environment variables and defaults, in
 * that order of precedence. `kSettings` describes each setting: its environment name, target
 * member, default and whether it is a credential. `command` turns that table into a Command
 * holding the environment values read at that moment. `resolve` fills each setting from the
 * positional words, then from the environment, then from its default, converts it, and writes it
 * into AppConfig through the member pointer. `parse` joins the two and ends the process itself on
 * help or on an error.
 */
#include "vigilor/config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>

#include "common/integer_text.hpp"
#include "common/utf8.hpp"

namespace vigilor::config {
namespace {

// The member pointer's type chooses the conversion: string members take the text as it is, while
// uint64 members parse it. A credential's value is never shown in help or in error messages.
struct Setting {
    std::string_view id;
    std::string_view value_name;
    std::variant<std::string AppConfig::*, std::uint64_t AppConfig::*> field;
    std::optional<std::string_view> default_value;
    bool credential;
};

// The order here is the order of the positional arguments and of the help lines. A setting without
// a default is required; an empty default, as for HEARTBEAT_URL, still counts as supplied.
const Setting kSettings[] = {
    {"intent_execution_amqp_url",
     "INTENT_EXECUTION_AMQP_URL",
     &AppConfig::intent_execution_amqp_url,
     {},
     true},
    {"events_exchange_name", "EVENTS_EXCHANGE_NAME", &AppConfig::events_exchange_name, {}, false},
    {"events_queue_name", "EVENTS_QUEUE_NAME", &AppConfig::events_queue_name, {}, false},
    {"discord_url", "DISCORD_URL", &AppConfig::discord_url, {}, true},
    {"telegram_bot_token", "TELEGRAM_BOT_TOKEN", &AppConfig::telegram_bot_token, {}, true},
    {"telegram_chat_id", "TELEGRAM_CHAT_ID", &AppConfig::telegram_chat_id, {}, false},
    {"network", "NETWORK", &AppConfig::network, {}, false},
    {"clickhouse_url", "CLICKHOUSE_URL", &AppConfig::clickhouse_url, {}, false},
    {"clickhouse_username", "CLICKHOUSE_USERNAME", &AppConfig::clickhouse_username, {}, false},
    {"clickhouse_password", "CLICKHOUSE_PASSWORD", &AppConfig::clickhouse_password, {}, true},
    {"clickhouse_database", "CLICKHOUSE_DATABASE", &AppConfig::clickhouse_database, {}, false},
    {"clickhouse_table_name", "CLICKHOUSE_TABLE_NAME", &AppConfig::clickhouse_table_name, {}, false},
    {"heartbeat_url", "HEARTBEAT_URL", &AppConfig::heartbeat_url, "", false},
    {"heartbeat_interval_ms", "HEARTBEAT_INTERVAL_MS", &AppConfig::heartbeat_interval_ms, "60000", false},
    {"amqp_reconnect_delay_ms", "AMQP_RECONNECT_DELAY_MS", &AppConfig::amqp_reconnect_delay_ms, "5000",
     false},
    {"amqp_max_reconnect_delay_ms", "AMQP_MAX_RECONNECT_DELAY_MS", &AppConfig::amqp_max_reconnect_delay_ms,
     "60000", false},
};

using Value = std::variant<std::string, std::uint64_t>;

// Shown as <NAME>; `usage_label` uses [NAME] instead for settings that have a default.
std::string required_label(const Argument& a) {
    return "<" + std::string(a.value_name) + ">";
}

std::string usage_label(const Argument& a) {
    return a.default_value ? "[" + std::string(a.value_name) + "]" : required_label(a);
}

std::string usage_line(const Command& command, std::string_view program) {
    std::string line = "Usage: " + std::string(program);
    for (const auto& a : command.arguments) line += " " + usage_label(a);
    return line;
}

// The message is the error line, then an optional tip, then the usage line and a pointer to
// --help, each separated by a blank line.
std::string failure(const Command& command, std::string_view program, std::string_view what,
                    std::string_view tip = {}) {
    std::string message = "error: " + std::string(what) + "\n\n";
    if (!tip.empty()) message += "  tip: " + std::string(tip) + "\n\n";
    message += usage_line(command, program) + "\n\nFor more information, try '--help'.\n";
    return message;
}

// Labels are padded to the widest label plus two so that the env columns line up. The widest is
// [AMQP_MAX_RECONNECT_DELAY_MS] at 29 characters, so <NETWORK> (9 characters) gets 29 − 9 + 2 = 22
// spaces.
std::string help_text(const Command& command, std::string_view program) {
    std::size_t width = 0;
    for (const auto& a : command.arguments) width = std::max(width, usage_label(a).size());

    std::string text = usage_line(command, program) + "\n\nArguments:\n";
    for (const auto& a : command.arguments) {
        const std::string label = usage_label(a);
        text += "  " + label + std::string(width - label.size() + 2, ' ');
        text += "[env: " + std::string(a.value_name);
        // For a credential only the variable name is printed. Other settings show their current
        // environment value, or nothing when it is unset.
        if (!a.credential) text += "=" + common::utf8::lossy(a.env_value.value_or(""));
        text += "]";
        if (a.default_value) text += " [default: " + std::string(*a.default_value) + "]";
        text += "\n";
    }
    text += "\nOptions:\n  -h, --help  Print help\n";
    return text;
}

// The last component of `path`, trailing slashes ignored ("/opt/x/" names
// "x"); the command's own name when there is none ("", "/").
std::string program_name(std::string_view path, const Command& command) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return command.name;
    path = path.substr(0, end + 1);
    const auto slash = path.rfind('/');
    return common::utf8::lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Converts `text` for `a`: the value, or the failure's description.
std::variant<Value, std::string> convert(const Argument& a, const std::string& text) {
    // Only an invalid number repeats the text: no unsigned setting is a
    // credential, and a text that is not UTF-8 is not shown at all.
    if (!common::utf8::is_valid(text))
        return "invalid UTF-8 was detected in the value for '" + required_label(a) + "'";
    // String settings are kept verbatim once they pass the UTF-8 check.
    if (std::holds_alternative<std::string AppConfig::*>(a.field)) return Value(text);
    // An optional "+" and one or more ASCII digits, at most 2^64-1.
    auto number = common::integer_text::parse<std::uint64_t>(text);
    if (auto* failure = std::get_if<common::integer_text::ParseFailure>(&number)) {
        return "invalid value '" + text + "' for '" + required_label(a) +
               "': " + std::string(common::integer_text::describe(*failure));
    }
    return Value(std::get<std::uint64_t>(number));
}

}  // namespace

// `env` is called once per setting here, so `resolve` sees the environment as it was at this call.
Command AppConfig::command(const EnvLookup& env) {
    Command command{"vigilor", {}};
    command.arguments.reserve(std::size(kSettings));
    for (const auto& s : kSettings) {
        command.arguments.push_back(Argument{s.id, s.value_name, s.field, s.default_value, s.credential,
                                             env(std::string(s.value_name))});
    }
    return command;
}

// An unset variable gives nothing, but a variable set to an empty string gives an empty value.
// That empty value counts as supplied and, for a number, fails to parse.
Command AppConfig::command() {
    return command([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
}

ParseOutcome AppConfig::resolve(const Command& command, const std::vector<std::string>& words,
                                std::string_view program_path) {
    const std::string program = program_name(program_path, command);
    const auto& args = command.arguments;
    // `values[i]` is filled by the first source that supplies setting i; `next` counts the
    // positional words used so far.
    std::vector<std::optional<Value>> values(args.size());

    std::size_t next = 0;
    bool only_values = false;
    for (const auto& word : words) {
        if (!only_values) {
            // After "--", every word is taken as a value, even "-h" or "-x".
            if (word == "--") {
                only_values = true;
                continue;
            }
            if (word == "-h" || word == "--help") return HelpRequest{help_text(command, program)};
            // A lone "-" is taken as a value, not as an option.
            if (word.size() > 1 && word.front() == '-') {
                const std::string tip = "to pass a value that begins with '-', put '--' before it";
                // The word may be a credential the operator meant for this
                // position (a password can begin with "-"): then it is not shown.
                if (next < args.size() && args[next].credential) {
                    return ParseFailure{
                        failure(command, program,
                                "unexpected argument found where " + required_label(args[next]) +
                                    " was expected (not shown, as that setting is a credential)",
                                tip)};
                }
                return ParseFailure{failure(
                    command, program, "unexpected argument '" + common::utf8::lossy(word) + "' found", tip)};
            }
        }
        // A positional word with no setting left to take it is an error.
        if (next == args.size()) {
            return ParseFailure{
                failure(command, program, "unexpected argument '" + common::utf8::lossy(word) + "' found")};
        }
        // The first value that fails to convert stops parsing and is reported alone.
        auto converted = convert(args[next], word);
        if (auto* what = std::get_if<std::string>(&converted))
            return ParseFailure{failure(command, program, *what)};
        values[next++] = std::move(std::get<Value>(converted));
    }

    // Only empty slots are filled, so running the environment pass before the defaults pass gives
    // the environment precedence. An environment value that fails to convert is an error even when
    // a default exists.
    const auto fill_from = [&](auto source) -> std::optional<ParseFailure> {
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (values[i]) continue;
            const std::optional<std::string> text = source(args[i]);
            if (!text) continue;
            auto converted = convert(args[i], *text);
            if (auto* what = std::get_if<std::string>(&converted))
                return ParseFailure{failure(command, program, *what)};
            values[i] = std::move(std::get<Value>(converted));
        }
        return std::nullopt;
    };
    if (auto f = fill_from([](const Argument& a) { return a.env_value; })) return *std::move(f);
    if (auto f = fill_from([](const Argument& a) -> std::optional<std::string> {
            if (!a.default_value) return std::nullopt;
            return std::string(*a.default_value);
        })) {
        return *std::move(f);
    }

    // Every missing required setting is listed at once, one per line.
    std::string missing;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!values[i]) missing += "\n  " + required_label(args[i]);
    }
    if (!missing.empty()) {
        return ParseFailure{
            failure(command, program, "the following required arguments were not provided:" + missing)};
    }

    AppConfig config;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The member's type picks the variant alternative. It always matches, because `convert`
        // chose that alternative from the same member pointer.
        std::visit(
            [&](auto member) {
                using Field = std::remove_reference_t<decltype(config.*member)>;
                config.*member = std::get<Field>(std::move(*values[i]));
            },
            args[i].field);
    }
    return config;
}

AppConfig AppConfig::parse(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    // When argv[0] is absent, the empty path makes `program_name` fall back to the command's own
    // name.
    const std::string_view program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";

    auto outcome = resolve(command(), words, program_path);
    if (auto* config = std::get_if<AppConfig>(&outcome)) return std::move(*config);

    // Other threads may already be running, so leave without static
    // destructors; flush by hand, as _Exit does not.
    if (const auto* help = std::get_if<HelpRequest>(&outcome)) {
        std::fwrite(help->text.data(), 1, help->text.size(), stdout);
        std::fflush(stdout);
        // The exit status is 0 for help and 2 for an argument error, as `_Exit` below shows.
        std::_Exit(0);
    }
    const auto& message = std::get<ParseFailure>(outcome).message;
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

}  // namespace vigilor::config
