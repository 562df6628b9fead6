#include "common/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/ascii.hpp"

namespace common::http {
namespace {

using Completion = boost::asio::any_completion_handler<void(Result<Response>)>;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's name or value without the blanks around it: spaces and
// tabs, and at the end also the line's CR LF.
std::string_view trim_blanks(std::string_view s) {
    return ascii::trim_back(ascii::trim_front(s, " \t"), " \t\r\n");
}

Error curl_error(CURLcode code) {
    return Error(curl_easy_strerror(code));
}

// One request on its way through the multi handle. Owned by the submitting
// coroutine until it is queued, then by the client's thread.
struct Transfer {
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    std::size_t body_sent = 0;  // how much of `body` curl has read
    bool read_body = true;
    std::function<bool(long)> read_body_if;
    bool body_optional = false;

    Response response;
    long last_status = 0;        // of the last status line seen (1xx included)
    bool final_headers = false;  // the final reply's header block has ended
    bool stopped_after_headers = false;

    // Emplaced, never assigned: Asio 1.26's move assignment of
    // any_completion_handler re-wraps the handler instead of moving it.
    std::optional<Completion> handler;
    boost::asio::any_io_executor work;  // keeps the waiting executor busy

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (url) curl_url_cleanup(url);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// Whether the final reply's headers say that no body follows; such a reply
// is let run to its end so that its connection stays reusable.
bool announces_empty_body(const Transfer& t) {
    if (t.last_status == 204 || t.last_status == 304) return true;
    const std::string* length = t.response.header("content-length");
    return length && *length == "0";
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    const std::string_view line = ascii::trim_back(std::string_view(data, total), "\r\n");

    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim (1xx) reply's headers are dropped.
        t.last_status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && ascii::is_digit(line[i]); ++i) {
                t.last_status = t.last_status * 10 + (line[i] - '0');
            }
        }
        t.response.headers.clear();
        return total;
    }
    if (line.empty()) {
        if (t.last_status >= 200 && !t.final_headers) {
            t.final_headers = true;
            const bool keep = t.read_body_if ? t.read_body_if(t.last_status) : t.read_body;
            if (!keep && !announces_empty_body(t)) {
                // Returning short ends the transfer here; finish() turns the
                // resulting write error back into a response.
                t.stopped_after_headers = true;
                return 0;
            }
        }
        return total;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
        auto& value = t.response.headers.back().second;
        value += ' ';
        value += trim_blanks(line);
        return total;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    t.response.headers.emplace_back(ascii::to_lower(trim_blanks(line.substr(0, colon))),
                                    std::string(trim_blanks(line.substr(colon + 1))));
    return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.response.body.append(data, size * count);
    return size * count;
}

std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t.body.size() - t.body_sent);
    // The body's bytes, not a C string: no terminating NUL belongs in them.
    std::memcpy(buffer, t.body.data() + t.body_sent, n);  // NOLINT(bugprone-not-null-terminated-result)
    t.body_sent += n;
    return n;
}

// A body is never read twice. curl rewinds it only to send the request again,
// which it does on its own when a reused connection closes before any reply
// byte: the server may well have handled the request by then.
int refuse_rewind(void*, curl_off_t, int) {
    return CURL_SEEKFUNC_CANTSEEK;
}

// Builds the easy handle for `request`; an error here means no transfer.
std::optional<Error> prepare(Transfer& t, Request& request, const ClientOptions& options) {
    t.easy = curl_easy_init();
    t.url = curl_url();
    if (!t.easy || !t.url) return curl_error(CURLE_OUT_OF_MEMORY);

    // Only absolute URLs: without a scheme curl would guess one.
    if (curl_url_set(t.url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
        return curl_error(CURLE_URL_MALFORMAT);
    }

    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_CURLU, t.url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A pending name look-up is abandoned instead of joined when a transfer
    // is dropped, so a closing client never waits on a hung resolver.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, options.tcp_nodelay ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    t.body = std::move(request.body);
    t.read_body = request.read_body;
    t.read_body_if = std::move(request.read_body_if);
    t.body_optional = request.body_optional;

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || ascii::iequals(name, "content-type");
        has_expect = has_expect || ascii::iequals(name, "expect");
        std::string line = name;
        // "Name;" is curl's way of sending a header with an empty value.
        line += value.empty() ? ";" : ": " + value;
        curl_slist* next = curl_slist_append(t.header_list, line.c_str());
        if (!next) return curl_error(CURLE_OUT_OF_MEMORY);
        t.header_list = next;
    }
    const auto suppress = [&t](const char* header) {
        curl_slist* next = curl_slist_append(t.header_list, header);
        if (next) t.header_list = next;
        return next != nullptr;
    };

    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        const bool sends_body = request.method == "POST" || !t.body.empty();
        if (sends_body) curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (sends_body) {
            // The body goes through a read callback rather than
            // CURLOPT_POSTFIELDS so that curl cannot send it a second time
            // (see refuse_rewind). The size is given up front: it becomes the
            // Content-Length, and NUL bytes in the body are kept.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read_body);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &refuse_rewind);
            // curl would otherwise add a form content type of its own and
            // wait for "100 Continue" before sending larger bodies.
            if (!has_content_type && !suppress("Content-Type:")) return curl_error(CURLE_OUT_OF_MEMORY);
            if (!has_expect && !suppress("Expect:")) return curl_error(CURLE_OUT_OF_MEMORY);
        }
    }
    if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return std::nullopt;
}

// Hands `result` to the coroutine waiting on `t`, on that coroutine's executor.
void complete(std::unique_ptr<Transfer> t, Result<Response> result) {
    Completion handler(std::move(*t->handler));
    auto work = std::move(t->work);
    t.reset();
    boost::asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
    });
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return &v;
    }
    return nullptr;
}

struct Client::Impl {
    explicit Impl(ClientOptions opts) : options(opts) {
        init_curl_once();
        multi = curl_multi_init();
    }
    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex);
            if (!stopping && multi) {
                submitted.push_back(std::move(t));
            }
        }
        if (t) {
            complete(std::move(t), Error("HTTP client closed"));
            return;
        }
        curl_multi_wakeup(multi);
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
    }

    // The client's thread: the only one that touches `multi` (apart from
    // curl_multi_wakeup) and the transfers it holds.
    void run() {
        std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            bool stop_now = false;
            {
                std::lock_guard lock(mutex);
                incoming.swap(submitted);
                stop_now = stopping;
            }
            if (stop_now) {
                for (auto& t : incoming) complete(std::move(t), Error("HTTP client closed"));
                for (auto& [easy, t] : running) {
                    curl_multi_remove_handle(multi, easy);
                    complete(std::move(t), Error("HTTP client closed"));
                }
                return;
            }
            for (auto& t : incoming) {
                CURL* easy = t->easy;
                const CURLMcode added = curl_multi_add_handle(multi, easy);
                if (added != CURLM_OK) {
                    complete(std::move(t), Error(curl_multi_strerror(added)));
                    continue;
                }
                running.emplace(easy, std::move(t));
            }

            int still_running = 0;
            curl_multi_perform(multi, &still_running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                auto it = running.find(easy);
                if (it == running.end()) continue;
                auto t = std::move(it->second);
                running.erase(it);
                curl_multi_remove_handle(multi, easy);
                finish(std::move(t), code);
            }
            // Returns early on socket activity, on curl's own timers and on
            // curl_multi_wakeup from submit() or stop().
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->stopped_after_headers)) {
            Response response = std::move(t->response);
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            response.status = status != 0 ? status : t->last_status;
            complete(std::move(t), std::move(response));
            return;
        }
        if (t->final_headers && t->body_optional) {
            Response response = std::move(t->response);
            response.status = t->last_status;
            response.body.clear();
            complete(std::move(t), std::move(response));
            return;
        }
        // This client follows no redirect and uses no multi-pass
        // authentication, curl's other reasons to rewind a body: a refused
        // rewind means that a reused connection closed before any reply byte
        // came and curl wanted to send the request again. It is named as
        // that failure, the same as on a fresh connection.
        if (code == CURLE_SEND_FAIL_REWIND) code = CURLE_GOT_NOTHING;
        complete(std::move(t), curl_error(code));
    }

    ClientOptions options;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> submitted;
    bool stopping = false;
    std::thread thread;
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(options)) {
    if (impl_->multi) {
        impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    }
}

Client::~Client() {
    impl_->stop();
}

boost::asio::awaitable<Result<Response>> Client::send(Request request) const {
    // Only the shared state is used from here on, never `this`.
    std::shared_ptr<Impl> impl = impl_;
    auto transfer = std::make_unique<Transfer>();
    if (auto error = prepare(*transfer, request, impl->options)) co_return std::move(*error);

    const auto executor = co_await boost::asio::this_coro::executor;
    // Named, not a temporary of the co_await expression: g++ 12 may destroy
    // such temporaries twice, which would drop `impl` once too often.
    auto initiation = [impl, executor](auto handler, std::unique_ptr<Transfer> t) {
        t->handler.emplace(std::move(handler));
        t->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        impl->submit(std::move(t));
    };
    auto operation =
        boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<Response>)>(
            std::move(initiation), boost::asio::use_awaitable, std::move(transfer));
    Result<Response> result = co_await std::move(operation);
    co_return result;
}

}  // namespace common::http
