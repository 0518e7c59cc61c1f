// Waveform peaks decoded from real files made by sox, lame and oggenc, the
// cache form read back from hostile bytes, and the worker's cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>

#include "audio_support.h"
#include "core/audio/peaks.h"

namespace vantrel {
namespace {

using testing::TempDir;

// The audio files are made once, before the first test, and shared through dir_. Tests only read
// them; one that changed a file would alter what the later tests see.
class PeaksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // 51200 Hz puts the silence/full-scale boundary on a peak boundary (200
    // peaks a second), and a 200 Hz square swings fully within every peak.
    testing::must_run({"sox", "-D", "-r", "51200", "-c", "1", "-n", "-e", "floating-point", "-b", "32",
                       path("silent-half.wav"), "synth", "1", "sine", "1000", "vol", "0"});
    // One period of 200 Hz at 51200 Hz is 256 frames, exactly one peak, so each peak sees both the
    // top and the bottom of the square.
    testing::must_run({"sox", "-D", "-r", "51200", "-c", "1", "-n", "-e", "floating-point", "-b", "32",
                       path("full-half.wav"), "synth", "1", "square", "200"});
    testing::must_run({"sox", path("silent-half.wav"), path("full-half.wav"), path("halves.wav")});
    // The MP3, the Ogg and the cut copy are all made from this file, so it has to be written
    // first.
    testing::make_tone_wav(path("tone.wav"), {{2.0, 0.5}}, 44100, 2);
    testing::encode_mp3(path("tone.wav"), path("tone.mp3"));
    testing::encode_ogg(path("tone.wav"), path("tone.ogg"));
    testing::make_tone_wav(path("mono.wav"), {{1.0, 0.25}}, 8000, 1);
    // The header still announces two seconds while half of the bytes are gone, so the damage shows
    // only when the samples run out.
    testing::truncate_copy(path("tone.wav"), path("cut.wav"), std::filesystem::file_size(path("tone.wav")) / 2);
    std::vector<float> samples(44100 * 2, 0.25f);
    // One bad sample in a second of stereo: index 60001 is odd, so it is the right channel of
    // frame 30000. Comparisons with NaN are false, so a plain min and max could pass over it; it
    // has to be looked for.
    samples[60001] = std::numeric_limits<float>::quiet_NaN();
    testing::write_float_wav(path("nan.wav"), samples, 44100, 2);
    testing::write_file_bytes(*dir_ / "notes.wav", "not audio\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static TempDir* dir_;
};
TempDir* PeaksTest::dir_ = nullptr;

TEST_F(PeaksTest, SilentThenFullScaleHalvesAreExact) {
  const PeaksResult result = compute_peaks(path("halves.wav"));
  ASSERT_TRUE(result.peaks) << result.message;
  const WaveformPeaks& peaks = *result.peaks;
  EXPECT_EQ(peaks.frames, 2 * 51200);
  EXPECT_EQ(peaks.channels, 1);
  EXPECT_EQ(peaks.sample_rate, 51200);
  // 102400 frames at 256 to a peak. The join after 51200 frames falls between peaks 199 and 200,
  // so no peak mixes silence with the square.
  ASSERT_EQ(peaks.peak_count(), 400);
  for (std::int64_t p = 0; p < 200; ++p) {
    // ASSERT ends the test at the first wrong peak, where EXPECT could report hundreds.
    ASSERT_EQ(peaks.min(p, 0), 0.0f) << "peak " << p;
    ASSERT_EQ(peaks.max(p, 0), 0.0f) << "peak " << p;
  }
  // sox writes its full scale as 1 - 2^-24 in float files: one float step.
  for (std::int64_t p = 200; p < 400; ++p) {
    ASSERT_FLOAT_EQ(peaks.min(p, 0), -1.0f) << "peak " << p;
    ASSERT_FLOAT_EQ(peaks.max(p, 0), 1.0f) << "peak " << p;
  }
  EXPECT_FLOAT_EQ(peaks.max_abs(), 1.0f);
}

TEST_F(PeaksTest, EveryFormatGivesPeaksOfItsLevel) {
  struct Case {
    std::string file;
    int channels;
    int rate;
    double seconds;
    float level;
  };
  for (const Case& c : std::vector<Case>{{"tone.wav", 2, 44100, 2.0, 0.5f},
                                         {"tone.mp3", 2, 44100, 2.0, 0.5f},
                                         {"tone.ogg", 2, 44100, 2.0, 0.5f},
                                         {"mono.wav", 1, 8000, 1.0, 0.25f}}) {
    SCOPED_TRACE(c.file);
    const PeaksResult result = compute_peaks(path(c.file));
    ASSERT_TRUE(result.peaks) << result.message;
    const WaveformPeaks& peaks = *result.peaks;
    EXPECT_EQ(peaks.channels, c.channels);
    EXPECT_EQ(peaks.sample_rate, c.rate);
    // Wide enough for the padding an MP3 encoder may leave: a frame of 1152 samples lasts about 26
    // ms at 44.1 kHz.
    EXPECT_NEAR(peaks.duration_seconds(), c.seconds, 0.06);
    // Each peak holds a min and a max for every channel, hence the factor of 2.
    EXPECT_EQ(static_cast<std::int64_t>(peaks.values.size()), peaks.peak_count() * c.channels * 2);
    EXPECT_NEAR(peaks.max_abs(), c.level, 0.03);
    // A 1 kHz sine swings through both signs in every 256 frames.
    const std::int64_t middle = peaks.peak_count() / 2;
    for (int ch = 0; ch < c.channels; ++ch) {
      EXPECT_NEAR(peaks.max(middle, ch), c.level, 0.03);
      EXPECT_NEAR(peaks.min(middle, ch), -c.level, 0.03);
    }
  }
}

TEST_F(PeaksTest, UnreadableFilesGiveAMessageAndNoPeaks) {
  // Whole messages are compared, so each cause must keep its own wording. The file missing.wav is
  // deliberately not among those made for the suite.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut.wav", "The audio file ended unexpectedly and may be damaged."},
      {"nan.wav", "The audio file contains invalid samples."},
      {"notes.wav", "Vantrel could not decode that audio file. Format not recognised."},
      {"missing.wav", "Vantrel could not decode that audio file. The file could not be found."},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    const PeaksResult result = compute_peaks(path(file));
    EXPECT_FALSE(result.peaks);
    // A failure must not look like a cancelled run, as both come back without peaks.
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.message, message);
  }
}

TEST_F(PeaksTest, CacheFormRoundTripsAndRefusesAnythingElse) {
  const PeaksResult result = compute_peaks(path("tone.wav"));
  ASSERT_TRUE(result.peaks);
  const std::string good = encode_peaks(*result.peaks);
  ASSERT_EQ(good.size(), PEAKS_HEADER_BYTES + result.peaks->values.size() * sizeof(float));
  const auto back = decode_peaks(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *result.peaks);

  // Works on a copy, so each case carries one change and the good entry stays whole for the next.
  const auto patched = [&](std::size_t offset, const void* bytes, std::size_t size) {
    std::string copy = good;
    std::memcpy(copy.data() + offset, bytes, size);
    return copy;
  };
  const std::uint32_t two = 2, zero = 0, huge_rate = 10'000'000, three = 3;
  // 2^62 frames would mean 2^54 peaks, far beyond what the entry holds. Adding 256 frames claims
  // just one peak more than is stored, so the frame count has to agree with the length of the
  // data.
  const std::uint64_t huge_frames = 1ull << 62, one_more = static_cast<std::uint64_t>(result.peaks->frames) + 256;
  const float nan = std::numeric_limits<float>::quiet_NaN(), big = 0.9f;
  // The header holds the version at 8, frames per peak at 12, channels at 16, rate at 20 and the
  // 64-bit frame count at 24. The floats follow as min and max, channel by channel, so 8 bytes
  // past the header is the second channel's first min; 0.9 there exceeds the tone's max of about
  // 0.5.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"empty", ""},
      {"header only", good.substr(0, PEAKS_HEADER_BYTES)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"one byte more", good + "x"},
      {"wrong magic", patched(0, "NOTPEAKS", 8)},
      {"other version", patched(8, &two, 4)},
      {"other frames per peak", patched(12, &two, 4)},
      {"no channels", patched(16, &zero, 4)},
      {"three channels", patched(16, &three, 4)},
      {"absurd rate", patched(20, &huge_rate, 4)},
      {"huge frame count", patched(24, &huge_frames, 8)},
      {"frame count off by a peak", patched(24, &one_more, 8)},
      {"not a number", patched(PEAKS_HEADER_BYTES, &nan, 4)},
      {"min above max", patched(PEAKS_HEADER_BYTES + 8, &big, 4) /* min of peak 0, channel 1 */},
  };
  for (const auto& [name, bytes] : hostile) EXPECT_FALSE(decode_peaks(bytes)) << name;
}

TEST_F(PeaksTest, CancelledRunStopsWithoutPeaks) {
  // The callback asks to cancel from its first call, so the run must report that instead of a
  // failure or partial peaks.
  const PeaksResult result = compute_peaks(path("tone.wav"), [] { return true; });
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.peaks);
}

TEST_F(PeaksTest, WorkerHandsBackOneOutcomeAndCancelStopsItsJob) {
  PeaksWorker worker;
  EXPECT_FALSE(worker.poll());
  worker.start([&](const std::function<bool()>& cancelled) { return compute_peaks(path("tone.ogg"), cancelled); });
  std::optional<PeaksResult> outcome;
  // The outcome is stored inside the condition because poll() gives it away: asking again after
  // the wait would find nothing. The 30 s only bound a worker that hangs.
  ASSERT_TRUE(testing::wait_sleeping([&] { return (outcome = worker.poll()).has_value(); }, 30.0));
  ASSERT_TRUE(outcome->peaks) << outcome->message;
  EXPECT_FALSE(worker.poll()) << "the outcome is handed over once";

  // A job that would run forever unless cancelled: cancel() returns only
  // once it has stopped, and it leaves no outcome behind.
  std::atomic<bool> saw_cancel{false};
  worker.start([&](const std::function<bool()>& cancelled) {
    while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set on the worker's thread and read on the test's, hence the atomic. It shows that the job
    // left its loop and was not merely abandoned.
    saw_cancel = true;
    PeaksResult r;
    r.cancelled = true;
    return r;
  });
  // Certain to be true, since this job cannot finish before cancel() is called.
  EXPECT_TRUE(worker.running());
  worker.cancel();
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(worker.running());
  // The job did return a result marked as cancelled; it must be dropped and not handed out here.
  EXPECT_FALSE(worker.poll());
}

}  // namespace
}  // namespace vantrel
