#pragma once
// Opening and checking an audio file for the engine and the probes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sndfile.h>

namespace vantrel::detail {

// Raises a runtime_error with the header check's sentence when the file has
// no frames, no rate, or other than 1 or 2 channels.
void validate_header(const SF_INFO& info);

// True when every one of `count` samples is a finite number.
bool all_finite(const float* samples, std::size_t count);
// Limits `count` samples to full scale in place, as the decoder does with
// every block; false (and left as they were) when any of them is not a
// finite number. Checked and limited where they lie, with no copy.
bool clamp_finite(float* samples, std::size_t count);

// False for sample formats that cannot hold a NaN or an infinity.
bool may_hold_non_finite(const SF_INFO& info);

// Opens a file through the gate and checks its header; raises
// AudioFileRefused, or runtime_error with libsndfile's text or the header
// check's sentence. libsndfile trims a WAV whose data chunk claims more bytes
// than the file holds, which would hide a cut-off file from the probes, so
// `declared_wav_frames` receives what the header declares.
SNDFILE* open_checked(const std::string& path, SF_INFO& info,
                      std::optional<int64_t>* declared_wav_frames = nullptr);

}  // namespace vantrel::detail
