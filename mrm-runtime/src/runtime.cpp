/*
 * Runs asynchronous work on an io_context served by a fixed set of worker threads, and blocking
 * work on a BlockingPool that grows on demand. Both kinds of thread keep the address of their
 * Runtime::Impl in t_runtime, which is how in_runtime_thread() recognises them. shutdown() stops
 * the io_context and joins the workers, then lets the pool finish its queue. install() keeps one
 * Runtime for the process, and current() returns it, or null before that.
 */
#include "mrm/rt/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "mrm/log/logging.hpp"
#include "mrm/rt/thread.hpp"

namespace mrm::rt {

namespace {

thread_local const void* t_runtime = nullptr;

// Rethrowing lets the catch clauses sort the exception by type; a payload that is neither an
// std::exception nor a string gets the fixed placeholder.
std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const char* s) {
        return s;
    } catch (const std::string& s) {
        return s;
    } catch (...) {
        return "<non-string panic payload>";
    }
}

// Threads are started on demand up to a limit and end after an idle spell.
class BlockingPool {
  public:
    BlockingPool(const void* owner, std::string name, unsigned max_threads,
                 std::chrono::milliseconds keep_alive)
        : owner_(owner),
          name_(std::move(name)),
          max_(max_threads == 0 ? 1 : max_threads),
          keep_alive_(keep_alive) {}
    ~BlockingPool() { shutdown(); }

    void post(std::move_only_function<void()> job) {
        std::vector<std::thread> done;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;  // the runtime is going away; nothing will run it
            jobs_.push_back(std::move(job));
            // Ended threads are taken over here and joined after the lock is released, so the join
            // holds up no other caller.
            done.swap(finished_);
            if (idle_ > 0) {
                cv_.notify_one();
            } else if (live_ < max_) {
                ++live_;
                // The entry comes first because the thread receives an iterator to it, which
                // std::list keeps valid while other entries come and go. run() cannot move the
                // entry away too early: it needs mu_, held here until the assignment is done.
                threads_.emplace_back();
                auto it = std::prev(threads_.end());
                *it = std::thread([this, it] { run(it); });
            }
        }
        for (auto& t : done) t.join();
    }

    void shutdown() {
        std::unique_lock lock(mu_);
        if (stopping_ && live_ == 0 && threads_.empty() && finished_.empty()) return;
        stopping_ = true;
        cv_.notify_all();
        // Queued jobs still run, since run() looks at jobs_ before stopping_. A pool job must not
        // call this, as live_ cannot reach 0 while that job waits.
        gone_.wait(lock, [&] { return live_ == 0; });
        std::vector<std::thread> done;
        done.swap(finished_);
        lock.unlock();
        for (auto& t : done) t.join();
    }

  private:
    void run(std::list<std::thread>::iterator self) {
        set_current_thread_name(name_);
        t_runtime = owner_;
        std::unique_lock lock(mu_);
        for (;;) {
            if (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                try {
                    job();
                } catch (...) {
                    detail::task_escaped(std::current_exception());
                }
                // Destroys the job's captures while mu_ is free; a destructor that calls post()
                // would otherwise lock it twice.
                job = nullptr;
                lock.lock();
                continue;
            }
            if (stopping_) break;
            ++idle_;
            // The result is the predicate's value, so a job that arrives just as the time runs out
            // still counts as a wake-up.
            const bool woke = cv_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
        }
        // Whoever takes the lock next joins this thread.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        --live_;
        gone_.notify_all();
    }

    const void* owner_;
    std::string name_;
    unsigned max_;
    std::chrono::milliseconds keep_alive_;
    std::mutex mu_;
    std::condition_variable cv_, gone_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::vector<std::thread> finished_;
    unsigned live_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

// Members are built in the order they are declared: opts first because the others read it, and ioc
// before the guard and the clock made from it.
struct Runtime::Impl {
    explicit Impl(RuntimeOptions o)
        : opts(std::move(o)),
          ioc(static_cast<int>(opts.workers == 0 ? 1 : opts.workers)),
          work(boost::asio::make_work_guard(ioc)),
          clock(ioc.get_executor()),
          pool(this, opts.thread_name, opts.max_blocking_threads, opts.blocking_keep_alive) {}

    RuntimeOptions opts;
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    SystemClock clock;
    BlockingPool pool;
    std::vector<std::thread> workers;
    std::mutex stop_mu;
    bool stopped = false;
};

Runtime::Runtime(RuntimeOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
    const unsigned n = impl_->opts.workers == 0 ? 1 : impl_->opts.workers;
    for (unsigned i = 0; i < n; ++i) {
        impl_->workers.emplace_back([impl = impl_.get()] {
            set_current_thread_name(impl->opts.thread_name);
            t_runtime = impl;
            impl->ioc.run();
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

Executor Runtime::executor() const {
    return impl_->ioc.get_executor();
}

Executor Runtime::make_strand() const {
    return boost::asio::make_strand(impl_->ioc.get_executor());
}

Clock& Runtime::clock() const {
    return impl_->clock;
}

void Runtime::post_blocking(std::move_only_function<void()> fn) const {
    impl_->pool.post(std::move(fn));
}

bool Runtime::in_runtime_thread() const {
    return t_runtime == impl_.get();
}

// Must not be called from a worker or pool thread, since it waits for both to end. A second caller
// waits on stop_mu until the first is done.
void Runtime::shutdown() {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.reset();
    // Makes run() return without working through the handlers still queued; releasing the guard
    // alone would let the workers finish them first.
    impl_->ioc.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->workers.clear();
    // The pool goes last because a handler still finishing on a worker may post a blocking job,
    // which post() drops once the pool is stopping.
    impl_->pool.shutdown();
}

namespace {
std::mutex g_install_mu;
Runtime* g_runtime = nullptr;  // lives until the process ends
}  // namespace

std::expected<Runtime*, RtError> install(RuntimeOptions opts) {
    std::lock_guard lock(g_install_mu);
    if (g_runtime) return std::unexpected(RtError::already_installed);
    // If the constructor throws, g_runtime stays null and a later install() can still succeed.
    g_runtime = new Runtime(std::move(opts));
    return g_runtime;
}

Runtime* current() {
    std::lock_guard lock(g_install_mu);
    return g_runtime;
}

namespace detail {
void task_escaped(std::exception_ptr e) {
    log::panic_at(describe(std::move(e)), "<unknown>");
}
}  // namespace detail

}  // namespace mrm::rt
