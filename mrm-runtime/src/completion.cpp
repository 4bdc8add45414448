#include "mrm/rt/detail/completion.hpp"

namespace mrm::rt::detail {

boost::asio::execution_context::id ParkedHandlers::id;

bool ParkedHandlers::add(const std::shared_ptr<ParkedBase>& p) {
    std::lock_guard lock(mu_);
    if (down_) return false;
    parked_.insert(p);
    return true;
}

void ParkedHandlers::remove(const std::shared_ptr<ParkedBase>& p) {
    std::lock_guard lock(mu_);
    parked_.erase(p);
}

void ParkedHandlers::shutdown() {
    std::unordered_set<std::shared_ptr<ParkedBase>> all;
    {
        std::lock_guard lock(mu_);
        down_ = true;
        all.swap(parked_);
    }
    // Destroying a handler may destroy a task, which may complete or park other handlers.
    for (const auto& p : all) p->abandon();
}

}  // namespace mrm::rt::detail
