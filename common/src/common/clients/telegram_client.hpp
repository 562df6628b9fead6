// A client that sends texts to one Telegram chat, or to one forum topic of
// it, with the Bot API method sendMessage.
//
// Failures of `send_telegram_message` are Errors whose message describes the
// failure and never contains the bot token:
// - no reply (connection, TLS, time-out): the HTTP client's kind of failure;
// - a refusal by the Bot API: the API's own description (for instance
//   "Bad Request: chat not found"); a rate-limit refusal reads
//   "Retry after N seconds", a chat that moved "The group has been migrated
//   to a supergroup with id N";
// - a reply that is not Bot API JSON: "Invalid Bot API reply" with the HTTP
//   status.
// Nothing is retried. After a reply with a status from 500 to 599 the send
// waits 10 seconds before it reports the failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/http_client.hpp"
#include "common/result.hpp"

namespace common::clients::telegram_client {

// The public Bot API endpoint: the only one the service talks to.
inline constexpr const char* kTelegramApiBaseUrl = "https://api.telegram.org";

inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{17};
inline constexpr std::chrono::seconds kServerErrorPause{10};

class TelegramBotClient {
public:
    // Reads `chat` as "<chat id>" or "<chat id>:<thread id>" (split at the
    // first ':'), each an optionally signed decimal number within the signed
    // 64-bit (chat) or 32-bit (thread) range, nothing trimmed. Fails with
    // "Invalid chat ID: ..." or "Invalid thread ID: ..." naming the kind of
    // parse failure (Empty, InvalidDigit, PosOverflow, NegOverflow). The
    // token is not checked and no request is made. `api_base_url` exists for
    // tests; the service always uses the public endpoint.
    [[nodiscard]] static Result<TelegramBotClient> create(std::string token, std::string_view chat,
                                                          std::string api_base_url = kTelegramApiBaseUrl);

    TelegramBotClient(TelegramBotClient&&) noexcept = default;
    TelegramBotClient& operator=(TelegramBotClient&&) noexcept = default;
    TelegramBotClient(const TelegramBotClient&) = delete;
    TelegramBotClient& operator=(const TelegramBotClient&) = delete;
    ~TelegramBotClient() = default;

    // One sendMessage call with chat_id, text (unchanged), message_thread_id
    // (only when set) and parse_mode "HTML". Safe to call concurrently; the
    // client must outlive the returned operation.
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_telegram_message(std::string text) const;

    [[nodiscard]] std::int64_t chat_id() const noexcept { return chat_id_; }
    [[nodiscard]] std::optional<std::int32_t> thread_id() const noexcept { return thread_id_; }

private:
    // The Bot API handle: token, endpoint and the HTTP client of the calls.
    struct Bot {
        std::string token;
        std::string api_base_url;
        std::unique_ptr<http::Client> http;
    };

    TelegramBotClient(Bot bot, std::int64_t chat_id, std::optional<std::int32_t> thread_id)
        : bot_(std::move(bot)), chat_id_(chat_id), thread_id_(thread_id) {}

    Bot bot_;
    std::int64_t chat_id_;
    std::optional<std::int32_t> thread_id_;
};

}  // namespace common::clients::telegram_client
