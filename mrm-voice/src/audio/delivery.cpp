/*
 * Sorts a batch of classed events onto two queues using try_send. Frames may be dropped and
 * counted, while an end of turn that meets a full queue waits in the backlog. Each batch first
 * retries that backlog, so held events go out before newer ones on the same queue.
 */
#include "mrm/voice/audio/processing.hpp"

namespace mrm::voice::audio {

EventDelivery::EventDelivery(rt::Sender<AudioEvent> frames, rt::Sender<AudioEvent> events,
                             std::shared_ptr<DspShared> shared)
    : frames_(std::move(frames)), events_(std::move(events)), shared_(std::move(shared)) {}

void EventDelivery::retry_backlog() {
    while (!backlog_.empty()) {
        auto r = frames_.try_send(std::move(backlog_.front()));
        if (r) {
            backlog_.pop_front();
            continue;
        }
        if (r.error().kind == rt::SendErrorKind::closed) {
            backlog_.clear();  // the supervisor has gone
            return;
        }
        // A failed send hands the event back inside the error; it must return to the front, which
        // was moved from, to keep its content and its order.
        backlog_.front() = std::move(r.error().value);
        return;
    }
}

void EventDelivery::deliver(std::vector<ClassedEvent>& batch) {
    retry_backlog();
    for (auto& ce : batch) {
        switch (ce.delivery) {
            case Delivery::Frame: {
                // While an end of turn is waiting, frames are dropped even if room has appeared,
                // so none can overtake it.
                if (backlog_.empty() && frames_.try_send(std::move(ce.event))) break;
                shared_->frames_dropped.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            case Delivery::EndOfTurn: {
                if (backlog_.empty()) {
                    auto r = frames_.try_send(std::move(ce.event));
                    if (r || r.error().kind == rt::SendErrorKind::closed) break;
                    backlog_.push_back(std::move(r.error().value));
                } else {
                    backlog_.push_back(std::move(ce.event));
                }
                break;
            }
            case Delivery::Other:
                (void)events_.try_send(std::move(ce.event));
                break;
        }
    }
    batch.clear();
}

}  // namespace mrm::voice::audio
