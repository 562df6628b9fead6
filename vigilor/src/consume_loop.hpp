// The connect-and-consume loop: runs on the process's main thread for good.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "clickhouse_client.hpp"
#include "config.hpp"
#include "processor.hpp"

namespace vigilor {

// Never returns. Per-delivery tasks are spawned on `workers`.
[[noreturn]] void run_connect_and_consume_loop(const boost::asio::any_io_executor& workers,
                                               std::shared_ptr<const config::AppConfig> config,
                                               std::shared_ptr<const clickhouse_client::ClickHouseClient> clickhouse,
                                               processor::DiscordSender discord, processor::TelegramSender telegram);

}  // namespace vigilor
