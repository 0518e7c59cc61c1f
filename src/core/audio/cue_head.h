#pragma once
// Pre-rolled heads: the decoded start of a clip, kept so a GO needs no file open.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::detail {

// The decoded start of a clip, kept so a cue starts without opening its file.
// Samples are the file's own (interleaved, file channels), before fades.
struct Head {
  std::string path;
  double start_seconds = 0.0;
  std::uintmax_t file_size = 0;
  std::filesystem::file_time_type modified{};
  int64_t file_frames = 0;
  int rate = 0;
  int channels = 0;
  int64_t start = 0;        // frame the samples begin at
  int64_t frames = 0;       // frames held
  std::vector<float> samples;
  std::size_t bytes() const { return samples.size() * sizeof(float); }
};

// Frames a head holds for a file of `channels` channels.
int64_t head_frames_for(int channels);

// Decodes a head; nullptr when the file cannot be read, is empty at `start_seconds`
// or holds invalid samples (the cue's start then reports why).
std::shared_ptr<const Head> decode_head(const std::string& path, double start_seconds);

// True when the file on disk still has the size and time the head was made from.
bool head_is_current(const Head& head);
}  // namespace vantrel::detail
