/*
 * Turns a chat setting into a client, and a text into one sendMessage POST. `create` splits the
 * setting at its first colon, parses the chat number and the optional thread number, and builds an
 * HTTP client with the fixed timeouts. `send_telegram_message` serializes the parameters to JSON,
 * sends them, pauses after a 5xx status and hands the reply to `read_reply`. Every failure message
 * of a send passes through `without_token`, because the token sits in the request URL and may come
 * back in transport errors or API descriptions.
 */
#include "common/clients/telegram_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "common/integer_text.hpp"

namespace common::clients::telegram_client {
namespace {

using integer_text::ParseFailure;

// "<description> (<kind>)", the form the chat setting's failures are shown in.
std::string failure_text(ParseFailure failure) {
    return std::string(integer_text::describe(failure)) + " (" + std::string(integer_text::name(failure)) +
           ")";
}

// Replaces each occurrence of `secret` with "<token>". An empty secret would match at every
// position, so the text is returned as it is.
std::string blanked(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "<token>");
        // Resumes the search just past the 7-character placeholder, so the inserted text is never
        // searched again; with secret "S", "a S b S" becomes "a <token> b <token>".
        at += 7;
    }
    return text;
}

// A failure text with every occurrence of the token blanked out, so that no
// description, whatever its source, can carry the token into a log line. The
// part after the bot id is blanked on its own too: a description may name it
// without the id, or with the colon percent-encoded ("777%3A...").
std::string without_token(std::string text, const std::string& token) {
    // The whole token goes first, because blanking only the part after the colon first would leave
    // "777:<token>" with the bot id visible. For token "777:abc", "777:abc" becomes "<token>", and
    // then a bare "abc" elsewhere also becomes "<token>".
    text = blanked(std::move(text), token);
    const auto colon = token.find(':');
    if (colon != std::string::npos)
        text = blanked(std::move(text), std::string_view(token).substr(colon + 1));
    return text;
}

std::string invalid_reply(long status) {
    return "Invalid Bot API reply (HTTP status " + std::to_string(status) + ")";
}

// The outcome of a sendMessage reply: success, or the failure's description.
Result<void> read_reply(const http::Response& response) {
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(response.body, ec);
    // A body that is not a JSON object, or that lacks a boolean "ok", counts as no Bot API reply,
    // whatever the HTTP status.
    if (ec || !reply.is_object()) return Error(invalid_reply(response.status));
    const auto& object = reply.as_object();
    const auto* ok = object.if_contains("ok");
    if (!ok || !ok->is_bool()) return Error(invalid_reply(response.status));
    if (ok->as_bool()) {
        const auto* result = object.if_contains("result");
        // A success also needs an object "result"; only its presence and type are checked.
        if (!result || !result->is_object()) return Error(invalid_reply(response.status));
        return {};
    }

    // The checks run in a fixed order: retry_after, migrate_to_chat_id, description, then
    // error_code. A rate-limit or migration notice therefore wins over the plain description of
    // the same reply.
    if (const auto* parameters = object.if_contains("parameters"); parameters && parameters->is_object()) {
        const auto& p = parameters->as_object();
        if (const auto* retry = p.if_contains("retry_after"); retry && retry->is_int64()) {
            return Error("Retry after " + std::to_string(retry->as_int64()) + " seconds");
        }
        if (const auto* moved = p.if_contains("migrate_to_chat_id"); moved && moved->is_int64()) {
            return Error("The group has been migrated to a supergroup with id " +
                         std::to_string(moved->as_int64()));
        }
    }
    if (const auto* description = object.if_contains("description");
        description && description->is_string()) {
        return Error(std::string(description->as_string()));
    }
    if (const auto* code = object.if_contains("error_code"); code && code->is_int64()) {
        return Error("Bot API error " + std::to_string(code->as_int64()));
    }
    return Error(invalid_reply(response.status));
}

}  // namespace

Result<TelegramBotClient> TelegramBotClient::create(std::string token, std::string_view chat,
                                                    std::string api_base_url) {
    // With no colon, `colon` is npos and substr takes the whole text. So "-100123" gives chat
    // -100123 and no thread, "-100123:42" gives thread 42, and "-100123:" fails with an empty
    // thread ID.
    const auto colon = chat.find(':');
    const std::string_view chat_part = chat.substr(0, colon);

    const auto chat_id = integer_text::parse<std::int64_t>(chat_part);
    if (const auto* failure = std::get_if<ParseFailure>(&chat_id)) {
        return Error("Invalid chat ID: " + failure_text(*failure));
    }
    std::optional<std::int32_t> thread_id;
    if (colon != std::string_view::npos) {
        const auto thread = integer_text::parse<std::int32_t>(chat.substr(colon + 1));
        if (const auto* failure = std::get_if<ParseFailure>(&thread)) {
            return Error("Invalid thread ID: " + failure_text(*failure));
        }
        thread_id = std::get<std::int32_t>(thread);
    }

    http::ClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.request_timeout = kRequestTimeout;
    options.tcp_nodelay = true;
    Bot bot{std::move(token), std::move(api_base_url), std::make_unique<http::Client>(options)};
    return TelegramBotClient(std::move(bot), std::get<std::int64_t>(chat_id), thread_id);
}

boost::asio::awaitable<Result<void>> TelegramBotClient::send_telegram_message(std::string text) const {
    boost::json::object parameters;
    parameters["chat_id"] = chat_id_;
    if (thread_id_) parameters["message_thread_id"] = *thread_id_;
    parameters["text"] = text;
    parameters["parse_mode"] = "HTML";

    http::Request request;
    request.method = "POST";
    // The token is part of the URL path, which is why failure texts from the HTTP layer are
    // scrubbed below.
    request.url = bot_.api_base_url + "/bot" + bot_.token + "/sendMessage";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = boost::json::serialize(parameters);

    auto sent = co_await bot_.http->send(std::move(request));
    if (!sent.ok()) co_return Error(without_token(sent.error().message(), bot_.token));

    const http::Response& response = sent.value();
    // The pause runs before the body is parsed, whether or not the body reports a failure, so a
    // reply with status 500 to 599 is always delayed by kServerErrorPause.
    if (response.status >= 500 && response.status <= 599) {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer pause(executor, kServerErrorPause);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    auto outcome = read_reply(response);
    if (!outcome.ok()) co_return Error(without_token(outcome.error().message(), bot_.token));
    co_return outcome;
}

}  // namespace common::clients::telegram_client
