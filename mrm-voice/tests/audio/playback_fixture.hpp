/*
 * Wires a Player to a FeedCell through two sample rings and one shared state, so a test queues
 * speech with play(), consumes it with render() and collects events with tick().
 */
#pragma once
// A player and an output callback joined by their rings, without threads: the test renders
// device buffers by calling the callback directly.
#include <memory>
#include <vector>

#include "mrm/voice/audio/player.hpp"
#include "mrm/voice/audio/render.hpp"

namespace mrm::voice::audio::testing {

struct PlaybackRig {
    explicit PlaybackRig(std::uint32_t rate = 48000, std::size_t ring_seconds = 2) {
        // Producer ends go to the player and consumer ends to the cell. ring_seconds sizes only
        // this first ring: 48000 Hz and 1 second give 48000 samples.
        auto [sp_tx, sp_rx] = make_ring<std::int16_t>(rate * ring_seconds);
        auto [ec_tx, ec_rx] = make_ring<std::int16_t>(rate * 2);
        cell = std::make_shared<FeedCell>(shared, std::move(sp_rx), std::move(ec_rx), rate);
        player = std::make_unique<Player>(shared, std::move(sp_tx), std::move(ec_tx), rate);
        // Set by hand because no device is opened; tests clear it to act out a lost speaker.
        shared->output_running = true;
    }
    // One mono device buffer.
    std::vector<float> render(std::size_t frames, unsigned channels = 1) {
        std::vector<float> buf(frames * channels);
        output_f32(*cell, buf, channels);
        return buf;
    }
    std::vector<AudioEvent> tick() {
        std::vector<AudioEvent> ev;
        player->tick(*cell, ev);
        return ev;
    }
    void play(std::uint32_t utt, std::size_t samples, std::uint32_t rate = 0, bool end = true,
              std::int16_t value = 8000) {
        // Rate 0 means the feed's device rate, so by default the audio needs no conversion.
        player->begin_utterance(UttId{utt}, rate ? rate : cell->feed.device_rate);
        std::vector<std::int16_t> pcm(samples, value);
        player->push_pcm(UttId{utt}, pcm);
        if (end) player->end_utterance(UttId{utt});
    }
    RenderFeed& feed() { return cell->feed; }

    std::shared_ptr<PlaybackShared> shared = std::make_shared<PlaybackShared>();
    std::shared_ptr<FeedCell> cell;
    std::unique_ptr<Player> player;
};

}  // namespace mrm::voice::audio::testing
