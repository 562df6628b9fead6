// The connect-and-consume loop: runs on the process's main thread for good.
#pragma once

#include <cstdint>
#include <memory>

#include "vigilor/clickhouse_client/client.hpp"
#include "vigilor/config.hpp"
#include "vigilor/processor.hpp"
#include "vigilor/runtime.hpp"

namespace vigilor {

// The delay after a reconnect wait of `current_ms`: twice that, but at most
// `max_ms` (a doubling past 2^64 - 1 counts as 2^64 - 1, so it too is capped).
[[nodiscard]] std::uint64_t next_reconnect_delay(std::uint64_t current_ms, std::uint64_t max_ms) noexcept;

// Never returns. Each attempt builds a new consumer for the configured URL,
// exchange and queue, consumes with a prefetch of 50 and hands every decoded
// event to `process_payload_from_queue`, spawned detached on a worker of
// `runtime`;
// undecodable bodies are acknowledged and dropped here. After a set-up
// failure or the end of the stream it waits the reconnect delay, which
// starts at `amqp_reconnect_delay_ms`, doubles after every wait up to
// `amqp_max_reconnect_delay_ms` and is reset when a consumer has started.
// Blocks the calling thread, which reads the broker connection.
[[noreturn]] void run_connect_and_consume_loop(
    Runtime& runtime, const std::shared_ptr<const config::AppConfig>& config,
    const std::shared_ptr<const clickhouse_client::ClickHouseClient>& clickhouse,
    const processor::DiscordSender& discord, const processor::TelegramSender& telegram);

}  // namespace vigilor
