// Starts the background tasks: the Discord publisher, the Telegram publisher
// and, when heartbeat_url is not empty, the heartbeat, on workers 0, 1 and 2
// of `runtime`. Returns at once.
#pragma once

#include <memory>
#include <string>

#include "common/mpsc.hpp"
#include "common/shared_structs/discord_message.hpp"
#include "vigilor/config.hpp"
#include "vigilor/runtime.hpp"

namespace vigilor::background {

void start_background_tasks(
    Runtime& runtime, const std::shared_ptr<const config::AppConfig>& config,
    common::mpsc::Receiver<common::shared_structs::discord_message::DiscordMessage> discord_receiver,
    common::mpsc::Receiver<std::string> telegram_receiver);

}  // namespace vigilor::background
