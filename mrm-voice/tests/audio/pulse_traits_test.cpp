/*
 * Runs read_device_traits over a table of sound-server properties, port names and port types, and
 * compares the resulting flags with the expected ones.
 */
#include <gtest/gtest.h>

#include "mrm/voice/audio/pulse.hpp"

namespace mrm::voice::audio {
namespace {

// One table row; `what` is used only to name the row in a failure message.
struct Case {
    const char* what;
    DeviceFacts facts;
    DeviceTraits expect;
};

TEST(PulseDeviceTraits, BluetoothHandsFreeAndHeadphonesFromTheServersProperties) {
    // The expected flags are, in order, Bluetooth, hands-free and headphones. Some rows differ in
    // a single fact to show what decides: the profile name "headset-head-unit" sets the first two
    // flags together with the "bluez5" API, but none when it stands alone. Likewise "a2dp_sink" on
    // the Bluetooth bus leaves hands-free unset, where "handsfree_head_unit" sets it.
    const std::vector<Case> cases = {
        {"built-in speakers",
         {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, "analog-output-speaker", 2},
         {false, false, false}},
        {"headphones on the jack",
         {{{"device.bus", "pci"}}, "analog-output-headphones", 3},
         {false, false, true}},
        {"headset port by type only", {{}, "port-7", 6}, {false, false, true}},
        {"USB headset",
         {{{"device.bus", "usb"}, {"device.form_factor", "headset"}}, "", 0},
         {false, false, true}},
        {"PulseAudio Bluetooth headset profile",
         {{{"device.bus", "bluetooth"},
           {"bluetooth.protocol", "headset_head_unit"},
           {"device.form_factor", "headset"}},
          "headset-output",
          0},
         {true, true, true}},
        {"PulseAudio Bluetooth hands-free (mSBC)",
         {{{"device.bus", "bluetooth"}, {"bluetooth.protocol", "handsfree_head_unit"}}, "", 0},
         {true, true, false}},
        {"PulseAudio Bluetooth A2DP headphones",
         {{{"device.bus", "bluetooth"},
           {"bluetooth.protocol", "a2dp_sink"},
           {"device.form_factor", "headphone"}},
          "",
          0},
         {true, false, true}},
        {"PipeWire Bluetooth headset profile",
         {{{"device.api", "bluez5"}, {"api.bluez5.profile", "headset-head-unit"}}, "", 0},
         {true, true, false}},
        {"PipeWire Bluetooth A2DP, profile on the card",
         {{{"api.bluez5.address", "00:11:22:33:44:55"}, {"device.profile.name", "a2dp-sink"}}, "", 0},
         {true, false, false}},
        {"a profile name alone is not Bluetooth",
         {{{"device.profile.name", "headset-head-unit"}}, "", 0},
         {false, false, false}},
        {"case does not matter",
         {{{"device.bus", "Bluetooth"}, {"bluetooth.protocol", "HFP_HF"}}, "", 0},
         {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A mismatch does not end the loop, so one run reports all failing rows.
        EXPECT_EQ(read_device_traits(c.facts), c.expect);
    }
}

}  // namespace
}  // namespace mrm::voice::audio
