// Starts the background tasks: the Discord publisher, the Telegram publisher
// and, when heartbeat_url is not empty, the heartbeat. Returns at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "config.hpp"
#include "mpsc.hpp"
#include "shared_structs/discord_message.hpp"

namespace vigilor::background {

void start_background_tasks(
    const boost::asio::any_io_executor& executor, const std::shared_ptr<const config::AppConfig>& config,
    common::mpsc::Receiver<common::shared_structs::discord_message::DiscordMessage> discord_receiver,
    common::mpsc::Receiver<std::string> telegram_receiver);

}  // namespace vigilor::background
