#pragma once
// Turns an Asio completion handler into a plain callable that may be invoked from any thread:
// the handler itself always runs on its associated executor (an actor's strand, say), never inline.
#include <functional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace mrm::rt::detail {

template <class R, class Handler>
std::move_only_function<void(R)> posting(Handler&& handler) {
  auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                boost::asio::execution::outstanding_work.tracked);
  return [h = std::forward<Handler>(handler), ex = std::move(ex)](R result) mutable {
    boost::asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  };
}

}  // namespace mrm::rt::detail
