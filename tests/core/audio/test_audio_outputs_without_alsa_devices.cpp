// A machine whose ALSA configuration names no device at all, here a real
// empty configuration file: PortAudio's own scan of it would abort the
// process, so PortAudio offers no outputs (a sound server's sinks may still
// be listed; none of them is a default) and every use says why in a sentence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
// For the sanitizers' settings of every audio test: the sound server's
// libraries are listed now too, and ThreadSanitizer cannot see their own
// synchronisation.
#include "audio_support.h"
#include "test_support.h"
#include "tone_files.h"

namespace vantrel {
namespace {

// Set before anything in this process reads ALSA's configuration.
const bool EMPTY_ALSA_CONFIGURATION = [] {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantrel-test-empty-asound-" + std::to_string(::getpid()) + ".conf");
  testing::write_file_bytes(path, "");
  ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(std::getenv("ALSA_CONFIG_PATH"), ignored);
  });
  return true;
}();

int portaudio_outputs() {
  int count = 0;
  for (const AudioOutput& d : list_output_devices()) count += d.hostapi == "PulseAudio" ? 0 : 1;
  return count;
}

std::string refusal(const std::string& output_id) {
  try {
    resolve_output_device(output_id, /*allow_default=*/true);
  } catch (const AudioOutputError& e) {
    return e.what();
  }
  return "resolved";
}

TEST(OutputsWithoutAlsaDevices, NoneListedAndEveryUseRefusedWithItsReason) {
  ASSERT_TRUE(EMPTY_ALSA_CONFIGURATION);
  EXPECT_TRUE(audio_outputs_available());
  EXPECT_EQ(portaudio_outputs(), 0);
  EXPECT_EQ(refusal(""), "No default audio output is available. Choose an output in Audio settings.");
  EXPECT_EQ(refusal(detail::device_id("ALSA", "house_speakers")),
            "The selected audio output is unavailable. Reconnect it or choose another output in Audio "
            "settings.");

  // Looking again scans the same empty configuration, again without dying.
  const AudioResult refreshed = refresh_output_devices();
  EXPECT_TRUE(refreshed.ok) << refreshed.message;
  EXPECT_EQ(portaudio_outputs(), 0);

  testing::TempDir dir;
  const auto tone = dir / "tone.wav";
  testing::make_tone(tone, 0.2);
  RoutedAudioManager live(0.0, "", /*allow_default_output=*/true);
  EXPECT_EQ(live.initialization_error(), "");
  const AudioResult played = live.play("qa", tone.string(), 0.0, 0.1);
  EXPECT_FALSE(played.ok);
  EXPECT_NE(played.message.find("No default audio output is available."), std::string::npos) << played.message;
  EXPECT_EQ(live.current_file_path(), "");
}

}  // namespace
}  // namespace vantrel
