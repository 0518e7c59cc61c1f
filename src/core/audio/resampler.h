#pragma once
// Converts a voice's audio to the rate its output stream runs at (libsoxr).
#include <cstddef>
#include <cstdint>

struct soxr;

namespace vantrel::detail {

// libsoxr's high quality: transparent for music (20-bit precision, linear
// phase, passband to 91 % of Nyquist) at about 0.1 % of a core per stereo voice.
class Resampler {
 public:
  // Interleaved float frames of `channels` channels; raises runtime_error
  // with libsoxr's text.
  Resampler(int in_rate, int out_rate, int channels);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  struct Done {
    std::size_t taken = 0;    // input frames used
    std::size_t written = 0;  // output frames written
  };
  // Takes what fits of `in` and writes at most `out_frames`; input not taken
  // must be offered again. The output is aligned with the input: the filter's
  // own delay is taken out, so output frame n sounds input time n / ratio.
  Done process(const float* in, std::size_t in_frames, float* out, std::size_t out_frames);
  // After the last input: writes what the filter still holds, 0 once all
  // of it is out. Together with process, the input's length times the ratio
  // (to the frame).
  std::size_t drain(float* out, std::size_t out_frames);
  // Ready for an unrelated signal (what it held is dropped).
  void reset();
  // Output frames taken in but not yet written.
  double held_frames() const;

  int in_rate() const { return in_rate_; }
  int out_rate() const { return out_rate_; }
  int channels() const { return channels_; }

 private:
  soxr* soxr_ = nullptr;
  int in_rate_;
  int out_rate_;
  int channels_;
};

}  // namespace vantrel::detail
