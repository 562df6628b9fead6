/*
 * Spawns each background task detached on a fixed worker of the runtime and returns without
 * waiting for any of them. Because Runtime::worker takes its index modulo the worker count, a
 * runtime with one worker puts all three tasks on worker 0, and one with two workers puts the
 * heartbeat on worker 0.
 */
#include "vigilor/background/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "vigilor/background/discord_notification_publisher.hpp"
#include "vigilor/background/heartbeat.hpp"
#include "vigilor/background/telegram_message_publisher.hpp"

namespace vigilor::background {

void start_background_tasks(
    Runtime& runtime, const std::shared_ptr<const config::AppConfig>& config,
    common::mpsc::Receiver<common::shared_structs::discord_message::DiscordMessage> discord_receiver,
    common::mpsc::Receiver<std::string> telegram_receiver) {
    // The Discord publisher gets its own copy of the URL, never the configuration.
    std::string discord_url = config->discord_url;
    // The receivers are moved into the coroutines, so the tasks own the queues' receiving ends
    // from here on.
    boost::asio::co_spawn(runtime.worker(0),
                          discord_notification_publisher::start_publishing_discord_messages(
                              std::move(discord_url), std::move(discord_receiver)),
                          boost::asio::detached);
    boost::asio::co_spawn(
        runtime.worker(1),
        telegram_message_publisher::start_publishing_telegram_messages(config, std::move(telegram_receiver)),
        boost::asio::detached);
    // An empty heartbeat_url starts no heartbeat task at all.
    if (!config->heartbeat_url.empty()) {
        boost::asio::co_spawn(runtime.worker(2), heartbeat::start_sending_heartbeat(config),
                              boost::asio::detached);
    }
}

}  // namespace vigilor::background
