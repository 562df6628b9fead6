// The floor of one single-row INSERT over HTTP on this machine, for the
// end-to-end benchmark to compare the service with: a bare keep-alive client
// on one thread (Asio and Beast, no TLS, no pooling logic, no AMQP), sending
// the service's statement shape over a fixed set of connections.
//
//   clickhouse_floor TOTAL CONNECTIONS TABLE [URL_HOST [URL_PORT]]
//
// Prints "inserts/s <rate> cpu_us_per_insert <cpu> failed <count>", the CPU
// being this process's user and system time.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Run {
    long total = 0;
    long next = 0;
    long failed = 0;
    std::string table;
    std::string host;
    std::string port;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string statement(const std::string& table, long n) {
    return "\n            INSERT INTO " + table +
           "\n            (trace_id, span_id, parent_span_id, started_at_ms, ended_at_ms,"
           "\n             trace_event_name, error, is_trace_terminating, chain_id, service_name,"
           "\n             employee_id, request_pda, attributes)"
           "\n            VALUES ('f0a5c33565c20691bd0fa3a3c6c5d64a', 'floor-" +
           std::to_string(n) +
           "', 'span-x', 1700000000000, 1700000000840, 'Execute Swap on Chain', NULL, 0, 42161, 'engine', 7, "
           "'ReqAcct000000009xQmPzV3', '{\"request_account_address\":\"ReqAcct000000009xQmPzV3\",\"intent\":"
           "\"Swap\",\"done_by\":\"engine\",\"employee_id\":7,\"external_chain_id\":42161}')\n        ";
}

asio::awaitable<void> connection(Run& run) {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    boost::beast::tcp_stream stream(executor);
    co_await stream.async_connect(co_await resolver.async_resolve(run.host, run.port, asio::use_awaitable),
                                  asio::use_awaitable);
    stream.socket().set_option(asio::ip::tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    while (run.next < run.total) {
        http::request<http::string_body> request{http::verb::post, "/?compress=1", 11};
        request.set(http::field::host, run.host + ":" + run.port);
        request.body() = statement(run.table, run.next++);
        request.prepare_payload();
        stream.expires_after(std::chrono::seconds(30));
        co_await http::async_write(stream, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(stream, buffer, response, asio::use_awaitable);
        if (response.result_int() != 200) ++run.failed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TOTAL CONNECTIONS TABLE [HOST [PORT]]\n", argv[0]);
        return 2;
    }
    Run run;
    run.total = std::stol(argv[1]);
    const int connections = std::stoi(argv[2]);
    run.table = argv[3];
    run.host = argc > 4 ? argv[4] : "127.0.0.1";
    run.port = argc > 5 ? argv[5] : "8123";

    asio::io_context io(1);
    for (int i = 0; i < connections; ++i) {
        asio::co_spawn(io, connection(run), [&run](std::exception_ptr error) {
            if (error) ++run.failed;
        });
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    io.run();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::printf("inserts/s %.0f cpu_us_per_insert %.1f failed %ld\n",
                static_cast<double>(run.total) / elapsed, cpu / static_cast<double>(run.total) * 1e6,
                run.failed);
    return 0;
}
