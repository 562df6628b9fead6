// STUB: replaced by the notifications work.
#include "background/mod.hpp"
namespace vigilor::background {
void start_background_tasks(const boost::asio::any_io_executor&, const std::shared_ptr<const config::AppConfig>&,
    common::mpsc::Receiver<common::shared_structs::discord_message::DiscordMessage>,
    common::mpsc::Receiver<std::string>) {}
}  // namespace vigilor::background
