#pragma once
// Runs OpenCode client coroutines on a small runtime of the test's own; the proc file system of
// running servers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mrm/rt/runtime.hpp"
#include "opencode/listening_procs.hpp"

namespace mrm::agents::opencode::test {

class Runner {
  public:
    template <class T>
    T run(rt::Task<T> t) {
        return boost::asio::co_spawn(rt_.make_strand(), std::move(t), boost::asio::use_future).get();
    }
    rt::Runtime& runtime() { return rt_; }

  private:
    rt::Runtime rt_{rt::RuntimeOptions{.workers = 2}};
};

using testing::ListeningProcs;

}  // namespace mrm::agents::opencode::test
