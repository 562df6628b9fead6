/*
 * Publishes queued texts to Telegram. The two-argument start overload supplies the default Bot API
 * base URL to the three-argument one. That overload creates the bot client from the configuration,
 * writes a creation failure to standard error and ends, or runs publish_telegram_messages. The
 * receiver and the client live in the start coroutine's frame, and the loop borrows both by
 * reference until the queue is closed and empty.
 */
#include "vigilor/background/telegram_message_publisher.hpp"

#include <cstdio>
#include <utility>

#include "common/log.hpp"
#include "vigilor/background/run_concurrently.hpp"

namespace vigilor::background::telegram_message_publisher {
namespace {

constexpr std::string_view kLogTarget = "vigilor::background::telegram_message_publisher";

}  // namespace

using common::clients::telegram_client::TelegramBotClient;

boost::asio::awaitable<void> publish_telegram_messages(const TelegramBotClient& client,
                                                       common::mpsc::Receiver<std::string>& receiver) {
    // Each batch's sends run concurrently, and results are handled in batch order only after the
    // whole batch finishes.
    co_await drain_in_batches(
        receiver, kBatchLimit,
        [&client](std::string text) { return client.send_telegram_message(std::move(text)); },
        [](const common::Result<void>& result) {
            // A failed send is only logged, and its text is dropped.
            if (!result.ok()) {
                common::log::warn(kLogTarget,
                                  "Failed to publish telegram message due to: " + result.error().message());
            }
        });
}

boost::asio::awaitable<void> start_publishing_telegram_messages(
    std::shared_ptr<const config::AppConfig> config, common::mpsc::Receiver<std::string> receiver,
    std::string api_base_url) {
    common::log::info(kLogTarget, "Starting telegram message publisher background task");

    auto created = TelegramBotClient::create(config->telegram_bot_token, config->telegram_chat_id,
                                             std::move(api_base_url));
    if (!created.ok()) {
        // Ending here drops the receiver: the queue closes for its senders.
        const std::string line = created.error().message() + "\n";
        // The failure goes straight to standard error as one line rather than through the log.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        co_return;
    }
    // The client must outlive the loop below, which holds only a reference to it, so it stays in
    // this frame.
    const TelegramBotClient client = std::move(created).value();
    co_await publish_telegram_messages(client, receiver);
}

boost::asio::awaitable<void> start_publishing_telegram_messages(
    std::shared_ptr<const config::AppConfig> config, common::mpsc::Receiver<std::string> receiver) {
    std::string api_base_url = common::clients::telegram_client::kTelegramApiBaseUrl;
    co_await start_publishing_telegram_messages(std::move(config), std::move(receiver),
                                                std::move(api_base_url));
}

}  // namespace vigilor::background::telegram_message_publisher
