// A session actor without a voice side, for the command tests and the page server: sessions are
// typed, voice commands go nowhere and the voice side never ends.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/desktop/session/voice_port.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace mrm::desktop::test_support {

class NoVoice final : public session::VoicePort {
  public:
    NoVoice() {
        auto [tx, rx] = rt::channel<session::VoiceEvent>(1);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }
    rt::Task<void> send(session::VoiceCmd) override { co_return; }
    rt::Receiver<session::VoiceEvent> take_events() override { return std::move(*rx_); }

  private:
    std::optional<rt::Sender<session::VoiceEvent>> tx_;  // kept, so the voice side never ends
    std::optional<rt::Receiver<session::VoiceEvent>> rx_;
};

inline session::SessionConfig typed_session(rt::Runtime& runtime,
                                            rt::WatchReceiver<types::settings::Settings> settings,
                                            projector::UiSender ui, std::shared_ptr<Hub> hub,
                                            std::filesystem::path conversations_dir) {
    session::SessionConfig c;
    c.runtime = &runtime;
    c.settings = std::move(settings);
    c.ui = std::move(ui);
    c.hub = std::move(hub);
    c.conversations_dir = std::move(conversations_dir);
    c.voice = std::make_shared<NoVoice>();
    return c;
}

}  // namespace mrm::desktop::test_support
