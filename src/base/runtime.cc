#include "base/runtime.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/task.h"

namespace vardune {

namespace asio = boost::asio;

Runtime::Runtime(int threads) : context_(threads) {
  guard_.emplace(context_.get_executor());
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
  // Closed before the context's destruction starts: a blocking call finishing meanwhile must not
  // post into a context whose services are being torn down.
  detail::close_blocking_gate(context_);
}

void Runtime::start(asio::awaitable<void> work) {
  asio::co_spawn(asio::make_strand(context_), std::move(work), asio::detached);
}

asio::awaitable<void> Runtime::fulfil_void(asio::awaitable<void> work, std::promise<void>* done) {
  try {
    co_await std::move(work);
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

void Runtime::block_on(asio::awaitable<void> work) {
  std::promise<void> done;
  auto future = done.get_future();
  start(fulfil_void(std::move(work), &done));
  future.get();
}

}  // namespace vardune
