/*
 * Stands in for a UI window so a test can see what the hub delivers. A test opens a page on a hub,
 * makes the hub emit, then reads the page; the two sinks handed to the hub write into that same
 * page, under its mutex. The free functions build events and items with just the fields a test
 * cares about, leaving the rest at their defaults.
 */
#pragma once
// Recording sinks and small event builders for the hub and projector tests.
#include <mrm/desktop/hub.hpp>
#include <mrm/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mrm::desktop {

// Lets a test put a window's number next to the wrap.
struct HubTestAccess {
    static void set_seq(Hub& hub, std::string_view label, std::uint32_t seq) {
        // The hub's own mutex is held for the lookup and the write, so the number can't change
        // under a concurrent user of that lock.
        std::lock_guard lock(hub.mu_);
        hub.window_locked(label).seq = seq;
    }
};

namespace testing {

namespace ev = types::ui::ev;

// What one page received; shared between the test and the sinks it hands out.
struct Page {
    // Guards the three vectors; mutable so the const readers can lock it. A test that reads a
    // vector directly must take it too.
    mutable std::mutex mu;
    std::vector<UiEvent> events;
    std::vector<std::string> texts;
    std::vector<HotFrame> frames;
    // Atomic because both sinks read it before taking the mutex. While true, each send returns
    // false and records nothing.
    std::atomic<bool> fail{false};

    std::vector<std::uint32_t> seqs() const {
        std::lock_guard lock(mu);
        std::vector<std::uint32_t> out;
        for (auto const& e : events) out.push_back(e.seq());
        return out;
    }
    std::size_t count() const {
        std::lock_guard lock(mu);
        return events.size();
    }
    std::size_t hot_count() const {
        std::lock_guard lock(mu);
        return frames.size();
    }
};

class RecordingSink final : public EventSink {
  public:
    explicit RecordingSink(std::shared_ptr<Page> p) : page_(std::move(p)) {}
    bool send(UiEvent const& event, std::string_view json) override {
        if (page_->fail) return false;
        std::lock_guard lock(page_->mu);
        page_->events.push_back(event);
        // Copies the text, since the view need not outlive the call. Pushed under the same lock as
        // the event, so texts[i] belongs to events[i].
        page_->texts.emplace_back(json);
        return true;
    }

  private:
    std::shared_ptr<Page> page_;
};

class RecordingHot final : public HotSink {
  public:
    explicit RecordingHot(std::shared_ptr<Page> p) : page_(std::move(p)) {}
    bool send(HotFrame const& frame, std::string_view) override {
        if (page_->fail) return false;
        std::lock_guard lock(page_->mu);
        page_->frames.push_back(frame);
        return true;
    }

  private:
    std::shared_ptr<Page> page_;
};

// Subscribes a fresh page under `label`.
inline std::shared_ptr<Page> open_page(Hub& hub, std::string_view label) {
    // Shared ownership keeps the page readable after the hub has dropped its sinks.
    auto page = std::make_shared<Page>();
    (void)hub.subscribe(label, std::make_unique<RecordingSink>(page), std::make_unique<RecordingHot>(page));
    return page;
}

inline UiEvent phase(types::ui::Phase p, std::optional<std::string> sub = std::nullopt) {
    return ev::Phase{0, p, std::move(sub)};
}

inline types::ui::TranscriptItem agent_item(std::string id,
                                            std::optional<std::string> markdown = std::nullopt) {
    types::ui::item::Agent a;
    a.id = std::move(id);
    a.markdown = std::move(markdown);
    return a;
}

inline types::ui::TranscriptItem work_item(std::string id) {
    types::ui::item::Work w;
    w.id = std::move(id);
    return w;
}

inline UiEvent append(types::ui::TranscriptItem item) {
    return ev::TranscriptAppend{0, std::move(item)};
}

inline types::ui::patch::Agent agent_patch() {
    return {};
}

inline UiEvent agent_patch_event(std::string id, types::ui::patch::Agent p) {
    return ev::TranscriptPatch{0, std::move(id), types::ui::TranscriptPatch{std::move(p)}};
}

inline UiEvent md_append(std::string id, std::string text) {
    // Sets the appended text alone; agent_item's markdown is instead the item's whole text.
    types::ui::patch::Agent p;
    p.markdown_append = std::move(text);
    return agent_patch_event(std::move(id), std::move(p));
}

// All three arguments are strings, so swapped ids still compile: the first names the work item,
// the second the step within it.
inline UiEvent step_event(std::string work_id, std::string step_id, std::string title) {
    types::work::WorkStep s;
    s.id = std::move(step_id);
    s.title = std::move(title);
    return ev::WorkStep{0, std::move(work_id), std::move(s)};
}

inline types::ui::Toast toast(std::string id) {
    types::ui::Toast t;
    t.id = std::move(id);
    t.title = "t";
    return t;
}

}  // namespace testing
}  // namespace mrm::desktop
