// STUB: replaced by the HTTP client work.
#include "http/http_client.hpp"
namespace common::http {
struct Client::Impl {};
Client::Client(ClientOptions) : impl_(std::make_shared<Impl>()) {}
Client::~Client() = default;
boost::asio::awaitable<Result<Response>> Client::send(Request) const { co_return Error("not implemented"); }
}  // namespace common::http
