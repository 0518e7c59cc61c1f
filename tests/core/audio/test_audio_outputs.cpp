// Output devices and route identities, over real PortAudio on the virtual
// outputs of tools/audio-sandbox.
#include "core/audio/audio_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "audio_support.h"

namespace vantrel {
namespace {

using testing::must_run;
using testing::run_python;

// Two lowercase digits per byte, high nibble first, so 0xC2 becomes "c2". Names travel to Python
// this way because quotes, control bytes and non-ASCII text then reach `sys.argv` unchanged.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Bytes are read as unsigned: with a signed `char`, 0xC2 would be negative and `c >> 4` would
  // index before the start of `digits`.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An independent route identity: Python's json.dumps with its default
// separators and ensure_ascii=False, hashed with hashlib.
std::string python_identity(const std::string& api, const std::string& name) {
  // The script decodes strictly, so a name that is not valid UTF-8 would raise and give a non-zero
  // exit code. Such a name is therefore compared through `device_id` alone in the next test.
  const auto r = run_python(
      "import json, hashlib, sys\n"
      "api = bytes.fromhex(sys.argv[1]).decode('utf-8')\n"
      "name = bytes.fromhex(sys.argv[2]).decode('utf-8')\n"
      "text = json.dumps([api, name], ensure_ascii=False)\n"
      "sys.stdout.write('audio-v1-' + hashlib.sha256(text.encode('utf-8')).hexdigest()[:32])\n",
      {hex(api), hex(name)});
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

TEST(RouteIdentity, MatchesAnIndependentJsonAndSha256) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Windows WASAPI", "Speakers"},
      {"ALSA", "house_speakers"},
      {"Windows WASAPI", "Lautsprecher (Realtek\xC2\xAE Audio) \xE2\x80\x93 B\xC3\xBChne"},
      {"MME", "\xE6\x89\xAC\xE5\xA3\xB0\xE5\x99\xA8 \xF0\x9F\x8E\xA7"},
      {"ALSA", "quote \" back\\slash"},
      {"ALSA", "ctl \b\f\n\r\t \x01\x1f\x7f end"},
      {"", ""},
  };
  for (const auto& [api, name] : cases) {
    SCOPED_TRACE(name);
    const std::string id = detail::device_id(api, name);
    EXPECT_EQ(id, python_identity(api, name));
    // 9 characters of "audio-v1-" plus the first 32 hex digits of the hash.
    EXPECT_EQ(id.size(), 41u);
  }
}

TEST(RouteIdentity, HashedTextIsTheCompactJsonArray) {
  EXPECT_EQ(detail::route_identity_text("Windows WASAPI", "Speakers"), "[\"Windows WASAPI\", \"Speakers\"]");
  // 16 for the quoted API, 10 for the quoted name, 2 brackets, and 2 for the comma and the space
  // after it. Without that space the text would hash to a different identity and saved routes
  // would no longer match.
  EXPECT_EQ(detail::route_identity_text("Windows WASAPI", "Speakers").size(), 30u);
  // Control bytes without a short escape take the six-character form with lowercase hex digits, as
  // Python writes them; an uppercase F would change the hash.
  EXPECT_EQ(detail::route_identity_text("A", std::string("\x01\x1f", 2)), "[\"A\", \"\\u0001\\u001f\"]");
  // Non-ASCII is written as itself, not as \u escapes.
  EXPECT_EQ(detail::route_identity_text("A", "B\xC3\xBChne"), "[\"A\", \"B\xC3\xBChne\"]");
  // A name with bytes that are not UTF-8 is hashed with U+FFFD in their place.
  EXPECT_EQ(detail::device_id("ALSA", "card \xFF"), detail::device_id("ALSA", "card \xEF\xBF\xBD"));
  // The host API is part of the identity, so a saved route does not move to a device of the same
  // name under another API.
  EXPECT_NE(detail::device_id("ALSA", "Speakers"), detail::device_id("JACK Audio Connection Kit", "Speakers"));
}

// The id is computed from API and name only, so two calls that differ just in `index` give two
// devices with one identity, which is how the duplicates below are made.
AudioOutput output(const std::string& api, const std::string& name, int index, bool is_default) {
  AudioOutput o;
  o.id = detail::device_id(api, name);
  o.name = name;
  o.hostapi = api;
  o.label = name + " (" + api + ")";
  o.index = index;
  o.max_output_channels = 2;
  o.default_samplerate = 48000;
  o.is_default = is_default;
  return o;
}

TEST(SelectOutputDevice, FollowsTheSavedIdentityAndNeverFallsBack) {
  // Each device's index equals its position in the list. Three are defaults (1, 2 and 5), and two
  // pairs share an identity (3 with 4, 5 with 6).
  const std::vector<AudioOutput> devices = {
      output("ALSA", "pulse", 0, false),       output("ALSA", "desk", 1, true),
      output("JACK", "system", 2, true),       output("ALSA", "twin", 3, false),
      output("ALSA", "twin", 4, false),        output("OSS", "twin-default", 5, true),
      output("OSS", "twin-default", 6, false),
  };
  const std::string unavailable =
      "The selected audio output is unavailable. Reconnect it or choose another output in Audio settings.";
  const std::string duplicate =
      "Multiple audio outputs have the same name. Give them distinct names in Windows Sound settings before "
      "selecting one.";
  struct Case {
    std::vector<AudioOutput> devices;
    std::string id;
    bool allow_default;
    int expected_index;  // -1: fails with `message`
    std::string message;
  };
  const std::vector<AudioOutput> no_default = {output("ALSA", "a", 0, false), output("ALSA", "b", 1, false)};
  const std::vector<Case> cases = {
      {devices, "", true, 1, ""},  // first default in list order
      {devices, detail::device_id("JACK", "system"), true, 2, ""},
      {devices, detail::device_id("ALSA", "gone"), true, -1, unavailable},  // although defaults exist
      {devices, "", false, -1, "Choose a dedicated headphone output before previewing audio."},
      {devices, detail::device_id("ALSA", "pulse"), false, 0, ""},
      {no_default, "", true, -1, "No default audio output is available. Choose an output in Audio settings."},
      {devices, detail::device_id("ALSA", "twin"), true, -1, duplicate},
      {{devices[5], devices[6]}, "", true, -1, duplicate},  // the default shares its name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.allow_default ? " default allowed" : " no default"));
    if (c.expected_index >= 0) {
      EXPECT_EQ(detail::select_output_device(c.devices, c.id, c.allow_default).index, c.expected_index);
    } else {
      try {
        detail::select_output_device(c.devices, c.id, c.allow_default);
        // Reached only when the selection returned a device instead of throwing. An exception of
        // another type is not caught here and fails the test through GoogleTest.
        ADD_FAILURE() << "expected: " << c.message;
      } catch (const AudioOutputError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

class AudioOutputsOnSandbox : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests below can rely on the
  // virtual outputs being there.
  void SetUp() override {
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    ASSERT_TRUE(audio_outputs_available());
  }
  // Returns the first match by name, or null. The pointer leads into `list`, so with a temporary
  // list it may be used only within the same full expression.
  static const AudioOutput* find(const std::vector<AudioOutput>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const AudioOutput& d) { return d.name == name; });
    return it == list.end() ? nullptr : &*it;
  }
};

TEST_F(AudioOutputsOnSandbox, ListsTheVirtualOutputsWithStableIdentities) {
  const auto devices = list_output_devices();
  // Starts below zero so that a first device with index 0 passes the strictly rising check.
  int last_index = -1;
  std::set<std::string> apis_with_default;
  for (const AudioOutput& d : devices) {
    if (d.hostapi == "PulseAudio") continue;  // the server's sinks, listed first
    EXPECT_GT(d.index, last_index) << "PortAudio's order is kept";
    last_index = d.index;
    EXPECT_GE(d.max_output_channels, 1);
    EXPECT_EQ(d.label, d.name + " (" + d.hostapi + ")");
    EXPECT_EQ(d.id, detail::device_id(d.hostapi, d.name));
    if (d.is_default) {
      // `insert` reports false when the host API is already in the set, which means a second
      // default under it.
      EXPECT_TRUE(apis_with_default.insert(d.hostapi).second) << "one default per host API";
    }
  }
  for (const char* name : {"house_speakers", "operator_phones", "pulse", "default"}) {
    const AudioOutput* d = find(devices, name);
    ASSERT_NE(d, nullptr) << name;
    // `find` takes the first match and the server's sinks come first, so this also fails if a sink
    // bears one of these names.
    EXPECT_EQ(d->hostapi, "ALSA");
  }
  const AudioOutput house = *find(devices, "house_speakers");
  EXPECT_EQ(resolve_output_device(house.id).index, house.index);
  // A saved id resolves to the same device whether or not the default is allowed; the flag matters
  // only when no id is given.
  EXPECT_EQ(resolve_output_device(house.id, false).index, house.index);
  EXPECT_TRUE(resolve_output_device("", true).is_default);
}

TEST_F(AudioOutputsOnSandbox, RefreshIsRefusedWhileAStreamIsReserved) {
  ASSERT_EQ(detail::stream_reservations(), 0);
  // The id is copied out before the temporary list is destroyed.
  const std::string house = find(list_output_devices(), "house_speakers")->id;
  reserve_output_stream();
  reserve_output_stream();
  EXPECT_EQ(refresh_output_devices().message, "Stop live playback and preview before refreshing audio outputs.");
  release_output_stream();
  EXPECT_FALSE(refresh_output_devices().ok);
  release_output_stream();
  // The count must stop at zero. At -1, the next reservation would only bring it back to 0, and a
  // refresh would be let through while that stream was in use.
  release_output_stream();  // one more than reserved
  EXPECT_EQ(detail::stream_reservations(), 0);
  const AudioResult r = refresh_output_devices();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
  // The identity survives re-initialisation.
  EXPECT_EQ(resolve_output_device(house).name, "house_speakers");
}

TEST_F(AudioOutputsOnSandbox, RefreshFindsAnOutputAddedAfterStart) {
  // PortAudio collects its devices when it initialises, so one added afterwards stays unseen until
  // a refresh starts it again.
  list_output_devices();  // PortAudio is up before the device exists
  testing::ExtraOutput late("late_sink", "late_output");
  // The identity needs only the two names, so it can be computed before the device is listed.
  const std::string id = detail::device_id("ALSA", "late_output");
  EXPECT_EQ(find(list_output_devices(), "late_output"), nullptr);
  try {
    resolve_output_device(id);
    ADD_FAILURE() << "resolved before refresh";
  } catch (const AudioOutputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The selected audio output is unavailable. Reconnect it or choose another output in Audio settings.");
  }
  reserve_output_stream();
  EXPECT_FALSE(refresh_output_devices().ok);
  // A refused refresh must leave the list as it was, with the new device still absent.
  EXPECT_EQ(find(list_output_devices(), "late_output"), nullptr);
  release_output_stream();
  const AudioResult r = refresh_output_devices();
  ASSERT_TRUE(r.ok) << r.message;
  const AudioOutput found = resolve_output_device(id);
  EXPECT_EQ(found.name, "late_output");
  EXPECT_EQ(found.label, "late_output (ALSA)");
}

// The list a GO reads follows the server's changes by itself (the routing
// watch lists again on a worker) and a refresh's new PortAudio devices,
// with no listing by the caller.
TEST_F(AudioOutputsOnSandbox, TheKeptListFollowsTheServerWithoutAListingOfItsOwn) {
  list_output_devices();
  // Polls the kept list, since a server change reaches it from another thread some time after the
  // command returns. The predicate sees a fresh copy or view on each try, never a listing made
  // here.
  const auto kept_shows = [&](const std::function<bool(const std::vector<AudioOutput>&)>& seen) {
    return testing::wait_sleeping([&] { return seen(known_output_devices()); }, 5.0);
  };
  const auto default_sink = [](const std::vector<AudioOutput>& list) {
    for (const AudioOutput& d : list) {
      if (d.server_default) return d.name;
    }
    // An explicit `std::string` because both returns of the lambda must deduce the same type. With
    // no default flagged, the empty name matches neither sink and the wait goes on.
    return std::string();
  };
  {
    testing::ExtraOutput extra("kept_sink", "kept_output");
    EXPECT_TRUE(kept_shows([](const auto& list) { return find(list, "kept_sink") != nullptr; })) << "a sink came";
    testing::must_run({"pactl", "set-default-sink", "phones"});
    EXPECT_TRUE(kept_shows([&](const auto& list) { return default_sink(list) == "phones"; })) << "the default moved";
    // The check before this is an EXPECT, not an ASSERT, so the default goes back to desk even
    // when the move was not seen.
    testing::must_run({"pactl", "set-default-sink", "desk"});
    EXPECT_TRUE(kept_shows([&](const auto& list) { return default_sink(list) == "desk"; })) << "and back";
    ASSERT_TRUE(refresh_output_devices().ok);
    // Read once without waiting: the refresh must have updated the kept list by the time it
    // returns.
    EXPECT_NE(find(known_output_devices(), "kept_output"), nullptr) << "the refresh's new ALSA device";
    extra.remove_sink();
    EXPECT_TRUE(kept_shows([](const auto& list) { return find(list, "kept_sink") == nullptr; })) << "the sink went";
  }
  // `extra` has been destroyed by now, and the test itself neither lists nor refreshes in between.
  EXPECT_EQ(find(known_output_devices(), "kept_output"), nullptr) << "gone with the refresh after it";
}

}  // namespace
}  // namespace vantrel
