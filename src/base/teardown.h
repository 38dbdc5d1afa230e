// Tearing down io_contexts whose threads have stopped. Some waiting work is held outside the
// context's own queues (coroutines parked on a Notify, continuations of blocking calls); it holds
// the context's outstanding work and must go before the context's pending operations do: the
// Windows io_context waits at shutdown until its outstanding work is zero.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <vector>

namespace vardune::detail {

/// Waits up to `grace` for the blocking calls of `contexts` still on the pool (asking those that
/// can to return soon), then destroys, unresumed, the continuations of those that came back.
/// Returns false when some are still out: their work may use what the waiting coroutines own, so
/// nothing of those contexts may be destroyed. Calls that come back later are kept, unresumed.
bool settle_blocking_jobs(const std::vector<boost::asio::execution_context*>& contexts,
                          std::chrono::steady_clock::duration grace);

/// Destroys, unresumed, the coroutines of `context` parked on a Notify.
void drop_parked_waiters(boost::asio::execution_context& context);

/// How long a context being torn down waits for its blocking calls.
inline constexpr std::chrono::seconds kBlockingGrace{2};

}  // namespace vardune::detail
