// STUB: replaced by the AMQP work.
#include "consume_loop.hpp"
#include <thread>
namespace vigilor {
void run_connect_and_consume_loop(const boost::asio::any_io_executor&, std::shared_ptr<const config::AppConfig>,
    std::shared_ptr<const clickhouse_client::ClickHouseClient>, processor::DiscordSender, processor::TelegramSender) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace vigilor
