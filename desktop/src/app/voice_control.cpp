// The device, microphone-check, preview and key-recording commands reach the voice supervisor
// through its handle.
#include "app/voice_control.hpp"
#include <mrm/rt/oneshot.hpp>

namespace mrm::desktop::app {

namespace {

// Turns calls into messages for the supervisor. Device selection gives up at once when the queue
// has no room; the other three wait on the send.
class SupervisorControl final : public VoiceControl {
  public:
    explicit SupervisorControl(voice::VoiceHandle h) : h_(std::move(h)) {}

    // kQueueFull becomes Full and any other send error counts as Stopped. The two AudioDirection
    // enums are separate types, so the value is mapped by hand: Output stays Output, anything else
    // goes as Input.
    Sent try_select_device(AudioDirection direction, std::optional<std::string> id) override {
        voice::msg::SelectDevice m{std::move(id), direction == AudioDirection::Output
                                                      ? ::mrm::voice::audio::AudioDirection::Output
                                                      : ::mrm::voice::audio::AudioDirection::Input};
        auto sent = h_.try_send(std::move(m));
        if (sent) return Sent::Sent;
        return sent.error() == voice::kQueueFull ? Sent::Full : Sent::Stopped;
    }

    // True means the message was accepted for sending, not that the check has begun.
    rt::Task<bool> mic_check(bool on) override {
        auto sent = co_await h_.send(voice::msg::MicTest{on});
        co_return sent.has_value();
    }

    // The two layers of the result differ: an empty optional means no answer came (the send failed
    // or the reply channel closed), while an error inside it is the supervisor's own answer.
    rt::Task<std::optional<std::expected<void, std::string>>> preview(Preview request) override {
        auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
        voice::msg::Preview m{std::move(request.voice), std::move(request.text), request.speed,
                              request.engine, std::move(tx)};
        if (!co_await h_.send(std::move(m))) co_return std::nullopt;
        auto got = co_await rx.async_recv();
        if (!got) co_return std::nullopt;
        co_return std::move(*got);
    }

    rt::Task<std::optional<std::expected<RecordedKey, std::string>>> record_ptt_key() override {
        using Out = std::optional<std::expected<RecordedKey, std::string>>;
        auto [tx, rx] = rt::oneshot<std::expected<voice::RecordedKey, std::string>>();
        if (!co_await h_.send(voice::msg::RecordPttKey{std::move(tx)})) co_return std::nullopt;
        auto got = co_await rx.async_recv();
        if (!got) co_return std::nullopt;
        // got wraps an expected: *got is the supervisor's answer and **got the key. The error
        // needs its own step because the key type changes from voice::RecordedKey to the commands'
        // RecordedKey.
        if (!*got) co_return Out(std::unexpected(std::move(got->error())));
        auto& k = **got;
        co_return Out(RecordedKey{std::move(k.name), std::move(k.label), k.vk, k.scan_code, k.extended});
    }

  private:
    voice::VoiceHandle h_;
};

}  // namespace

std::shared_ptr<VoiceControl> voice_control(voice::VoiceHandle const& handle) {
    return std::make_shared<SupervisorControl>(handle);
}

}  // namespace mrm::desktop::app
