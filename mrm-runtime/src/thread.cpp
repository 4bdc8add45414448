/*
 * Names the calling thread, reads that name back, and runs a function on a new thread with a
 * chosen stack size. run_on_thread() hands a heap-allocated ThreadJob to thread_entry() and waits
 * for the thread to end, so fn may refer to the caller's locals.
 */
#include "mrm/rt/thread.hpp"

#include <pthread.h>

#include <array>
#include <cstring>
#include <memory>

namespace mrm::rt {

void set_current_thread_name(std::string_view name) {
    std::array<char, 16> buf{};
    // Linux keeps 15 characters and a terminator, so a longer name is cut: murmel-blocking-io
    // becomes murmel-blocking. The zeroed last byte ends the string, as name itself need not be
    // terminated.
    std::memcpy(buf.data(), name.data(), std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), buf.data());
}

std::string current_thread_name() {
    std::array<char, 16> buf{};
    if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
    return std::string(buf.data());
}

namespace {
struct ThreadJob {
    std::string name;
    std::move_only_function<void()> fn;
};
void* thread_entry(void* arg) {
    std::unique_ptr<ThreadJob> job(static_cast<ThreadJob*>(arg));
    set_current_thread_name(job->name);
    job->fn();
    return nullptr;
}
}  // namespace

std::expected<void, RtError> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                           std::move_only_function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::unexpected(RtError::thread_start);
    if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(RtError::thread_start);
    }
    auto job = std::make_unique<ThreadJob>(ThreadJob{std::string(name), std::move(fn)});
    pthread_t t;
    const int rc = pthread_create(&t, &attr, &thread_entry, job.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(RtError::thread_start);
    // The new thread owns the job and may have freed it already, so the pointer is only let go.
    // When the start fails, the return above frees it.
    job.release();
    pthread_join(t, nullptr);
    return {};
}

}  // namespace mrm::rt
