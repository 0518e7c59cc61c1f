// Loudness of real files made with sox, measured by libebur128 in the peaks'
// decode and over a clip alone; the gain rule, the editor's sentence and the
// cache form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_support.h"
#include "core/audio/loudness.h"
#include "core/audio/peaks.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Outcome = LoudnessMeasurement::Outcome;

// A 1 kHz sine at `dbfs` (peak) with sox, 24-bit so quantisation stays far
// below what is measured.
fs::path make_sine(const fs::path& path, double seconds, double dbfs, int channels, int rate = 48000) {
  // The synthesised sine is at full scale, so the decibels given to vol become its peak level
  // directly. -D turns dithering off, so no noise is added to the tone.
  testing::must_run({"sox", "-D", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "24",
                     path.string(), "synth", std::to_string(seconds), "sine", "1000", "vol",
                     std::to_string(dbfs) + "dB"});
  return path;
}

// A failure is recorded together with its message, but the helper still returns a default reading,
// because ASSERT cannot be used in a function that returns a value. Callers therefore check the
// outcome as well as the numbers.
LoudnessMeasurement measured(const fs::path& path, const ClipSpan& clip = {}) {
  const LoudnessResult result = measure_loudness(path.string(), clip);
  EXPECT_TRUE(result.loudness) << result.message;
  return result.loudness.value_or(LoudnessMeasurement{});
}

// The standard's first test case, stereo and as a mono file heard on both
// speakers, through both ways of measuring.
TEST(Loudness, ASineAtMinus23DbfsReadsMinus23Lufs) {
  // A sine's mean level lies 3 dB under its peak, so each channel at -23 dBFS carries about -26
  // dB, and the two added together read -23 LUFS. A mono file counted as one channel would read
  // about 3 LU too low; the mono round catches that.
  TempDir dir;
  for (const int channels : {2, 1}) {
    SCOPED_TRACE(std::to_string(channels) + " channel(s)");
    const fs::path sine = make_sine(dir / ("sine" + std::to_string(channels) + ".wav"), 20.0, -23.0, channels);
    const LoudnessMeasurement alone = measured(sine);
    ASSERT_EQ(alone.outcome, Outcome::measured);
    EXPECT_NEAR(alone.integrated_lufs, -23.0, 0.1);
    EXPECT_NEAR(alone.true_peak_dbtp, -23.0, 0.2);
    const PeaksResult with_peaks = compute_peaks(sine.string(), {}, ClipSpan{});
    ASSERT_TRUE(with_peaks.peaks && with_peaks.loudness) << with_peaks.message;
    EXPECT_EQ(*with_peaks.loudness, alone) << "one decode for both gives the same reading";
    EXPECT_FALSE(compute_peaks(sine.string()).loudness) << "measured only when asked";
  }
}

TEST(Loudness, OnlyTheClipIsMeasured) {
  TempDir dir;
  // 3 s at -30 dBFS, then 3 s at -12 dBFS (mono, so each reads its dBFS).
  const fs::path quiet = make_sine(dir / "quiet.wav", 3.0, -30.0, 1);
  const fs::path loud = make_sine(dir / "loud.wav", 3.0, -12.0, 1);
  const fs::path both = dir / "both.wav";
  // Given several inputs, sox writes them one after the other, so the level changes at exactly 3.0
  // s, where the clips below start or end.
  testing::must_run({"sox", quiet.string(), loud.string(), both.string()});
  struct Case {
    const char* name;
    ClipSpan clip;
    double lufs;
  };
  // Over the whole file, gating would drop the quiet blocks and the reading would come out near
  // -12, so the -30 case is the one that shows the clip's end is kept. An open end and an end of
  // 99 s, far past the 6 s of audio, must both mean the end of the file.
  for (const Case& c : {Case{"first half", {0.0, 3.0}, -30.0}, Case{"second half", {3.0, std::nullopt}, -12.0},
                        Case{"end past the file", {3.0, 99.0}, -12.0}}) {
    SCOPED_TRACE(c.name);
    const LoudnessMeasurement alone = measured(both, c.clip);
    ASSERT_EQ(alone.outcome, Outcome::measured);
    EXPECT_NEAR(alone.integrated_lufs, c.lufs, 0.15);
    const PeaksResult with_peaks = compute_peaks(both.string(), {}, c.clip);
    ASSERT_TRUE(with_peaks.loudness);
    EXPECT_NEAR(with_peaks.loudness->integrated_lufs, alone.integrated_lufs, 0.01);
    EXPECT_NEAR(with_peaks.peaks->duration_seconds(), 6.0, 0.01) << "the peaks still cover the whole file";
  }
}

TEST(Loudness, SilenceAndShortClipsAreNotMeasuredAndGetNoGain) {
  TempDir dir;
  // Zero amplitude, but long enough to fill many gating blocks, so the outcome comes from the
  // level and not from the length.
  const fs::path silence = testing::make_tone_wav(dir / "silence.wav", {{3.0, 0.0}});
  // The opposite case: well above the absolute gate of -70 LUFS, but at 0.2 s only half of one 400
  // ms gating block, so no block is ever complete.
  const fs::path blip = make_sine(dir / "blip.wav", 0.2, -20.0, 2);
  struct Case {
    const char* name;
    fs::path path;
    Outcome outcome;
    const char* sentence;
  };
  for (const Case& c :
       {Case{"silence", silence, Outcome::silent, "This clip is silent, so its loudness cannot be matched."},
        Case{"shorter than a gating block", blip, Outcome::unmeasurable,
             "This clip is too short or too quiet to measure, so it plays at its own level."}}) {
    SCOPED_TRACE(c.name);
    const LoudnessMeasurement m = measured(c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_FALSE(loudness_gain(-18.0, m)) << "no gain";
    EXPECT_EQ(loudness_sentence(m, -18.0), c.sentence);
  }
  // A file that cannot be read gives a message and no measurement.
  testing::write_file_bytes(dir / "text.wav", "not audio at all");
  const LoudnessResult broken = measure_loudness((dir / "text.wav").string(), {});
  EXPECT_FALSE(broken.loudness);
  EXPECT_NE(broken.message.find("could not decode"), std::string::npos) << broken.message;
}

// A quiet clip with one loud burst: the boost it wants would push the burst
// over -1 dBTP, so it gets only what keeps the peak there.
TEST(Loudness, AClipOverThePeakCapIsLimited) {
  TempDir dir;
  const fs::path quiet = make_sine(dir / "quiet.wav", 4.0, -32.0, 2);
  const fs::path burst = make_sine(dir / "burst.wav", 0.02, -4.0, 2);
  const fs::path file = dir / "quiet-with-burst.wav";
  testing::must_run({"sox", quiet.string(), burst.string(), quiet.string(), file.string()});
  const LoudnessMeasurement m = measured(file);
  ASSERT_EQ(m.outcome, Outcome::measured);
  EXPECT_NEAR(m.true_peak_dbtp, -4.0, 0.3);
  const auto gain = loudness_gain(-18.0, m);
  ASSERT_TRUE(gain);
  EXPECT_TRUE(gain->limited_by_peak);
  // A peak near -4 dBTP leaves about 3 dB below the ceiling of -1. For the margin of 5 dB to hold,
  // the clip has to want more than 8 dB, which means a reading below about -26 LUFS. The long
  // quiet parts keep it there although the burst pulls it up.
  EXPECT_GT(gain->wanted_db, gain->gain_db + 5.0) << "it wanted far more";
  // This can be held to 1e-9 although the peak is measured, because the gain is worked out from
  // the same reading and its error cancels.
  EXPECT_NEAR(m.true_peak_dbtp + gain->gain_db, LOUDNESS_PEAK_CEILING_DBTP, 1e-9);
}

TEST(Loudness, GainRuleAndSentence) {
  // Readings are made by hand here, so the rule is checked on exact numbers without any decoding.
  const auto at = [](double lufs, double peak) {
    return LoudnessMeasurement{Outcome::measured, lufs, peak};
  };
  struct Case {
    const char* name;
    double target;
    LoudnessMeasurement m;
    double gain;
    // At most one of the two flags is set: it names the limit that decided the gain, even if the
    // wanted gain is above both.
    bool by_peak;
    bool by_cap;
    const char* sentence;
  };
  // The gain is the smallest of three: target minus loudness, the ceiling of -1 minus the peak,
  // and +12 dB. In the first case 9.3 is wanted and -1 + 8.1 leaves 7.1, so the peak decides. At
  // -40 LUFS, 24 is wanted and the peak leaves 34, so +12 decides. A peak of +0.5 leaves -1.5,
  // which turns a clip down although it wanted +0.5.
  const std::vector<Case> cases = {
      {"quiet, limited by its peak", -18.0, at(-27.3, -8.1), 7.1, true, false,
       "Measured \u221227.3 LUFS \u00b7 plays +9.3 dB to reach \u221218 (limited to +7.1 dB by its peak)"},
      {"quiet with room", -18.0, at(-27.3, -20.0), 9.3, false, false,
       "Measured \u221227.3 LUFS \u00b7 plays +9.3 dB to reach \u221218"},
      {"loud is turned down", -23.0, at(-9.8, -0.2), -13.2, false, false,
       "Measured \u22129.8 LUFS \u00b7 plays \u221213.2 dB to reach \u221223"},
      {"very quiet stops at +12 dB", -16.0, at(-40.0, -35.0), 12.0, false, true,
       "Measured \u221240.0 LUFS \u00b7 plays +24.0 dB to reach \u221216 (limited to +12.0 dB, the most it adds)"},
      {"the peak cap is tighter than +12 dB", -10.0, at(-30.0, -12.0), 11.0, true, false,
       "Measured \u221230.0 LUFS \u00b7 plays +20.0 dB to reach \u221210 (limited to +11.0 dB by its peak)"},
      {"a hot file near the target is turned down to its peak cap", -18.0, at(-18.5, 0.5), -1.5, true, false,
       "Measured \u221218.5 LUFS \u00b7 plays +0.5 dB to reach \u221218 (limited to \u22121.5 dB by its peak)"},
      {"already at the target", -18.0, at(-18.0, -6.0), 0.0, false, false,
       "Measured \u221218.0 LUFS \u00b7 plays +0.0 dB to reach \u221218"},
      {"a target in tenths", -23.5, at(-20.0, -6.0), -3.5, false, false,
       "Measured \u221220.0 LUFS \u00b7 plays \u22123.5 dB to reach \u221223.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gain = loudness_gain(c.target, c.m);
    ASSERT_TRUE(gain);
    EXPECT_NEAR(gain->gain_db, c.gain, 1e-9);
    // The wanted gain stays uncut when a limit applies, since the sentence tells both numbers.
    EXPECT_NEAR(gain->wanted_db, c.target - c.m.integrated_lufs, 1e-9);
    EXPECT_EQ(gain->limited_by_peak, c.by_peak);
    EXPECT_EQ(gain->limited_by_cap, c.by_cap);
    EXPECT_EQ(loudness_sentence(c.m, c.target), c.sentence);
  }
  // Without a target the sentence stops after the reading and promises no gain.
  EXPECT_EQ(loudness_sentence(at(-27.3, -8.1), std::nullopt), "Measured \u221227.3 LUFS") << "Even loudness off";
  // A target that is not a number gives no gain, however good the reading is.
  EXPECT_FALSE(loudness_gain(std::nan(""), at(-27.3, -8.1)));
}

TEST(Loudness, CacheFormReadsBackOnlyWhenExact) {
  const LoudnessMeasurement m{Outcome::measured, -27.25, -8.125};
  const std::string good = encode_loudness(m);
  ASSERT_EQ(good.size(), LOUDNESS_ENTRY_BYTES);
  EXPECT_EQ(decode_loudness(good), m);
  // A silent entry is valid only with both values at zero; the last case below breaks just that.
  EXPECT_EQ(decode_loudness(encode_loudness({Outcome::silent, 0, 0})), (LoudnessMeasurement{Outcome::silent, 0, 0}));
  // Each call damages a fresh copy of the good entry. The offsets follow the layout: version at 8,
  // outcome at 12, the loudness as a double at 16 and the peak as a double at 24.
  const auto with_double = [&](std::size_t offset, double value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
  };
  std::string bad_outcome = good;
  bad_outcome[12] = 7;
  std::string silent_with_value = encode_loudness({Outcome::silent, 0, 0});
  const double stray = -20.0;
  std::memcpy(silent_with_value.data() + 16, &stray, sizeof stray);
  // Each entry is wrong in one respect only, so one that gets accepted points to the check that
  // let it through. The 500 LUFS is finite and passes any test for NaN or infinity, so it needs a
  // limit on the range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wrong magic", "X" + good.substr(1)},
      {"short", good.substr(0, 31)},
      {"long", good + "x"},
      {"wrong version", std::string(good).replace(8, 1, 1, '\x02')},
      {"unknown outcome", bad_outcome},
      {"NaN loudness", with_double(16, std::nan(""))},
      {"infinite peak", with_double(24, HUGE_VAL)},
      {"loudness beyond any file", with_double(16, 500.0)},
      {"silence carrying a value", silent_with_value},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_loudness(bytes)) << name;
}

}  // namespace
}  // namespace vantrel
