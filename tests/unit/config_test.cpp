#include "vigilor/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using vigilor::config::AppConfig;
using vigilor::config::HelpRequest;
using vigilor::config::ParseFailure;
using vigilor::config::ParseOutcome;

using Env = std::map<std::string, std::string>;
using Words = std::vector<std::string>;

const char* const kUsage =
    "Usage: vigilor <INTENT_EXECUTION_AMQP_URL> <EVENTS_EXCHANGE_NAME> <EVENTS_QUEUE_NAME> <DISCORD_URL> "
    "<TELEGRAM_BOT_TOKEN> <TELEGRAM_CHAT_ID> <NETWORK> <CLICKHOUSE_URL> <CLICKHOUSE_USERNAME> "
    "<CLICKHOUSE_PASSWORD> <CLICKHOUSE_DATABASE> <CLICKHOUSE_TABLE_NAME> [HEARTBEAT_URL] "
    "[HEARTBEAT_INTERVAL_MS] [AMQP_RECONNECT_DELAY_MS] [AMQP_MAX_RECONNECT_DELAY_MS]";

const char* const kDashTip = "to pass a value that begins with '-', put '--' before it";

std::string failure_text(const std::string& what, const std::string& tip = "") {
    std::string text = "error: " + what + "\n\n";
    if (!tip.empty()) text += "  tip: " + tip + "\n\n";
    return text + kUsage + "\n\nFor more information, try '--help'.\n";
}

ParseOutcome resolve(const Words& words, const Env& env,
                     std::string_view program = "/usr/local/bin/vigilor") {
    const auto command = AppConfig::command([&env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
    return AppConfig::resolve(command, words, program);
}

// The sixteen values as texts in field order, so that a mismatch shows which
// field differs.
std::vector<std::string> fields(const AppConfig& c) {
    return {c.intent_execution_amqp_url,
            c.events_exchange_name,
            c.events_queue_name,
            c.discord_url,
            c.telegram_bot_token,
            c.telegram_chat_id,
            c.network,
            c.clickhouse_url,
            c.clickhouse_username,
            c.clickhouse_password,
            c.clickhouse_database,
            c.clickhouse_table_name,
            c.heartbeat_url,
            std::to_string(c.heartbeat_interval_ms),
            std::to_string(c.amqp_reconnect_delay_ms),
            std::to_string(c.amqp_max_reconnect_delay_ms)};
}

const Env kRequiredEnv = {
    {"INTENT_EXECUTION_AMQP_URL", "amqp://env-user:env-pass@broker:5672/%2f"},
    {"EVENTS_EXCHANGE_NAME", "env-exchange"},
    {"EVENTS_QUEUE_NAME", "env-queue"},
    {"DISCORD_URL", "https://discord.example/api/webhooks/1/env-token"},
    {"TELEGRAM_BOT_TOKEN", "111:env-bot-token"},
    {"TELEGRAM_CHAT_ID", "-100"},
    {"NETWORK", "devnet"},
    {"CLICKHOUSE_URL", "http://clickhouse:8123"},
    {"CLICKHOUSE_USERNAME", "env-user"},
    {"CLICKHOUSE_PASSWORD", "env-secret"},
    {"CLICKHOUSE_DATABASE", "env-db"},
    {"CLICKHOUSE_TABLE_NAME", "env-table"},
};

const std::vector<std::string> kRequiredEnvFields = {
    "amqp://env-user:env-pass@broker:5672/%2f",
    "env-exchange",
    "env-queue",
    "https://discord.example/api/webhooks/1/env-token",
    "111:env-bot-token",
    "-100",
    "devnet",
    "http://clickhouse:8123",
    "env-user",
    "env-secret",
    "env-db",
    "env-table",
};

const Words kTwelveWords = {"amqp://w", "w-exchange", "w-queue", "https://w/discord",
                            "w-token",  "42",         "mainnet", "http://w:8123",
                            "w-user",   "w-pass",     "w-db",    "w-table"};

Env with(Env env, const Env& more) {
    for (const auto& [k, v] : more) env[k] = v;
    return env;
}

Env without(Env env, const std::vector<std::string>& names) {
    for (const auto& n : names) env.erase(n);
    return env;
}

Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> env_fields_then(const std::vector<std::string>& tail) {
    auto all = kRequiredEnvFields;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

std::vector<std::string> twelve_word_fields_then(const std::vector<std::string>& tail) {
    auto all = kTwelveWords;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST(AppConfigResolve, WhichValueWins) {
    struct Case {
        const char* name;
        Words words;
        Env env;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"twelve variables and no words: defaults for the optional four",
         {},
         kRequiredEnv,
         env_fields_then({"", "60000", "5000", "60000"})},
        {"a word wins over the variable of its setting",
         {"amqp://word"},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = "amqp://word";
             return f;
         }()},
        {"sixteen words and an empty environment",
         concat(kTwelveWords, {"http://hb", "1", "2", "3"}),
         {},
         twelve_word_fields_then({"http://hb", "1", "2", "3"})},
        {"twelve words and one optional variable",
         kTwelveWords,
         {{"HEARTBEAT_INTERVAL_MS", "1000"}},
         twelve_word_fields_then({"", "1000", "5000", "60000"})},
        {"words fill settings by position even when their variables are set", concat(kTwelveWords, {"", "7"}),
         with(kRequiredEnv, {{"HEARTBEAT_URL", "http://env-hb"},
                             {"HEARTBEAT_INTERVAL_MS", "99"},
                             {"AMQP_RECONNECT_DELAY_MS", "11"}}),
         twelve_word_fields_then({"", "7", "11", "60000"})},
        {"the variable of a setting given as a word is not converted",
         concat(kTwelveWords, {"", "7"}),
         {{"HEARTBEAT_INTERVAL_MS", "not a number"}},
         twelve_word_fields_then({"", "7", "5000", "60000"})},
        {"a variable set to the empty text is a value",
         {},
         with(kRequiredEnv, {{"HEARTBEAT_URL", ""}, {"CLICKHOUSE_PASSWORD", ""}, {"EVENTS_QUEUE_NAME", ""}}),
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[2] = "";
             f[9] = "";
             return f;
         }()},
        {"text values keep surrounding spaces",
         {" amqp://x ", "  "},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = " amqp://x ";
             f[1] = "  ";
             return f;
         }()},
        {"a heartbeat url of one space is kept",
         {},
         with(kRequiredEnv, {{"HEARTBEAT_URL", " "}}),
         env_fields_then({" ", "60000", "5000", "60000"})},
        {"a lone '-' is a value",
         {"-", "-"},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = "-";
             f[1] = "-";
             return f;
         }()},
        {"after '--' words that look like options are values",
         {"--", "-x", "--help", "-h", "--"},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = "-x";
             f[1] = "--help";
             f[2] = "-h";
             f[3] = "--";
             return f;
         }()},
        {"'--' may come between values",
         {"amqp://a", "--", "-ex"},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = "amqp://a";
             f[1] = "-ex";
             return f;
         }()},
        {"an empty word is a value",
         {""},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = "";
             return f;
         }()},
        {"valid multi-byte UTF-8 is accepted",
         {"amqp://\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E"},
         kRequiredEnv,
         [] {
             auto f = env_fields_then({"", "60000", "5000", "60000"});
             f[0] = "amqp://\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E";
             return f;
         }()},
        {"numbers are not related to each other",
         {},
         with(kRequiredEnv, {{"HEARTBEAT_INTERVAL_MS", "0"},
                             {"AMQP_RECONNECT_DELAY_MS", "10000"},
                             {"AMQP_MAX_RECONNECT_DELAY_MS", "1000"}}),
         env_fields_then({"", "0", "10000", "1000"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = resolve(c.words, c.env);
        ASSERT_TRUE(std::holds_alternative<AppConfig>(outcome))
            << (std::holds_alternative<ParseFailure>(outcome) ? std::get<ParseFailure>(outcome).message
                                                              : "help");
        EXPECT_EQ(fields(std::get<AppConfig>(outcome)), c.expected);
    }
}

TEST(AppConfigResolve, UnsignedConversion) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> value;  // nothing: rejected with `reason`
        std::string reason;
    };
    const std::string digit = "invalid digit found in string";
    const Case cases[] = {
        {"plus sign", "+7", 7, ""},
        {"leading zeros", "007", 7, ""},
        {"zero", "0", 0, ""},
        {"largest value", "18446744073709551615", UINT64_MAX, ""},
        {"largest value with sign and zeros", "+00018446744073709551615", UINT64_MAX, ""},
        {"empty", "", std::nullopt, "cannot parse integer from empty string"},
        {"minus one", "-1", std::nullopt, digit},
        {"minus zero", "-0", std::nullopt, digit},
        {"plus alone", "+", std::nullopt, digit},
        {"two plus signs", "++7", std::nullopt, digit},
        {"space before", " 7", std::nullopt, digit},
        {"space after", "7 ", std::nullopt, digit},
        {"digit separator", "1_000", std::nullopt, digit},
        {"hexadecimal", "0x10", std::nullopt, digit},
        {"exponent", "1e3", std::nullopt, digit},
        {"fraction", "7.0", std::nullopt, digit},
        {"non-ASCII digit", "\xEF\xBC\x97", std::nullopt, digit},
        {"one above the bound", "18446744073709551616", std::nullopt,
         "number too large to fit in target type"},
        {"far above the bound", "99999999999999999999999", std::nullopt,
         "number too large to fit in target type"},
    };
    const char* const settings[] = {"HEARTBEAT_INTERVAL_MS", "AMQP_RECONNECT_DELAY_MS",
                                    "AMQP_MAX_RECONNECT_DELAY_MS"};
    for (const auto& c : cases) {
        for (std::size_t s = 0; s < 3; ++s) {
            SCOPED_TRACE(std::string(c.name) + " in " + settings[s]);
            const auto outcome = resolve({}, with(kRequiredEnv, {{settings[s], c.text}}));
            if (c.value) {
                ASSERT_TRUE(std::holds_alternative<AppConfig>(outcome));
                const auto& config = std::get<AppConfig>(outcome);
                const std::uint64_t got[] = {config.heartbeat_interval_ms, config.amqp_reconnect_delay_ms,
                                             config.amqp_max_reconnect_delay_ms};
                EXPECT_EQ(got[s], *c.value);
            } else {
                ASSERT_TRUE(std::holds_alternative<ParseFailure>(outcome));
                EXPECT_EQ(
                    std::get<ParseFailure>(outcome).message,
                    failure_text("invalid value '" + c.text + "' for '<" + settings[s] + ">': " + c.reason));
            }
        }
    }
}

TEST(AppConfigResolve, Failures) {
    struct Case {
        const char* name;
        Words words;
        Env env;
        std::string message;
    };
    const auto all_missing = failure_text(
        "the following required arguments were not provided:\n  <INTENT_EXECUTION_AMQP_URL>\n"
        "  <EVENTS_EXCHANGE_NAME>\n  <EVENTS_QUEUE_NAME>\n  <DISCORD_URL>\n  <TELEGRAM_BOT_TOKEN>\n"
        "  <TELEGRAM_CHAT_ID>\n  <NETWORK>\n  <CLICKHOUSE_URL>\n  <CLICKHOUSE_USERNAME>\n  "
        "<CLICKHOUSE_PASSWORD>\n"
        "  <CLICKHOUSE_DATABASE>\n  <CLICKHOUSE_TABLE_NAME>");
    const Case cases[] = {
        {"nothing given names all twelve", {}, {}, all_missing},
        {"optional variables do not make up for missing ones",
         {},
         {{"HEARTBEAT_URL", "http://hb"}},
         all_missing},
        {"only the missing ones are named, in field order",
         {"amqp://a"},
         without(kRequiredEnv, {"CLICKHOUSE_TABLE_NAME", "EVENTS_QUEUE_NAME", "INTENT_EXECUTION_AMQP_URL"}),
         failure_text("the following required arguments were not provided:\n  <EVENTS_QUEUE_NAME>\n"
                      "  <CLICKHOUSE_TABLE_NAME>")},
        {"a variable differing in case supplies nothing",
         {},
         with(without(kRequiredEnv, {"NETWORK"}), {{"network", "devnet"}, {"Network", "devnet"}}),
         failure_text("the following required arguments were not provided:\n  <NETWORK>")},
        {"a seventeenth word",
         concat(kTwelveWords, {"", "1", "2", "3", "seventeenth"}),
         {},
         failure_text("unexpected argument 'seventeenth' found")},
        {"a seventeenth word after '--'",
         concat(concat({"--"}, kTwelveWords), {"", "1", "2", "3", "-17"}),
         {},
         failure_text("unexpected argument '-17' found")},
        {"an unknown short option",
         {"-x"},
         kRequiredEnv,
         failure_text(
             "unexpected argument found where <INTENT_EXECUTION_AMQP_URL> was expected (not shown, as "
             "that setting is a credential)",
             kDashTip)},
        {"an unknown long option",
         {"amqp://a", "--version"},
         kRequiredEnv,
         failure_text("unexpected argument '--version' found", kDashTip)},
        {"no version option",
         {"amqp://a", "-V"},
         kRequiredEnv,
         failure_text("unexpected argument '-V' found", kDashTip)},
        {"the help option takes no value",
         {"amqp://a", "--help=yes"},
         kRequiredEnv,
         failure_text("unexpected argument '--help=yes' found", kDashTip)},
        {"an option after all sixteen values",
         concat(kTwelveWords, {"", "1", "2", "3", "-q"}),
         {},
         failure_text("unexpected argument '-q' found", kDashTip)},
        {"-1 as the fifteenth word is an unknown option",
         concat(kTwelveWords, {"", "1", "-1"}),
         {},
         failure_text("unexpected argument '-1' found", kDashTip)},
        {"-1 after '--' is an invalid value",
         concat(concat(kTwelveWords, {"", "1"}), {"--", "-1"}),
         {},
         failure_text("invalid value '-1' for '<AMQP_RECONNECT_DELAY_MS>': invalid digit found in string")},
        {"an option word where a password belongs is not shown",
         {"amqp://a", "ex", "q", "https://d", "t", "1", "n", "http://c", "u", "-secret-pass"},
         {},
         failure_text(
             "unexpected argument found where <CLICKHOUSE_PASSWORD> was expected (not shown, as that "
             "setting is a credential)",
             kDashTip)},
        {"an empty heartbeat interval variable is invalid although the setting has a default",
         {},
         with(kRequiredEnv, {{"HEARTBEAT_INTERVAL_MS", ""}}),
         failure_text(
             "invalid value '' for '<HEARTBEAT_INTERVAL_MS>': cannot parse integer from empty string")},
        {"an invalid value is reported before missing settings",
         {},
         {{"AMQP_RECONNECT_DELAY_MS", "1e3"}},
         failure_text("invalid value '1e3' for '<AMQP_RECONNECT_DELAY_MS>': invalid digit found in string")},
        {"words are converted before variables",
         concat(kTwelveWords, {"", "x"}),
         {{"AMQP_RECONNECT_DELAY_MS", "y"}},
         failure_text("invalid value 'x' for '<HEARTBEAT_INTERVAL_MS>': invalid digit found in string")},
        {"variables are converted in field order",
         {},
         with(kRequiredEnv, {{"AMQP_MAX_RECONNECT_DELAY_MS", "b"}, {"HEARTBEAT_INTERVAL_MS", "a"}}),
         failure_text("invalid value 'a' for '<HEARTBEAT_INTERVAL_MS>': invalid digit found in string")},
        {"the first failing word ends parsing",
         {"amqp://a", "-x", "-y"},
         {},
         failure_text("unexpected argument '-x' found", kDashTip)},
        {"a word that is not UTF-8",
         {"amqp://a", "ex", "q", "https://d", "t", "1", "net\xFF"},
         kRequiredEnv,
         failure_text("invalid UTF-8 was detected in the value for '<NETWORK>'")},
        {"a variable that is not UTF-8",
         {},
         with(kRequiredEnv, {{"NETWORK", "\xC3\x28"}}),
         failure_text("invalid UTF-8 was detected in the value for '<NETWORK>'")},
        {"a credential that is not UTF-8 is not shown",
         {},
         with(kRequiredEnv, {{"TELEGRAM_BOT_TOKEN", "tok\xC3"}}),
         failure_text("invalid UTF-8 was detected in the value for '<TELEGRAM_BOT_TOKEN>'")},
        {"an overlong encoding",
         {},
         with(kRequiredEnv, {{"NETWORK", "\xC0\xAF"}}),
         failure_text("invalid UTF-8 was detected in the value for '<NETWORK>'")},
        {"an encoded surrogate",
         {},
         with(kRequiredEnv, {{"NETWORK", "\xED\xA0\x80"}}),
         failure_text("invalid UTF-8 was detected in the value for '<NETWORK>'")},
        {"a code point above U+10FFFF",
         {},
         with(kRequiredEnv, {{"NETWORK", "\xF4\x90\x80\x80"}}),
         failure_text("invalid UTF-8 was detected in the value for '<NETWORK>'")},
        {"a truncated sequence",
         {},
         with(kRequiredEnv, {{"NETWORK", "\xE2\x82"}}),
         failure_text("invalid UTF-8 was detected in the value for '<NETWORK>'")},
        {"a number that is not UTF-8 is not echoed",
         {},
         with(kRequiredEnv, {{"HEARTBEAT_INTERVAL_MS", "1\xFF"}}),
         failure_text("invalid UTF-8 was detected in the value for '<HEARTBEAT_INTERVAL_MS>'")},
        {"an unknown option that is not UTF-8 is shown readably",
         {"amqp://a", "-\xFFx"},
         {},
         failure_text("unexpected argument '-\xEF\xBF\xBDx' found", kDashTip)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = resolve(c.words, c.env);
        ASSERT_TRUE(std::holds_alternative<ParseFailure>(outcome));
        EXPECT_EQ(std::get<ParseFailure>(outcome).message, c.message);
    }
}

const char* const kHelpWithEmptyEnvironment =
    R"(Usage: vigilor <INTENT_EXECUTION_AMQP_URL> <EVENTS_EXCHANGE_NAME> <EVENTS_QUEUE_NAME> <DISCORD_URL> <TELEGRAM_BOT_TOKEN> <TELEGRAM_CHAT_ID> <NETWORK> <CLICKHOUSE_URL> <CLICKHOUSE_USERNAME> <CLICKHOUSE_PASSWORD> <CLICKHOUSE_DATABASE> <CLICKHOUSE_TABLE_NAME> [HEARTBEAT_URL] [HEARTBEAT_INTERVAL_MS] [AMQP_RECONNECT_DELAY_MS] [AMQP_MAX_RECONNECT_DELAY_MS]

Arguments:
  <INTENT_EXECUTION_AMQP_URL>    [env: INTENT_EXECUTION_AMQP_URL]
  <EVENTS_EXCHANGE_NAME>         [env: EVENTS_EXCHANGE_NAME=]
  <EVENTS_QUEUE_NAME>            [env: EVENTS_QUEUE_NAME=]
  <DISCORD_URL>                  [env: DISCORD_URL]
  <TELEGRAM_BOT_TOKEN>           [env: TELEGRAM_BOT_TOKEN]
  <TELEGRAM_CHAT_ID>             [env: TELEGRAM_CHAT_ID=]
  <NETWORK>                      [env: NETWORK=]
  <CLICKHOUSE_URL>               [env: CLICKHOUSE_URL=]
  <CLICKHOUSE_USERNAME>          [env: CLICKHOUSE_USERNAME=]
  <CLICKHOUSE_PASSWORD>          [env: CLICKHOUSE_PASSWORD]
  <CLICKHOUSE_DATABASE>          [env: CLICKHOUSE_DATABASE=]
  <CLICKHOUSE_TABLE_NAME>        [env: CLICKHOUSE_TABLE_NAME=]
  [HEARTBEAT_URL]                [env: HEARTBEAT_URL=] [default: ]
  [HEARTBEAT_INTERVAL_MS]        [env: HEARTBEAT_INTERVAL_MS=] [default: 60000]
  [AMQP_RECONNECT_DELAY_MS]      [env: AMQP_RECONNECT_DELAY_MS=] [default: 5000]
  [AMQP_MAX_RECONNECT_DELAY_MS]  [env: AMQP_MAX_RECONNECT_DELAY_MS=] [default: 60000]

Options:
  -h, --help  Print help
)";

TEST(AppConfigResolve, HelpText) {
    struct Case {
        const char* name;
        Words words;
        Env env;
        std::string program;
        std::string help;
    };
    const std::string with_program = [] {
        std::string h = kHelpWithEmptyEnvironment;
        return h.replace(0, std::string("Usage: vigilor").size(), "Usage: vigilor-canary");
    }();
    const Case cases[] = {
        {"--help with an empty environment",
         {"--help"},
         {},
         "/usr/local/bin/vigilor",
         kHelpWithEmptyEnvironment},
        {"-h with an empty environment", {"-h"}, {}, "vigilor", kHelpWithEmptyEnvironment},
        {"help after some values", {"amqp://a", "ex", "-h"}, {}, "vigilor", kHelpWithEmptyEnvironment},
        {"help before a seventeenth word",
         concat({"--help"}, concat(kTwelveWords, {"", "1", "2", "3", "x"})),
         {},
         "vigilor",
         kHelpWithEmptyEnvironment},
        {"help before an unknown option", {"--help", "--version"}, {}, "vigilor", kHelpWithEmptyEnvironment},
        {"help with a variable that would be invalid",
         {"--help"},
         {{"HEARTBEAT_INTERVAL_MS", "0x10"}},
         "vigilor",
         [] {
             std::string h = kHelpWithEmptyEnvironment;
             const std::string from = "[env: HEARTBEAT_INTERVAL_MS=]";
             return h.replace(h.find(from), from.size(), "[env: HEARTBEAT_INTERVAL_MS=0x10]");
         }()},
        {"the usage line names a plain program name", {"--help"}, {}, "vigilor-canary", with_program},
        {"the usage line names the last path component",
         {"--help"},
         {},
         "/opt/x/vigilor-canary",
         with_program},
        {"a trailing slash is ignored", {"--help"}, {}, "/opt/vigilor-canary/", with_program},
        {"several trailing slashes are ignored", {"--help"}, {}, "./vigilor-canary//", with_program},
        {"the root alone gives vigilor", {"--help"}, {}, "/", kHelpWithEmptyEnvironment},
        {"slashes alone give vigilor", {"--help"}, {}, "//", kHelpWithEmptyEnvironment},
        {"no path at all gives vigilor", {"--help"}, {}, "", kHelpWithEmptyEnvironment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = resolve(c.words, c.env, c.program);
        ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome));
        EXPECT_EQ(std::get<HelpRequest>(outcome).text, c.help);
    }
}

TEST(AppConfigResolve, HelpShowsVariablesButNoCredentials) {
    const Env env =
        with(kRequiredEnv, {{"HEARTBEAT_URL", "http://hb.example/ping"}, {"HEARTBEAT_INTERVAL_MS", "1000"}});
    const auto outcome = resolve({"--help"}, env);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome));
    const std::string& help = std::get<HelpRequest>(outcome).text;

    const char* const expected_arguments =
        "Arguments:\n"
        "  <INTENT_EXECUTION_AMQP_URL>    [env: INTENT_EXECUTION_AMQP_URL]\n"
        "  <EVENTS_EXCHANGE_NAME>         [env: EVENTS_EXCHANGE_NAME=env-exchange]\n"
        "  <EVENTS_QUEUE_NAME>            [env: EVENTS_QUEUE_NAME=env-queue]\n"
        "  <DISCORD_URL>                  [env: DISCORD_URL]\n"
        "  <TELEGRAM_BOT_TOKEN>           [env: TELEGRAM_BOT_TOKEN]\n"
        "  <TELEGRAM_CHAT_ID>             [env: TELEGRAM_CHAT_ID=-100]\n"
        "  <NETWORK>                      [env: NETWORK=devnet]\n"
        "  <CLICKHOUSE_URL>               [env: CLICKHOUSE_URL=http://clickhouse:8123]\n"
        "  <CLICKHOUSE_USERNAME>          [env: CLICKHOUSE_USERNAME=env-user]\n"
        "  <CLICKHOUSE_PASSWORD>          [env: CLICKHOUSE_PASSWORD]\n"
        "  <CLICKHOUSE_DATABASE>          [env: CLICKHOUSE_DATABASE=env-db]\n"
        "  <CLICKHOUSE_TABLE_NAME>        [env: CLICKHOUSE_TABLE_NAME=env-table]\n"
        "  [HEARTBEAT_URL]                [env: HEARTBEAT_URL=http://hb.example/ping] [default: ]\n"
        "  [HEARTBEAT_INTERVAL_MS]        [env: HEARTBEAT_INTERVAL_MS=1000] [default: 60000]\n"
        "  [AMQP_RECONNECT_DELAY_MS]      [env: AMQP_RECONNECT_DELAY_MS=] [default: 5000]\n"
        "  [AMQP_MAX_RECONNECT_DELAY_MS]  [env: AMQP_MAX_RECONNECT_DELAY_MS=] [default: 60000]\n";
    EXPECT_NE(help.find(expected_arguments), std::string::npos) << help;
    for (const char* secret : {"env-pass", "env-token", "env-bot-token", "env-secret"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(help.find(secret), std::string::npos);
    }
}

TEST(AppConfigCommand, ReadsEachVariableOnceInFieldOrder) {
    std::vector<std::string> asked;
    const auto command = AppConfig::command([&asked](const std::string& name) -> std::optional<std::string> {
        asked.push_back(name);
        if (name == "NETWORK") return "devnet";
        return std::nullopt;
    });
    const std::vector<std::string> order = {"INTENT_EXECUTION_AMQP_URL",
                                            "EVENTS_EXCHANGE_NAME",
                                            "EVENTS_QUEUE_NAME",
                                            "DISCORD_URL",
                                            "TELEGRAM_BOT_TOKEN",
                                            "TELEGRAM_CHAT_ID",
                                            "NETWORK",
                                            "CLICKHOUSE_URL",
                                            "CLICKHOUSE_USERNAME",
                                            "CLICKHOUSE_PASSWORD",
                                            "CLICKHOUSE_DATABASE",
                                            "CLICKHOUSE_TABLE_NAME",
                                            "HEARTBEAT_URL",
                                            "HEARTBEAT_INTERVAL_MS",
                                            "AMQP_RECONNECT_DELAY_MS",
                                            "AMQP_MAX_RECONNECT_DELAY_MS"};
    EXPECT_EQ(asked, order);
    EXPECT_EQ(command.name, "vigilor");
    ASSERT_EQ(command.arguments.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(command.arguments[i].value_name, order[i]);
        EXPECT_EQ(command.arguments[i].env_value,
                  i == 6 ? std::optional<std::string>("devnet") : std::nullopt);
    }
}

TEST(AppConfigCommand, TakesTheProcessEnvironmentWhenBuilt) {
    ::setenv("NETWORK", "from-process", 1);
    ::unsetenv("EVENTS_QUEUE_NAME");
    const auto command = AppConfig::command();
    ::setenv("NETWORK", "changed-later", 1);
    EXPECT_EQ(command.arguments[6].env_value, std::optional<std::string>("from-process"));
    EXPECT_EQ(command.arguments[2].env_value, std::nullopt);
    ::unsetenv("NETWORK");
}

}  // namespace
