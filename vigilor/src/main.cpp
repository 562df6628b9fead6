// Entry point: builds the run time, then runs the start-up sequence and the
// connect-and-consume loop on the main thread. There is no shutdown
// sequence: the process runs until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "background/mod.hpp"
#include "clickhouse_client.hpp"
#include "config.hpp"
#include "consume_loop.hpp"
#include "cpu_count.hpp"
#include "dotenv.hpp"
#include "log.hpp"
#include "mpsc.hpp"
#include "shared_structs/discord_message.hpp"

namespace {

using common::shared_structs::discord_message::DiscordMessage;

// The run time: one io_context served by one worker thread per available CPU.
struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> workers;

    explicit Runtime(std::size_t threads) : io(static_cast<int>(threads)) {
        workers.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([this] { io.run(); });
        } catch (...) {
            // Joinable threads must not be destroyed: stop and join the ones
            // already started so the failure can be reported.
            io.stop();
            for (auto& t : workers) t.join();
            throw;
        }
    }
};

[[noreturn]] void main_routine(Runtime& runtime, int argc, char** argv) {
    common::dotenv::load();
    common::log::init_from_env();

    auto config = std::make_shared<const vigilor::config::AppConfig>(vigilor::config::AppConfig::parse(argc, argv));

    const auto executor = runtime.io.get_executor();
    auto [discord_sender, discord_receiver] = common::mpsc::channel<DiscordMessage>(executor);
    auto [telegram_sender, telegram_receiver] = common::mpsc::channel<std::string>(executor);

    auto clickhouse = std::make_shared<const vigilor::clickhouse_client::ClickHouseClient>(*config);

    vigilor::background::start_background_tasks(executor, config, std::move(discord_receiver),
                                                std::move(telegram_receiver));

    vigilor::run_connect_and_consume_loop(executor, std::move(config), std::move(clickhouse),
                                          std::move(discord_sender), std::move(telegram_sender));
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Bodies of megabytes (and the texts built from them) get mappings of
    // their own that go back to the system when freed. Left to itself glibc
    // raises this threshold after the first such block is freed and from then
    // on keeps blocks of that size in the worker threads' heaps, so a few
    // large events would leave the service holding about one body per worker.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(common::available_cpus());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
    main_routine(*runtime, argc, argv);
}
