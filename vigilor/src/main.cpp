// Entry point: builds the run time, then runs the start-up sequence and the
// connect-and-consume loop on the main thread. There is no shutdown
// sequence: the process runs until it is killed.
//
// Threads, and what each owns:
// - The main thread: start-up, then the connect-and-consume loop for good.
//   It owns the broker connection of the current attempt (rabbitmq-c is not
//   thread-safe, so the connection's lock guards every use), reads and
//   decodes every delivery, acknowledges the bodies it cannot decode and
//   starts one task per decoded event on a worker.
// - The workers, one per available CPU (vigilor/runtime.hpp), each running
//   an io_context of its own. A per-delivery task runs on one worker from
//   start to end: row, INSERT over that worker's own ClickHouse connections
//   (vigilor/clickhouse_client/detail/http.hpp; kept in a list of the
//   io_context's own, which no other thread touches), notification hand-offs,
//   acknowledgement. Tasks go to the first worker that keeps up, so a light
//   load stays on few threads (Runtime::spawn). The Discord publisher, the
//   Telegram publisher and the heartbeat run on workers 0, 1 and 2 (modulo
//   the number of workers).
// - The notification clients' threads: the Discord publisher's, the
//   Telegram client's and the heartbeat's HTTP clients each drive their
//   transfers on a curl thread of their own (common/http/http_client.hpp).
// - Asio's look-up thread of a worker's io_context, started by the first
//   look-up of the ClickHouse host name that the worker begins (none when
//   the URL names an address). The client runs one look-up at a time and
//   shares it among the connections being opened on every worker
//   meanwhile; its waiters and kept answer are behind a lock of its own.
//
// Shared state is immutable (the configuration, the ClickHouse client's
// settings) or behind these locks:
// - each broker connection's lock: held by the main thread while it reads a
//   message or sets up a channel, and by a worker while it sends its own
//   basic.ack. A worker only tries it: when it is taken, the ack is handed
//   over and sent by whichever thread releases the lock, so no worker waits
//   for a broker read (common/amqp/detail/connection.hpp);
// - the connection's list of handed-over acks, held for a push or a swap;
// - the Discord and Telegram queues (common/mpsc.hpp): workers push, the
//   publisher takes batches;
// - the ClickHouse client's look-up state (its kept answer and the waiters
//   of the look-up under way), held for a check or an update;
// - each curl client's list of submitted transfers;
// - the log output's write lock, held while one line is written.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "common/cpu_count.hpp"
#include "common/dotenv.hpp"
#include "common/log.hpp"
#include "common/mpsc.hpp"
#include "common/shared_structs/discord_message.hpp"
#include "vigilor/background/mod.hpp"
#include "vigilor/clickhouse_client/client.hpp"
#include "vigilor/config.hpp"
#include "vigilor/consume_loop.hpp"
#include "vigilor/runtime.hpp"

namespace {

using common::shared_structs::discord_message::DiscordMessage;

[[noreturn]] void main_routine(vigilor::Runtime& runtime, int argc, char** argv) {
    common::dotenv::load();
    common::log::init_from_env();

    auto config =
        std::make_shared<const vigilor::config::AppConfig>(vigilor::config::AppConfig::parse(argc, argv));

    auto [discord_sender, discord_receiver] = common::mpsc::channel<DiscordMessage>(runtime.worker(0));
    auto [telegram_sender, telegram_receiver] = common::mpsc::channel<std::string>(runtime.worker(1));

    auto clickhouse = std::make_shared<const vigilor::clickhouse_client::ClickHouseClient>(*config);

    vigilor::background::start_background_tasks(runtime, config, std::move(discord_receiver),
                                                std::move(telegram_receiver));

    // The loop never returns, so these stay alive for the life of the process.
    vigilor::run_connect_and_consume_loop(runtime, config, clickhouse, discord_sender, telegram_sender);
}

}  // namespace

// An exception that reaches here is a fault the process cannot go on from:
// std::terminate reports it and ends the process.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    std::signal(SIGPIPE, SIG_IGN);
    // Bodies of megabytes (and the texts built from them) get mappings of
    // their own that go back to the system when freed. Left to itself glibc
    // raises this threshold after the first such block is freed and from then
    // on keeps blocks of that size in the worker threads' heaps, so a few
    // large events would leave the service holding about one body per worker.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    std::unique_ptr<vigilor::Runtime> runtime;
    try {
        runtime = std::make_unique<vigilor::Runtime>(common::available_cpus());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
    main_routine(*runtime, argc, argv);
}
