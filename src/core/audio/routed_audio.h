#pragma once
// The playback engine: one audio file at a time to one output route, streamed
// through a small ring of decoded blocks, plus the media probes.
//
// Threading: every member except the two probes is called from one
// controller thread. The probes touch no playback state and may run on any
// thread at the same time as playback.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/audio/audio_outputs.h"

namespace vantrel {

inline constexpr int BLOCK_FRAMES = 2048;           // frames per decoded block
inline constexpr int BUFFER_BLOCKS = 16;            // capacity of a playback's ring
inline constexpr int READY_BLOCKS = 4;              // queue depth at which a playback may start
inline constexpr double START_WAIT_SECONDS = 3.0;   // longest wait for READY_BLOCKS
inline constexpr double QUEUE_PUT_RETRY_SECONDS = 0.05;
inline constexpr double DECODER_JOIN_SECONDS = 1.0;
inline constexpr double FADE_LIMIT_SECONDS = 4.0;
inline constexpr double STREAM_LATENCY_SECONDS = 0.05;
inline constexpr int VALIDATE_BLOCK_FRAMES = BLOCK_FRAMES * 8;

// Outcome of a probe: `seconds` present and `message` empty, or the reverse.
struct MediaProbeResult {
  std::optional<double> seconds;
  std::string message;
};

namespace detail {
class PlaybackSession;
class FinishNotifier;
}  // namespace detail

class RoutedAudioManager {
 public:
  // `initial_volume` is limited to 0..1 (0.8 when not finite). Starts
  // PortAudio's initialisation without waiting for it.
  explicit RoutedAudioManager(double initial_volume = 0.8, std::string output_device_id = "",
                              bool allow_default_output = true);
  ~RoutedAudioManager();  // shutdown()
  RoutedAudioManager(const RoutedAudioManager&) = delete;
  RoutedAudioManager& operator=(const RoutedAudioManager&) = delete;

  // Both wait for PortAudio's initialisation, which construction only starts.
  bool available() const;
  const std::string& initialization_error() const;
  double volume() const;
  bool allow_default_output() const { return allow_default_output_; }

  // The configured identity (may be empty).
  const std::string& output_id() const { return output_device_id_; }
  // The identity in use while playing, else what the configured one resolves
  // to now ("" when it does not resolve).
  std::string resolved_output_id() const;
  // Refused while a playback exists; an empty identity on an engine without
  // default output switches the route off without resolving.
  AudioResult set_output_device(const std::string& output_id);

  // Starts a cue. Blocks until the decoder has READY_BLOCKS blocks (or the
  // final one) ready, at most START_WAIT_SECONDS; the previous cue of this
  // engine keeps playing until the new stream is ready and is left untouched
  // by any failure before that.
  AudioResult play(const std::string& tile_id, const std::string& file_path,
                   double start_seconds = 0.0, std::optional<double> end_seconds = std::nullopt,
                   double fade_in_seconds = 0.0, double fade_out_seconds = 0.0,
                   bool loop_playback = false, double gain_db = 0.0);
  void stop();
  void shutdown();

  // Takes effect in the next output buffer; a non-finite value is ignored.
  void set_volume(double volume);

  // "stopped", "playing", "paused" or "error".
  std::string get_playback_mode() const;
  bool is_playing() const;
  bool is_paused() const;
  AudioResult pause();
  AudioResult resume();

  // Seconds rounded to milliseconds; absent with no playback.
  std::optional<double> get_playback_position() const;
  std::optional<double> get_segment_elapsed() const;
  std::optional<double> get_segment_remaining() const;
  std::optional<double> get_segment_duration() const;

  // `listener` is called once for each playback whose stream ends by itself
  // (played out, failed, or its output went away), soon after the end, on a
  // thread of the engine's own; not for a stop() or a replacing play(). Keep
  // it short and do not call the engine from it: post an event and let the
  // controller call refresh_playback_state(). An empty function removes it;
  // after that returns the old listener is not running and never runs again.
  // shutdown() removes it too.
  void set_finished_listener(std::function<void()> listener);

  // Call periodically: true exactly once when the playback has ended (naturally
  // or with an error, then in last_playback_error()); the engine is idle after.
  bool refresh_playback_state();

  // Health of the current playback (zeros without one): buffers the device
  // flagged as underrun, and frames left silent for want of decoded audio.
  struct PlaybackHealth {
    int64_t underrun_flags = 0;
    int64_t starved_frames = 0;
  };
  PlaybackHealth playback_health() const;

  // Idle-state description of what plays.
  const std::string& current_tile_id() const { return current_tile_id_; }
  const std::string& current_file_path() const { return current_file_path_; }
  int64_t segment_start_ms() const { return segment_start_ms_; }
  int64_t segment_end_ms() const { return segment_end_ms_; }
  int64_t fade_in_ms() const { return fade_in_ms_; }
  int64_t fade_out_ms() const { return fade_out_ms_; }
  bool loop_enabled() const { return loop_enabled_; }
  const std::string& last_playback_error() const { return last_playback_error_; }

  // Header-only length of a file, for the clip range.
  static MediaProbeResult get_media_length(const std::string& file_path);
  // Decodes the whole file; `cancelled` is asked before every block.
  static MediaProbeResult validate_media(const std::string& file_path,
                                         const std::function<bool()>& cancelled = {});

 private:
  void _clear_idle_state();

  std::string output_device_id_;
  bool allow_default_output_ = true;
  std::string current_tile_id_;
  std::string current_file_path_;
  int64_t segment_start_ms_ = 0;
  int64_t segment_end_ms_ = 0;
  int64_t fade_in_ms_ = 0;
  int64_t fade_out_ms_ = 0;
  bool loop_enabled_ = false;
  std::string last_playback_error_;
  std::string active_output_id_;

  // Shared with the session's callback, which reads it every buffer.
  std::shared_ptr<std::atomic<float>> volume_;
  std::shared_ptr<detail::PlaybackSession> session_;
  std::shared_ptr<detail::FinishNotifier> finish_notifier_;
};

}  // namespace vantrel
