/*
 * Checks how endpoint ids are read, how devices are listed, how a microphone is picked and how a
 * selection follows unplugging and replugging. The small builders supply endpoints with bare ids,
 * and the code under test returns ids tagged "input:" or "output:". Callers may put "wasapi:" in
 * front of a tagged id, so several tests pass that form and expect the plain tagged one back.
 * Apart from the listing that goes through the fake backend, the tests work on values alone and
 * need no audio device.
 */
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "fake_backend.hpp"

namespace mrm::voice::audio {
namespace {

using testing::mic;
using testing::speaker;

// Sets both Bluetooth flags. As the default microphone, this is the endpoint that the pick table
// expects to be passed over in favour of a built-in one.
EndpointInfo bt_headset() {
    auto e = mic("bluez_input.headset", "Headset");
    e.bluetooth = e.bt_hands_free = true;
    return e;
}
// Sets the Bluetooth flag but not the hands-free one. The pick table uses it to show that another
// Bluetooth microphone does not count as a replacement for a hands-free default.
EndpointInfo bt_a2dp_mic() {
    auto e = mic("bluez_input.buds", "Buds");
    e.bluetooth = true;
    return e;
}
// Built with mic(), so the monitor flag is what has to keep it out of the device list and the
// microphone pick.
EndpointInfo monitor_of_speakers() {
    auto e = mic("alsa_output.speakers.monitor", "Monitor of Speakers");
    e.monitor = true;
    return e;
}

TEST(DeviceIds, PrefixAndDirection) {
    struct Case {
        std::string id;
        // Empty when the id has no usable direction. That includes a bare "input:", where the tag
        // is there but no device id follows it.
        std::optional<AudioDirection> dir;
    } cases[] = {
        {"input:alsa_input.usb", AudioDirection::Input},
        {"output:alsa_output.pci", AudioDirection::Output},
        {"wasapi:input:alsa_input.usb", AudioDirection::Input},
        {"WASAPI:input:alsa_input.usb", std::nullopt},  // a capitalised prefix is part of the id
        {"input:", std::nullopt},
        {"alsa_input.usb", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(flow_of_endpoint_id(c.id), c.dir) << c.id;
    EXPECT_EQ(strip_user_prefix(std::string_view("wasapi:output:x")), "output:x");
    EXPECT_EQ(strip_user_prefix(std::string_view("wasapi:wasapi:x")), "wasapi:x");  // one prefix only
    EXPECT_EQ(endpoint_id(AudioDirection::Input, "a.b"), "input:a.b");
}

TEST(DeviceList, SortsAndMarksDefaults) {
    auto unnamed = speaker("alsa_output.hdmi", "");
    unnamed.name.clear();
    const std::vector<EndpointInfo> eps = {
        speaker("s.zeta", "Zeta"),
        mic("m.beta", "beta"),
        speaker("s.alpha", "alpha"),
        mic("m.alpha", "Alpha"),
        mic("m.alpha2", "ALPHA"),
        speaker("s.def", "Zulu default"),
        monitor_of_speakers(),
        bt_headset(),
        unnamed,
        mic("m.eclair", "Éclair"),
    };
    // The two defaults are given in different forms, one with "wasapi:" and one without, and both
    // must match their device. "Zulu default" would sort last among the outputs by name, so its
    // place at the head of them comes from being the default.
    auto list = device_entries(eps, std::string("wasapi:input:m.beta"), std::string("output:s.def"));
    std::vector<std::string> ids;
    for (const auto& d : list) ids.push_back(d.id);
    // Inputs, default first, then by lower-cased name (equal names keep their order; "é" sorts
    // after ASCII by bytes); monitors are never listed; an unnamed device is listed under its id.
    EXPECT_EQ(ids, (std::vector<std::string>{"input:m.beta", "input:m.alpha", "input:m.alpha2",
                                             "input:bluez_input.headset", "input:m.eclair", "output:s.def",
                                             "output:s.alpha", "output:alsa_output.hdmi", "output:s.zeta"}));
    EXPECT_TRUE(list[0].is_default);
    EXPECT_FALSE(list[1].is_default);
    // Index 5 is the first output after the five inputs; each direction has its own default.
    EXPECT_TRUE(list[5].is_default);
    EXPECT_TRUE(list[3].bt_hands_free);
    // The fallback name is the tagged id, so this entry sorts under "o", between "alpha" and
    // "Zeta".
    EXPECT_EQ(list[7].name, "output:alsa_output.hdmi");
}

TEST(DeviceList, ThroughTheBackend) {
    testing::FakeBackend fake;
    // The speaker is given first and there is no default input, yet the microphone must still lead
    // the list.
    fake.set_endpoints({speaker("b"), mic("a")}, std::nullopt, std::string("output:b"));
    auto list = list_devices(fake);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "input:a");
    // A backend that refuses to list must surface as an error, not as an empty list that would
    // look like a machine without devices.
    fake.fail_listing(true);
    auto failed = list_devices(fake);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "audio device error: listing refused");
}

TEST(MicrophonePick, Table) {
    const auto builtin = mic("builtin");
    const auto usb = mic("usb");
    struct Case {
        const char* what;
        std::vector<EndpointInfo> eps;
        std::optional<std::string> chosen;
        std::optional<std::string> def;
        // Empty means that no particular device is asked for and the system default applies. An id
        // appears only for a valid explicit choice or when a hands-free default is steered away
        // from.
        std::optional<std::string> want;
    } cases[] = {
        {"chosen present", {builtin, usb}, "input:usb", "input:builtin", "input:usb"},
        {"chosen with prefix", {builtin, usb}, "wasapi:input:usb", "input:builtin", "input:usb"},
        {"chosen missing: default", {builtin}, "input:usb", "input:builtin", std::nullopt},
        {"no choice: default", {builtin, usb}, std::nullopt, "input:builtin", std::nullopt},
        {"hands-free default steers to built-in",
         {bt_headset(), builtin},
         std::nullopt,
         "input:bluez_input.headset",
         "input:builtin"},
        {"hands-free chosen is honoured",
         {bt_headset(), builtin},
         "input:bluez_input.headset",
         "input:bluez_input.headset",
         "input:bluez_input.headset"},
        {"only Bluetooth: system default",
         {bt_headset(), bt_a2dp_mic()},
         std::nullopt,
         "input:bluez_input.headset",
         std::nullopt},
        {"a monitor is never picked",
         {monitor_of_speakers(), bt_headset()},
         std::nullopt,
         "input:bluez_input.headset",
         std::nullopt},
        {"a monitor is not a choice",
         {monitor_of_speakers(), builtin},
         "input:alsa_output.speakers.monitor",
         "input:builtin",
         std::nullopt},
        {"outputs are not microphones",
         {speaker("builtin"), bt_headset()},
         std::nullopt,
         "input:bluez_input.headset",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_microphone(c.eps, c.chosen, c.def), c.want) << c.what;
}

TEST(Selection, LostAndReturned) {
    using device_event::Switched;
    SelectionState s(AudioDirection::Input, std::string("wasapi:input:usb"));
    // The prefix is dropped on construction, so later comparisons with plain tagged ids succeed.
    EXPECT_EQ(s.selected, "input:usb");
    s.current = "input:usb";

    // Unplugging another device reports nothing.
    EXPECT_FALSE(device_lost(s, "input:other", std::string("input:builtin")));
    // The replacement is the current default, passed in with its prefix; the event must carry it
    // without.
    auto lost = device_lost(s, "input:usb", std::string("wasapi:input:builtin"));
    ASSERT_TRUE(lost);
    EXPECT_EQ(std::get<Switched>(*lost), (Switched{AudioDirection::Input, std::string("input:usb"),
                                                   "input:builtin", "device unplugged"}));
    EXPECT_TRUE(s.lost);
    // The test moves the current device itself, as the event below must name the built-in
    // microphone as the one being left.
    s.current = "input:builtin";

    // Another device arriving must also leave the lost mark set, or the real return on the next
    // line would report nothing.
    EXPECT_FALSE(device_returned(s, "input:other"));
    auto back = device_returned(s, "wasapi:input:usb");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Switched>(*back), (Switched{AudioDirection::Input, std::string("input:builtin"),
                                                   "input:usb", "device reconnected"}));
    EXPECT_FALSE(s.lost);
    EXPECT_FALSE(device_returned(s, "input:usb"));  // once

    // Following the default: the device in use goes, but nothing comes back for it.
    SelectionState d(AudioDirection::Output, std::nullopt);
    d.current = "output:hdmi";
    auto gone = device_lost(d, "output:hdmi", std::nullopt);
    ASSERT_TRUE(gone);
    // With no default left to move to, the loss is still reported, with an empty target.
    EXPECT_EQ(std::get<Switched>(*gone).to, "");
    // The lost mark stands for an explicit choice to go back to. Nothing was selected here, so it
    // stays clear and the same device coming back yields no event.
    EXPECT_FALSE(d.lost);
    EXPECT_FALSE(device_returned(d, "output:hdmi"));

    // A new choice clears the lost mark.
    s.lost = true;
    // The return value is the new selection with its prefix removed.
    EXPECT_EQ(replace_selection(s, std::string("wasapi:input:x")), "input:x");
    EXPECT_FALSE(s.lost);
}

}  // namespace
}  // namespace mrm::voice::audio
