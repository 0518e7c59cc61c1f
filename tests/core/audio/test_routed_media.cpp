// Media probes on real files made by sox, lame, oggenc and libsndfile,
// including damaged ones.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "audio_support.h"
#include "core/audio/routed_audio.h"

namespace vantrel {
namespace {

using testing::TempDir;

// READ begins the failures of get_media_length and DECODE those of validate_media; both end in a
// space because the reason is appended directly. SHORT stands alone when decoding runs out of
// audio, and follows a prefix when no length can be found, as with cut.ogg.
const std::string READ = "Vantrel could not read that audio file. ";
const std::string DECODE = "Vantrel could not decode that audio file. ";
const std::string SHORT = "The audio file ended unexpectedly and may be damaged.";

// The files are made once for the whole suite and the tests only read them, so several tests and
// threads can share them. path() dereferences dir_ and works only between suite setup and
// teardown.
class MediaProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::make_tone_wav(path("tone.wav"), {{3.0, 0.5}}, 44100, 2);
    testing::encode_mp3(path("tone.wav"), path("tone.mp3"));
    testing::encode_ogg(path("tone.wav"), path("tone.ogg"));
    for (const char* ext : {"wav", "mp3", "ogg"}) {
      const std::string full = path(std::string("tone.") + ext);
      // The first half of the bytes is kept, so the header survives unchanged while the audio
      // after it is missing.
      testing::truncate_copy(full, path(std::string("cut.") + ext), std::filesystem::file_size(full) / 2);
    }
    testing::make_tone_wav(path("mono8k.wav"), {{1.25, 0.5}}, 8000, 1);
    testing::make_tone_wav(path("three.wav"), {{0.5, 0.5}}, 44100, 3);
    std::filesystem::copy_file(path("mono8k.wav"), path("really-a-wav.mp3"));
    testing::write_file_bytes(*dir_ / "empty.wav", "");
    testing::write_file_bytes(*dir_ / "notes.ogg", "These are my notes, not audio.\n");
    // Interleaved stereo: 88200 samples are 44100 frames, one second. Index 60000 is the left
    // sample of frame 30000, about 0.68 s in, so the header and the start are sound and only
    // decoding finds the bad value.
    std::vector<float> samples(44100 * 2, 0.25f);
    samples[60000] = std::numeric_limits<float>::quiet_NaN();
    testing::write_float_wav(path("nan.wav"), samples, 44100, 2);
    // Overwrites the NaN at the same place, so inf.wav holds infinity as its one bad sample.
    samples[60000] = std::numeric_limits<float>::infinity();
    testing::write_float_wav(path("inf.wav"), samples, 44100, 2);
    // Long enough that a cancel during decoding is seen mid-way.
    testing::make_tone_wav(path("long.wav"), {{60.0, 0.3}}, 44100, 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static TempDir* dir_;
};
TempDir* MediaProbeTest::dir_ = nullptr;

TEST_F(MediaProbeTest, ProbesJudgeFilesByTheirContents) {
  // An empty optional means the probe fails with the message beside it; a length goes with an
  // empty message.
  struct Case {
    std::string file;
    std::optional<double> length;  // get_media_length
    std::string length_message;
    std::optional<double> decoded;  // validate_media
    std::string decode_message;
  };
  const std::vector<Case> cases = {
      {"tone.wav", 3.0, "", 3.0, ""},
      {"tone.mp3", 3.0, "", 3.0, ""},
      {"tone.ogg", 3.0, "", 3.0, ""},
      {"mono8k.wav", 1.25, "", 1.25, ""},
      {"really-a-wav.mp3", 1.25, "", 1.25, ""},
      // Cut in half: the header still promises three seconds.
      {"cut.wav", 3.0, "", std::nullopt, SHORT},
      {"cut.mp3", 3.0, "", std::nullopt, SHORT},
      // A cut Ogg file has no length libsndfile can find.
      {"cut.ogg", std::nullopt, READ + SHORT, std::nullopt, DECODE + SHORT},
      {"three.wav", std::nullopt, READ + "Please use mono or stereo audio for this cue.", std::nullopt,
       DECODE + "Please use mono or stereo audio for this cue."},
      {"nan.wav", 1.0, "", std::nullopt, "The audio file contains invalid samples."},
      {"inf.wav", 1.0, "", std::nullopt, "The audio file contains invalid samples."},
      {"empty.wav", std::nullopt, READ + "Format not recognised.", std::nullopt, DECODE + "Format not recognised."},
      {"notes.ogg", std::nullopt, READ + "Format not recognised.", std::nullopt, DECODE + "Format not recognised."},
      {"missing.wav", std::nullopt, READ + "The file could not be found.", std::nullopt,
       DECODE + "The file could not be found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const MediaProbeResult length = RoutedAudioManager::get_media_length(path(c.file));
    // The comparison is exact, also for MP3: 3 s are 132300 frames, while whole MP3 frames of 1152
    // samples would round up to 115 * 1152 = 132480, about 3.004 s.
    EXPECT_EQ(length.seconds, c.length);
    EXPECT_EQ(length.message, c.length_message);
    const MediaProbeResult decoded = RoutedAudioManager::validate_media(path(c.file));
    EXPECT_EQ(decoded.seconds, c.decoded);
    EXPECT_EQ(decoded.message, c.decode_message);
  }
}

TEST_F(MediaProbeTest, CancelIsAskedBeforeEveryBlock) {
  int calls = 0;
  // True from the first call on, so one call is all that may happen.
  auto before = RoutedAudioManager::validate_media(path("long.wav"), [&] { return ++calls > 0; });
  EXPECT_EQ(before.message, "Audio check cancelled.");
  EXPECT_FALSE(before.seconds.has_value());
  EXPECT_EQ(calls, 1) << "nothing is decoded after an early cancel";

  calls = 0;
  // Calls 1 to 20 return false and the 21st cancels.
  auto during = RoutedAudioManager::validate_media(path("long.wav"), [&] { return ++calls > 20; });
  EXPECT_EQ(during.message, "Audio check cancelled.");
  EXPECT_EQ(calls, 21) << "the cancel takes effect within one block";

  calls = 0;
  auto never = RoutedAudioManager::validate_media(path("long.wav"), [&] { return ++calls < 0; });
  EXPECT_EQ(never.seconds, 60.0);
  // The division rounds up, so a partial last block of the 2646000 frames counts as a whole one;
  // one further call comes on top of the blocks.
  EXPECT_EQ(calls, (60 * 44100 + VALIDATE_BLOCK_FRAMES - 1) / VALIDATE_BLOCK_FRAMES + 1);
}

TEST_F(MediaProbeTest, CancelFromAnotherThreadStopsALongDecode) {
  std::atomic<bool> cancel{false};
  std::atomic<int> blocks{0};
  // Written by the worker and read only after join(), so it needs no lock.
  MediaProbeResult result;
  std::thread worker([&] {
    result = RoutedAudioManager::validate_media(path("long.wav"), [&] {
      // The decode would outrun the other thread; hold it mid-file until the
      // cancel arrives.
      if (blocks.fetch_add(1) + 1 == 4) testing::wait_sleeping([&] { return cancel.load(); }, 30.0);
      return cancel.load();
    });
  });
  const bool reached = testing::wait_sleeping([&] { return blocks.load() >= 4; }, 30.0);
  // Set even if the fourth block was never reached, so that the worker can end and join() returns.
  cancel = true;
  worker.join();
  // Asserted only after the join: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  ASSERT_TRUE(reached);
  EXPECT_EQ(result.message, "Audio check cancelled.");
  EXPECT_EQ(blocks.load(), 4) << "the cancel takes effect before the next block";
}

TEST_F(MediaProbeTest, ProbesRunInParallel) {
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<MediaProbeResult> results(4);
  std::vector<std::thread> threads;
  const std::vector<std::string> files = {"tone.mp3", "tone.ogg", "notes.ogg", "missing.wav"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { results[i] = RoutedAudioManager::validate_media(path(files[i])); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0].seconds, 3.0);
  EXPECT_EQ(results[1].seconds, 3.0);
  EXPECT_EQ(results[2].message, DECODE + "Format not recognised.");
  EXPECT_EQ(results[3].message, DECODE + "The file could not be found.");
}

}  // namespace
}  // namespace vantrel
