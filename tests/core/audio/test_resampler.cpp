// Converting a voice to its output's rate, without a sound server: the
// converter fed in pieces of any size, drained at the end and reset, and
// whole voices (pre-rolled heads, clip ranges, loops) rendered block by
// block, each against libsoxr converting the whole signal in one call.
#include <gtest/gtest.h>

#include <soxr.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio_support.h"
#include "core/audio/cue_head.h"
#include "core/audio/resampler.h"
#include "core/audio/voice.h"

namespace vantrel {
namespace {

using detail::Resampler;

// The whole signal in one call, at the quality the engine uses.
std::vector<float> oneshot(const std::vector<float>& in, int in_rate, int out_rate, int channels) {
  const std::size_t frames = in.size() / channels;
  std::vector<float> out((frames * out_rate / in_rate + 64) * channels);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  EXPECT_EQ(soxr_oneshot(in_rate, out_rate, channels, in.data(), frames, nullptr, out.data(), out.size() / channels,
                         &done, &io, &q, nullptr),
            nullptr);
  out.resize(done * channels);
  return out;
}

std::vector<float> noise(std::size_t samples, uint32_t seed, float level = 0.5f) {
  return testing::noise(samples, level, seed);
}

// Largest difference; the sizes must match.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float d = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

TEST(ResamplerTest, PiecesOfAnySizeGiveWhatOneCallGives) {
  struct Case {
    int in_rate, out_rate, channels;
    std::size_t in_piece, out_piece;  // frames offered per call
  };
  const Case cases[] = {
      {48000, 44100, 2, 2048, 2048}, {44100, 48000, 2, 2048, 2048}, {44100, 48000, 1, 1, 2048},
      {48000, 44100, 2, 2048, 7},    {8000, 44100, 1, 333, 2048},   {96000, 44100, 2, 5000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate) + ", pieces of " +
                 std::to_string(c.in_piece) + " in / " + std::to_string(c.out_piece) + " out");
    const std::vector<float> in = noise(static_cast<std::size_t>(c.in_rate / 2) * c.channels, 5);
    Resampler r(c.in_rate, c.out_rate, c.channels);
    std::vector<float> out;
    std::vector<float> piece(c.out_piece * c.channels);
    const std::size_t frames = in.size() / c.channels;
    for (std::size_t at = 0; at < frames;) {
      const std::size_t n = std::min(c.in_piece, frames - at);
      const Resampler::Done d = r.process(in.data() + at * c.channels, n, piece.data(), c.out_piece);
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(d.written * c.channels));
      at += d.taken;
    }
    // Without draining, the end of the signal is still in the filter.
    EXPECT_LT(out.size() / c.channels, frames * c.out_rate / c.in_rate);
    for (std::size_t n; (n = r.drain(piece.data(), c.out_piece)) > 0;) {
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n * c.channels));
    }
    const double exact = static_cast<double>(frames) * c.out_rate / c.in_rate;
    EXPECT_NEAR(static_cast<double>(out.size() / c.channels), exact, 1.0);
    EXPECT_LT(max_difference(out, oneshot(in, c.in_rate, c.out_rate, c.channels)), 1e-5f);
  }
}

// The output is in time with the input: a click at input frame k is heard at
// output frame k × ratio, so a converted cue starts, ends and joins the next
// where an unconverted one would.
TEST(ResamplerTest, AClickComesOutWhereItWentIn) {
  for (const auto& [in_rate, out_rate] : {std::pair{48000, 44100}, {44100, 48000}, {22050, 48000}}) {
    SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
    std::vector<float> in(static_cast<std::size_t>(in_rate / 4), 0.0f);
    const std::size_t k = 3000;
    in[k] = 1.0f;
    Resampler r(in_rate, out_rate, 1);
    std::vector<float> out(static_cast<std::size_t>(out_rate));
    const Resampler::Done d = r.process(in.data(), in.size(), out.data(), out.size());
    const std::size_t n = d.written + r.drain(out.data() + d.written, out.size() - d.written);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
    }
    EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(k) * out_rate / in_rate, 1.0);
  }
}

TEST(ResamplerTest, AfterAResetNothingOfTheSignalBeforeIsHeard) {
  const std::vector<float> loud = noise(4800 * 2, 9, 0.9f);
  const std::vector<float> quiet = noise(4800 * 2, 11, 0.1f);
  Resampler r(48000, 44100, 2);
  std::vector<float> out(8192 * 2);
  r.process(loud.data(), 4800, out.data(), 8192);  // the filter holds the tail of this
  r.reset();
  const Resampler::Done d = r.process(quiet.data(), 4800, out.data(), 8192);
  const std::size_t n = d.written + r.drain(out.data() + d.written * 2, 8192 - d.written);
  out.resize(n * 2);
  EXPECT_LT(max_difference(out, oneshot(quiet, 48000, 44100, 2)), 1e-5f);
}

// Whole voices, rendered in output buffers as the mixer asks for them.
class ResampledVoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

  // Renders until the voice ends or `limit` frames, in buffers of `buffer`.
  static std::vector<float> render(detail::Voice& v, std::size_t limit, unsigned long buffer = 480) {
    std::vector<float> out;
    std::vector<float> piece(buffer * 2);
    while (out.size() / 2 < limit && !v.rendered_done()) {
      // Never outrun the decoder: a starved voice renders silence.
      v.wait_queued(2 * BLOCK_FRAMES, 3.0);
      std::fill(piece.begin(), piece.end(), 0.0f);
      v.take_requests();
      const unsigned long n = v.render(piece.data(), buffer, 0, 1.0f);
      v.publish(v.state());
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n * 2));
    }
    return out;
  }

  static testing::TempDir* dir_;
};
testing::TempDir* ResampledVoice::dir_ = nullptr;

TEST_F(ResampledVoice, EveryFrameOfTheClipIsConvertedOnceAndTheLastBlockEndsIt) {
  struct Case {
    std::string what;
    int file_rate, out_rate, channels;
    double seconds, start, end;  // end 0: the file's end
    bool head;
    double fade_in = 0.0, fade_out = 0.0;  // in the file's time, before converting
  };
  const Case cases[] = {
      {"decoded only", 48000, 44100, 2, 1.3, 0.0, 0.0, false},
      {"head, then the decoder", 44100, 48000, 2, 1.3, 0.0, 0.0, true},
      {"head holding the whole clip", 48000, 44100, 1, 0.12, 0.0, 0.0, true},
      {"head larger than the ring once converted", 8000, 44100, 1, 3.0, 0.0, 0.0, true},
      {"clip range from a head", 48000, 44100, 2, 2.0, 0.25, 1.6, true},
      {"clip range, decoded", 44100, 48000, 1, 2.0, 0.5, 1.25, false},
      {"clip range with fades", 48000, 44100, 2, 2.0, 0.25, 1.6, true, 0.3, 0.5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("clip" + std::to_string(n++) + ".wav");
    const auto frames = static_cast<int64_t>(c.seconds * c.file_rate);
    const std::vector<float> samples = noise(static_cast<std::size_t>(frames * c.channels), 21 + n);
    testing::write_float_wav(file, samples, c.file_rate, c.channels);

    detail::VoiceParams p;
    p.path = file;
    p.file_channels = c.channels;
    p.rate = c.file_rate;
    p.out_rate = c.out_rate;
    p.start = static_cast<int64_t>(std::floor(c.start * c.file_rate));
    p.end = c.end > 0 ? static_cast<int64_t>(std::floor(c.end * c.file_rate)) : frames;
    p.fade_in = static_cast<int64_t>(c.fade_in * c.file_rate);
    p.fade_out = static_cast<int64_t>(c.fade_out * c.file_rate);
    if (c.head) {
      p.head = detail::decode_head(file, c.start);
      ASSERT_TRUE(p.head);
    }
    auto v = std::make_shared<detail::Voice>(p);
    if (!v->prime_from_head()) detail::Voice::start_decoder(v);
    const std::vector<float> heard = render(*v, static_cast<std::size_t>(c.seconds * c.out_rate * 2));
    EXPECT_TRUE(v->rendered_ended());
    EXPECT_EQ(v->starved_frames_total(), 0);
    EXPECT_EQ(v->position(), p.end) << "the position counts in the file's own frames";

    // What the engine plays: the clip as two channels with its fades,
    // converted in one go.
    std::vector<float> clip;
    const int64_t length = p.end - p.start;
    for (int64_t i = p.start; i < p.end; ++i) {
      double gain = 1.0;
      if (p.fade_in > 0) gain = std::min(gain, static_cast<double>(i - p.start) / p.fade_in);
      if (p.fade_out > 0) gain = std::min(gain, static_cast<double>(length - (i - p.start)) / p.fade_out);
      for (int ch = 0; ch < 2; ++ch) {
        clip.push_back(static_cast<float>(samples[static_cast<std::size_t>(i * c.channels + ch % c.channels)] * gain));
      }
    }
    EXPECT_LT(max_difference(heard, oneshot(clip, c.file_rate, c.out_rate, 2)), 1e-4f);
    v->dispose();
  }
}

// A loop goes round through the converter as the clip would sound played
// back to back: the same as converting three copies in a row.
TEST_F(ResampledVoice, ALoopJoinsThroughTheConverterWithoutAClick) {
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "pre-rolled" : "decoded");
    const int rate = 48000;
    const std::string file = path(head ? "loop-head.wav" : "loop.wav");
    // A clip of noise that ends loud: a converter started afresh at the
    // join, or a block lost there, shows at once.
    const std::vector<float> samples = noise(static_cast<std::size_t>(rate) * 2 / 5 * 2, 31);
    testing::write_float_wav(file, samples, rate, 2);
    detail::VoiceParams p;
    p.path = file;
    p.file_channels = 2;
    p.rate = rate;
    p.out_rate = 44100;
    p.start = 0;
    p.end = static_cast<int64_t>(samples.size() / 2);
    p.loop = true;
    if (head) p.head = detail::decode_head(file, 0.0);
    auto v = std::make_shared<detail::Voice>(p);
    if (!v->prime_from_head()) detail::Voice::start_decoder(v);
    const std::size_t out_frames = static_cast<std::size_t>(p.end) * 3 * 44100 / rate;
    std::vector<int64_t> positions;
    std::vector<float> heard;
    while (heard.size() / 2 < out_frames - 2000) {
      const std::vector<float> piece = render(*v, 441);
      heard.insert(heard.end(), piece.begin(), piece.end());
      positions.push_back(v->position());
    }
    EXPECT_EQ(v->starved_frames_total(), 0);
    std::vector<float> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), samples.begin(), samples.end());
    std::vector<float> expected = oneshot(three, rate, 44100, 2);
    expected.resize(heard.size());
    EXPECT_LT(max_difference(heard, expected), 1e-4f);
    // Positions go round inside the clip, in its own frames.
    int wraps = 0;
    for (std::size_t i = 1; i < positions.size(); ++i) {
      EXPECT_GE(positions[i], 0);
      EXPECT_LT(positions[i], p.end);
      if (positions[i] < positions[i - 1]) ++wraps;
    }
    EXPECT_EQ(wraps, 2);
    v->dispose();
  }
}

}  // namespace
}  // namespace vantrel
