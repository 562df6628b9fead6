// Consume-and-acknowledge rate against the local RabbitMQ, prefetch 50:
//  - ServiceLoop/workers:N: AmqpConsumer's delivery stream read on this
//    thread, each delivery acknowledged by a task spawned on the service's
//    run time with N workers, the basic.ack sent by that task: the service
//    with processing that only acknowledges (the service runs one worker
//    thread per CPU, the largest N here). The CPU column is this reading
//    thread's own CPU time;
//  - BareRabbitmqC: one thread doing amqp_consume_message and amqp_basic_ack
//    in turn.
// Each iteration publishes kMessages small messages (not timed) and then
// reads them all (timed); items_per_second is the consume-and-ack rate.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/amqp.hpp"
#include "common/clients/amqp_consumer.hpp"
#include "common/cpu_count.hpp"
#include "vigilor/runtime.hpp"

namespace {

constexpr const char* kUrl = "amqp://guest:guest@127.0.0.1:5672/%2f";
constexpr std::uint16_t kPrefetch = 50;
constexpr int kMessages = 10000;

std::string unique_name(const std::string& prefix) {
    static std::mt19937_64 random{std::random_device{}()};
    std::ostringstream out;
    out << prefix << "_" << std::hex << random();
    return out.str();
}

// A plain rabbitmq-c connection with channel 1 open.
class RawConnection {
public:
    RawConnection() : state_(amqp_new_connection()) {
        amqp_socket_t* socket = amqp_tcp_socket_new(state_);
        if (amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK ||
            amqp_login(state_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
                    .reply_type != AMQP_RESPONSE_NORMAL ||
            amqp_channel_open(state_, 1) == nullptr) {
            throw std::runtime_error("cannot reach the broker on 127.0.0.1:5672");
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        (void)amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
        (void)amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(state_);
    }

    amqp_connection_state_t state() { return state_; }

    void declare_queue(const std::string& queue) {
        amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
    }
    void delete_queue(const std::string& queue) {
        amqp_queue_delete(state_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
    }
    void delete_exchange(const std::string& exchange) {
        amqp_exchange_delete(state_, 1, amqp_cstring_bytes(exchange.c_str()), 0);
    }
    void purge(const std::string& queue) { amqp_queue_purge(state_, 1, amqp_cstring_bytes(queue.c_str())); }
    void publish(const std::string& queue, int count) {
        const std::string body = R"({"span_id":"benchmark"})";
        for (int i = 0; i < count; ++i) {
            amqp_basic_publish(state_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr,
                               amqp_cstring_bytes(body.c_str()));
        }
        // A round trip, so that every message is in the queue before timing.
        amqp_queue_declare(state_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    }

private:
    amqp_connection_state_t state_;
};

// The per-delivery task with processing that only acknowledges. (The
// result is named: g++ 12 mishandles temporaries in co_await conditions.)
boost::asio::awaitable<void> acknowledge_only(common::amqp::Acknowledger acknowledger) {
    const auto acked = co_await acknowledger.ack();
    (void)acked;  // the last window's acks fail once the stream is released
}

void ServiceLoop(benchmark::State& state) {
    const std::string exchange = unique_name("bench_ex");
    const std::string queue = unique_name("bench_q");
    auto consumer = common::clients::amqp_consumer::AmqpConsumer::create(common::amqp::ExchangeKind::fanout(),
                                                                         kUrl, exchange, queue, "", {});
    if (!consumer) {
        state.SkipWithError(consumer.error().message().c_str());
        return;
    }
    RawConnection admin;
    vigilor::Runtime runtime(static_cast<std::size_t>(state.range(0)));

    for (auto _ : state) {
        state.PauseTiming();
        admin.purge(queue);
        admin.publish(queue, kMessages);
        std::optional<common::Result<common::amqp::DeliveryStream>> stream = consumer->consume(kPrefetch);
        if (!*stream) {
            state.SkipWithError(stream->error().message().c_str());
            break;
        }
        state.ResumeTiming();
        for (int received = 0; received < kMessages; ++received) {
            auto item = (*stream)->next();
            if (!item || !item->ok()) {
                state.SkipWithError("the delivery stream failed");
                break;
            }
            runtime.spawn(acknowledge_only(std::move(*item).value().acknowledger));
        }
        state.PauseTiming();
        // The last acknowledgements (at most one prefetch window) fail once
        // the stream is released; the next purge clears what they left.
        stream.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
    admin.delete_queue(queue);
    admin.delete_exchange(exchange);
}

void BareRabbitmqC(benchmark::State& state) {
    const std::string queue = unique_name("bench_bare_q");
    RawConnection admin;
    admin.declare_queue(queue);

    for (auto _ : state) {
        state.PauseTiming();
        admin.purge(queue);
        admin.publish(queue, kMessages);
        auto consumer = std::make_unique<RawConnection>();
        amqp_connection_state_t c = consumer->state();
        amqp_basic_qos(c, 1, 0, kPrefetch, 0);
        amqp_basic_consume(c, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                           amqp_empty_table);
        state.ResumeTiming();
        for (int received = 0; received < kMessages; ++received) {
            amqp_envelope_t envelope;
            amqp_maybe_release_buffers(c);
            if (amqp_consume_message(c, &envelope, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                state.SkipWithError("amqp_consume_message failed");
                break;
            }
            amqp_basic_ack(c, 1, envelope.delivery_tag, 0);
            amqp_destroy_envelope(&envelope);
        }
        state.PauseTiming();
        consumer.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
    admin.delete_queue(queue);
}

}  // namespace

BENCHMARK(ServiceLoop)
    ->ArgName("workers")
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->Arg(1);
        if (common::available_cpus() > 1) b->Arg(static_cast<std::int64_t>(common::available_cpus()));
    })
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BareRabbitmqC)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
