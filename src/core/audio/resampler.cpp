/*
 * Wraps one libsoxr stream for interleaved float audio: process() feeds it, drain() empties it
 * after the last input and reset() readies it for another signal, with libsoxr's errors raised as
 * exceptions.
 */
#include "core/audio/resampler.h"

#include <stdexcept>
#include <string>

#include <soxr.h>

namespace vantrel::detail {

Resampler::Resampler(int in_rate, int out_rate, int channels)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
  // Checked first, because a negative channel count would turn into a huge one in the unsigned
  // cast below.
  if (in_rate <= 0 || out_rate <= 0 || channels <= 0) throw std::runtime_error("The audio rate is not one to play.");
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the conversion runs on the caller's own.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_ = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
  if (error || !soxr_) {
    // A constructor that throws gets no destructor call, so the handle is freed here.
    if (soxr_) soxr_delete(soxr_);
    throw std::runtime_error(std::string("The audio could not be converted to the output's rate: ") +
                             soxr_strerror(error));
  }
}

Resampler::~Resampler() { soxr_delete(soxr_); }

Resampler::Done Resampler::process(const float* in, std::size_t in_frames, float* out, std::size_t out_frames) {
  Done done;
  // A null input means the end to libsoxr; an empty one is not that.
  static const float none = 0.0f;
  // libsoxr's error is a text, null on success, so it can be appended to the message as it is.
  const soxr_error_t error =
      soxr_process(soxr_, in ? in : &none, in_frames, &done.taken, out, out_frames, &done.written);
  if (error) throw std::runtime_error(std::string("The audio could not be converted to the output's rate: ") + error);
  return done;
}

std::size_t Resampler::drain(float* out, std::size_t out_frames) {
  std::size_t written = 0;
  const soxr_error_t error = soxr_process(soxr_, nullptr, 0, nullptr, out, out_frames, &written);
  if (error) throw std::runtime_error(std::string("The audio could not be converted to the output's rate: ") + error);
  return written;
}

void Resampler::reset() { soxr_clear(soxr_); }

double Resampler::held_frames() const { return soxr_delay(soxr_); }

}  // namespace vantrel::detail
