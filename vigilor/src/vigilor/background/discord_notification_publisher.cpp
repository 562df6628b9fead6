#include "vigilor/background/discord_notification_publisher.hpp"

#include <utility>

#include "common/log.hpp"
#include "vigilor/background/run_concurrently.hpp"

namespace vigilor::background::discord_notification_publisher {
namespace {

constexpr std::string_view kLogTarget = "vigilor::background::discord_notification_publisher";

}  // namespace

using common::shared_structs::discord_message::DiscordMessage;

boost::asio::awaitable<common::Result<common::http::Response>> send_discord_message(
    std::shared_ptr<const common::http::Client> client, std::string url, DiscordMessage message) {
    common::http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = message.to_json();
    // A reply counts once its status and headers are in. Its body is still
    // taken (webhooks answer with little or nothing) so that the connection
    // can be reused, but a body that does not arrive whole is no failure.
    request.body_optional = true;
    auto result = co_await client->send(std::move(request));
    co_return result;
}

boost::asio::awaitable<void> start_publishing_discord_messages(
    std::string url, common::mpsc::Receiver<DiscordMessage> receiver) {
    common::log::info(kLogTarget, "Starting discord message publisher background task");

    common::http::ClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.request_timeout = kRequestTimeout;
    const auto client = std::make_shared<const common::http::Client>(options);

    co_await drain_in_batches(
        receiver, kBatchLimit,
        [&client, &url](DiscordMessage message) {
            return send_discord_message(client, url, std::move(message));
        },
        [](const common::Result<common::http::Response>& result) {
            if (!result.ok()) {
                common::log::warn(kLogTarget,
                                  "Failed to publish message to discord due to: " + result.error().message());
            }
        });
}

}  // namespace vigilor::background::discord_notification_publisher
