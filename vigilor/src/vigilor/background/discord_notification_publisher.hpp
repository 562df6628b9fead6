// The Discord publisher: drains the Discord queue in batches and posts each
// message to the webhook.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/http/http_client.hpp"
#include "common/mpsc.hpp"
#include "common/result.hpp"
#include "common/shared_structs/discord_message.hpp"

namespace vigilor::background::discord_notification_publisher {

// At most this many messages are taken and posted concurrently per cycle.
inline constexpr std::size_t kBatchLimit = 100;

// Bounds on one post, so that a webhook that never answers cannot hold its
// batch, and with it the whole publisher, for good. A post that runs into
// one fails like any other (one WARN line).
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The task's body. Takes up to kBatchLimit queued messages at a time, posts
// them all concurrently to `url` and waits for the last post before taking
// the next batch. A post that gets no reply is logged at WARN with the kind
// of failure only (never the URL); any reply status counts as delivered.
// Returns once the queue is closed and empty.
boost::asio::awaitable<void> start_publishing_discord_messages(
    std::string url,
    common::mpsc::Receiver<common::shared_structs::discord_message::DiscordMessage> receiver);

// One post: the message's compact JSON as an "application/json" body. Gives
// the reply whatever its status, or the client's error when none came.
boost::asio::awaitable<common::Result<common::http::Response>> send_discord_message(
    std::shared_ptr<const common::http::Client> client, std::string url,
    common::shared_structs::discord_message::DiscordMessage message);

}  // namespace vigilor::background::discord_notification_publisher
