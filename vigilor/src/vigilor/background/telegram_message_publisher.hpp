// The Telegram publisher: drains the Telegram queue in batches and sends
// each text to the configured chat with the Bot API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "common/clients/telegram_client.hpp"
#include "common/mpsc.hpp"
#include "vigilor/config.hpp"

namespace vigilor::background::telegram_message_publisher {

// At most this many texts are taken and sent concurrently per cycle.
inline constexpr std::size_t kBatchLimit = 100;

// The task's body. Creates the Bot API client from `telegram_bot_token` and
// `telegram_chat_id` of the configuration; when the chat text is unusable it
// writes the failure as one line on standard error and ends, releasing the
// queue (later hand-offs then fail with "channel closed"). Otherwise it runs
// publish_telegram_messages until the queue is closed and empty.
boost::asio::awaitable<void> start_publishing_telegram_messages(
    std::shared_ptr<const config::AppConfig> config, common::mpsc::Receiver<std::string> receiver);

// As above with another Bot API endpoint; for tests.
boost::asio::awaitable<void> start_publishing_telegram_messages(
    std::shared_ptr<const config::AppConfig> config, common::mpsc::Receiver<std::string> receiver,
    std::string api_base_url);

// The publisher's loop: takes up to kBatchLimit queued texts at a time, sends
// them all concurrently with `client` and waits for the last send before
// taking the next batch. A failed send is logged at WARN, in batch order, and
// not retried. Returns once the queue is closed and empty.
boost::asio::awaitable<void> publish_telegram_messages(
    const common::clients::telegram_client::TelegramBotClient& client,
    common::mpsc::Receiver<std::string>& receiver);

}  // namespace vigilor::background::telegram_message_publisher
