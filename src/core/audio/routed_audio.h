#pragma once
// The playback engine of one output route: one output stream kept open while
// the route is in use, cues mixed into it as voices (each fed by its own
// decoder thread through a small ring of decoded blocks), pre-rolled heads so
// a start needs no file work, sample-adjacent follow-ups, ramped stops and
// Fade All; plus the media probes.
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
#include <vector>

#include "core/audio/audio_outputs.h"

namespace vantrel {

inline constexpr int BLOCK_FRAMES = 2048;           // frames per decoded block
inline constexpr int BUFFER_BLOCKS = 40;            // capacity of a playback's ring (a sound-server
                                                    // stream's queue stays in it until heard, and the
                                                    // decoder refills it in batches)
inline constexpr int READY_BLOCKS = 4;              // queue depth at which a playback may start
inline constexpr double START_WAIT_SECONDS = 3.0;   // longest wait for READY_BLOCKS
inline constexpr double QUEUE_PUT_RETRY_SECONDS = 0.05;
inline constexpr double DECODER_JOIN_SECONDS = 1.0;
inline constexpr double FADE_LIMIT_SECONDS = 4.0;
inline constexpr double STREAM_LATENCY_SECONDS = 0.05;
inline constexpr int VALIDATE_BLOCK_FRAMES = BLOCK_FRAMES * 8;

inline constexpr double STOP_RAMP_SECONDS = 0.005;      // stop, replace and device change
// A sounding cue whose output takes no audio for this long has lost its
// device or its sound server (a hung server never says so).
inline constexpr double OUTPUT_WATCHDOG_SECONDS = 1.0;
inline constexpr double IDLE_CLOSE_SECONDS = 600.0;      // an unused stream is closed after this
inline constexpr double GAIN_DB_MIN = -40.0;
// The tile's own level (+6 dB at most) plus Even loudness (+12 dB at most).
inline constexpr double GAIN_DB_MAX = 18.0;
inline constexpr double FADE_ALL_MIN_SECONDS = 0.1;
inline constexpr double FADE_ALL_MAX_SECONDS = 10.0;
inline constexpr std::size_t PREROLL_BYTES_PER_TILE = 64 * 1024;
// Cues that may sound at once on one engine (the normal cue and its layers).
inline constexpr int MAX_PLAYING_CUES = 8;
inline constexpr const char* TOO_MANY_CUES_MESSAGE = "Eight cues are already playing. Stop one to start another.";

// One cue as the engine plays it. Times in seconds of the file; `gain_db` is
// limited to GAIN_DB_MIN..GAIN_DB_MAX and applied before the master volume.
struct CueRequest {
  std::string tile_id;
  std::string file_path;
  double start_seconds = 0.0;
  std::optional<double> end_seconds;
  double fade_in_seconds = 0.0;
  double fade_out_seconds = 0.0;
  bool loop = false;
  double gain_db = 0.0;
};

// What the engine did on its own since the controller last asked.
struct PlaybackEvent {
  enum class Kind {
    HandedOver,  // `tile_id` (the follow-up) took over from `previous_tile_id` on the next sample
    Ended,       // the last voice played out; `tile_id` is the one that ended
    Failed,      // the playback ended with `message`
  };
  Kind kind = Kind::Ended;
  std::string tile_id;
  std::string previous_tile_id;
  std::string message;
};

// Where one sounding cue stands, in seconds rounded to milliseconds.
struct CueProgress {
  std::string tile_id;
  bool layer = false;
  bool loop = false;
  double position = 0.0;
  double elapsed = 0.0;
  double remaining = 0.0;
  double duration = 0.0;
};

// Outcome of a probe: `seconds` present and `message` empty, or the reverse.
struct MediaProbeResult {
  std::optional<double> seconds;
  std::string message;
};

namespace detail {
class Voice;
class OutputStream;
class PrerollCache;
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
  // A route that follows the sound server's default sink is opened straight
  // on the sink that is the default at the time, where the server cannot
  // move it: a later change of the default never carries this engine's sound
  // to another sink. For the preview, whose route may then reach the live
  // sink.
  void set_pin_to_sink(bool on) { pin_to_sink_ = on; }
  // The sink the sound server plays this engine's open stream on, asked of
  // the server (not ALSA's configuration); nothing without such a stream.
  std::optional<std::string> server_sink() const;

  // Starts a cue as a voice on the engine's stream (opened here when it is
  // not open yet). With a pre-rolled head for the same file and start it
  // sounds in the next output buffer with no file work on this thread;
  // otherwise it first waits for READY_BLOCKS blocks (at most
  // START_WAIT_SECONDS). The previous voice then ramps out over
  // STOP_RAMP_SECONDS while the new one already plays; any failure leaves the
  // previous voice untouched. Clears a queued follow-up.
  AudioResult play(const CueRequest& cue);
  AudioResult play(const std::string& tile_id, const std::string& file_path,
                   double start_seconds = 0.0, std::optional<double> end_seconds = std::nullopt,
                   double fade_in_seconds = 0.0, double fade_out_seconds = 0.0,
                   bool loop_playback = false, double gain_db = 0.0);
  // Starts `cue` as a layer: it sounds beside the current cue and the other
  // layers and stops none of them (a layer of the same tile sounding already
  // ramps out over STOP_RAMP_SECONDS: a restart). Refused with
  // TOO_MANY_CUES_MESSAGE when MAX_PLAYING_CUES sound already. A layer has
  // no armed follow-ups; its end is reported by refresh_playback_state().
  AudioResult play_layer(const CueRequest& cue);
  // Ramps out the cue of this tile alone (the current one with its armed
  // follow-ups, or a layer) over STOP_RAMP_SECONDS; false when none sounds.
  bool stop_tile(const std::string& tile_id);
  // The current cue (with its chain, one) and every layer still sounding.
  int cues_playing() const;
  // True while a cue of this tile sounds (as the current cue or a layer).
  bool tile_playing(const std::string& tile_id) const;
  // The layers sounding, oldest first.
  std::vector<CueProgress> layers() const;
  // Arms `cue` to start on the sample after the current voice's last one
  // (replacing any follow-up queued before). Refused without a playing,
  // non-looping voice. The hand-over is learned afterwards: take_events()
  // reports it and current_tile_id() and the positions follow the new voice
  // after the next refresh_playback_state().
  AudioResult queue_follow_up(const CueRequest& cue);
  // Arms `cue` after the last follow-up armed (after the current voice when
  // none is), so a chain is armed ahead of what plays: a follow-up shorter
  // than the time the controller takes to learn of its start still hands
  // over to the next on its next sample. With nothing armed it is
  // queue_follow_up().
  AudioResult append_follow_up(const CueRequest& cue);
  // False while another follow-up cannot be armed behind the last one (it
  // loops, so it has no end to follow).
  bool can_append_follow_up() const;
  // Seconds the armed follow-ups last together (loops count as none).
  double armed_follow_up_seconds() const;
  // Drops every armed follow-up; one that has started already (its hand-over
  // not yet learned) ramps out over STOP_RAMP_SECONDS like any stopped cue.
  void clear_follow_up();
  // Every voice, layers too, ramps out over STOP_RAMP_SECONDS; clears the
  // follow-up. The stream stays open for the next cue.
  void stop();
  // Every voice ends at once and the stream closes, dropping what the device
  // still holds: for when this engine's device is about to carry the other
  // engine's cue, where even a ramp's few milliseconds would be heard there.
  void stop_and_close();
  // Every voice fades out over `seconds` (limited to FADE_ALL_MIN_SECONDS..
  // FADE_ALL_MAX_SECONDS) and stops; a call during a fade stops at once (a
  // STOP_RAMP_SECONDS ramp). Clears the follow-up.
  void fade_all(double seconds);
  bool is_fading() const;
  // Closes the stream and ends every voice; also removes the listener.
  void shutdown();

  // Opens the stream on the route ahead of the first cue (an editor is
  // shown). It stays open until the route changes, the device fails,
  // shutdown(), or IDLE_CLOSE_SECONDS without a voice.
  AudioResult open_stream();
  bool stream_open() const;

  // Decodes the heads of these cues (about PREROLL_BYTES_PER_TILE each, from
  // their clip start) on a worker and keeps them, replacing the set held
  // before; heads already held for the same file, start and file state are
  // kept without decoding again. Returns at once.
  void preroll(const std::vector<CueRequest>& cues);
  void drop_preroll();
  // Bytes of decoded audio the heads hold now (for the memory budget).
  std::size_t preroll_bytes() const;
  // True when a head for this file and start is ready.
  bool has_preroll(const std::string& file_path, double start_seconds) const;

  // Hand-overs and ends noticed since the last call, oldest first. Filled by
  // refresh_playback_state(), which a controller polls (or calls from the
  // finished listener's wake-up).
  std::vector<PlaybackEvent> take_events();

  // Takes effect in the next output buffer (on a sound-server stream, just
  // ahead of what it plays), gliding over a few milliseconds; a non-finite
  // value is ignored.
  void set_volume(double volume);
  // The level of the playing cue of `tile_id` (and of its armed follow-ups
  // of that tile) changes to `gain_db` (limited to GAIN_DB_MIN..GAIN_DB_MAX;
  // a non-finite value is ignored), gliding like the master volume; false
  // with "No audio is playing right now." when no voice of that tile sounds
  // or waits to.
  AudioResult set_cue_gain(const std::string& tile_id, double gain_db);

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

  // `listener` is called once for each playback that ends by itself (played
  // out, failed, or its output went away) and for each hand-over to a
  // follow-up, soon after, on a
  // thread of the engine's own; not for a stop() or a replacing play(). Keep
  // it short and do not call the engine from it: post an event and let the
  // controller call refresh_playback_state(). An empty function removes it;
  // after that returns the old listener is not running and never runs again.
  // shutdown() removes it too.
  void set_finished_listener(std::function<void()> listener);

  // Call periodically: true exactly once when the playback has ended (naturally
  // or with an error, then in last_playback_error()); the engine is idle after
  // (but for layers, whose ends and failures come as events with their tile).
  bool refresh_playback_state();

  // Health of the current voice (zeros without one): buffers the device
  // flagged as underrun while it played, frames left silent for want of
  // decoded audio, and the underflows the sound server reported on the
  // stream since it opened (0 on PortAudio's outputs).
  struct PlaybackHealth {
    int64_t underrun_flags = 0;
    int64_t starved_frames = 0;
    int64_t server_underflows = 0;
    // Samples of the mix beyond full scale, clipped to it, since the
    // stream opened.
    int64_t clipped_samples = 0;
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
  double gain_db() const { return gain_db_; }
  const std::string& last_playback_error() const { return last_playback_error_; }

  // Header-only length of a file, for the clip range.
  static MediaProbeResult get_media_length(const std::string& file_path);
  // Decodes the whole file; `cancelled` is asked before every block.
  static MediaProbeResult validate_media(const std::string& file_path,
                                         const std::function<bool()>& cancelled = {});

 private:
  void _clear_idle_state();
  void _set_current(const std::shared_ptr<detail::Voice>& voice, const CueRequest& cue);
  // Builds a voice for `cue` at the engine's output (opening the file and
  // waiting for its first blocks when no head is pre-rolled); raises
  // runtime_error with the reason.
  std::shared_ptr<detail::Voice> _make_voice(const CueRequest& cue, const AudioOutput& device, int out_rate);
  // The rate `device`'s output runs at: the open stream's while it serves
  // that device, else the device's own.
  int _output_rate(const AudioOutput& device) const;
  // Makes sure a stream runs at `rate` on the route; raises runtime_error.
  void _ensure_stream(const AudioOutput& device, int rate);
  AudioOutput _route_device() const;
  void _close_stream();
  // Lets go of a stream whose device or server has stopped answering: it is
  // closed on a thread of its own, since closing waits for an answer.
  void _abandon_stream();
  // True when a sounding voice's output has taken nothing for
  // OUTPUT_WATCHDOG_SECONDS.
  bool _output_stalled(int64_t now_ns);
  void _end_playback(const std::string& error, PlaybackEvent::Kind kind, const std::string& tile_id);
  // The current cue and its armed follow-ups ramp out; layers go on.
  void _stop_current();
  // Reports and drops the layers that have ended or failed.
  void _collect_layers();
  // Makes `voice` sound in the mix (under the caller's change of it),
  // making room among voices no longer meant to be heard when every slot is
  // taken: never a layer, nor the current cue when `keep_current`.
  template <class Change>
  void _add_to_mix(const std::shared_ptr<detail::Voice>& voice, std::optional<Change>& change, bool keep_current);
  // The stream at `voice`'s rate; refused when a new stream would cut the
  // cues that sound beside it.
  // A new cue's voice, made at the rate of the stream it will play on (opened
  // here when needed); cues already sounding keep their stream.
  std::shared_ptr<detail::Voice> _voice_on_stream(const CueRequest& cue, bool others_sound);
  // Why `cue` cannot start at all (ok when it can): no audio components, or
  // no usable file.
  AudioResult _refuse_cue(const CueRequest& cue) const;
  // The start path of play() and play_layer(): `cue`'s voice on the stream,
  // mixed in, then `place(voice, ramp)` under the same change records it and
  // ramps out what it replaces (`ramp` is 0 while paused). Any failure
  // disposes of the new voice and leaves what sounds untouched.
  template <class Place>
  AudioResult _start_voice(const CueRequest& cue, bool others_sound, bool keep_current, Place place);
  void _drop_dead_stream();
  AudioResult _arm_after(const std::shared_ptr<detail::Voice>& predecessor, const CueRequest& cue);
  // Makes a follow-up that has taken over the current voice (reporting the
  // hand-over), so a command acts on what sounds now.
  void _take_hand_overs();
  int64_t _ramp_frames() const;

  std::string output_device_id_;
  bool allow_default_output_ = true;
  bool pin_to_sink_ = false;
  std::string current_tile_id_;
  std::string current_file_path_;
  int64_t segment_start_ms_ = 0;
  int64_t segment_end_ms_ = 0;
  int64_t fade_in_ms_ = 0;
  int64_t fade_out_ms_ = 0;
  bool loop_enabled_ = false;
  double gain_db_ = 0.0;
  std::string last_playback_error_;

  // Shared with the mixer, which reads it every buffer.
  std::shared_ptr<std::atomic<float>> volume_;
  std::unique_ptr<detail::OutputStream> stream_;
  std::shared_ptr<detail::Voice> current_;
  // The armed chain, in the order it plays; the first follows current_.
  struct ArmedFollowUp {
    std::shared_ptr<detail::Voice> voice;
    CueRequest cue;
  };
  std::vector<ArmedFollowUp> follows_;
  // Layers sounding beside current_, oldest first.
  std::vector<ArmedFollowUp> layers_;
  // One voice of a tile, with its place in follows_ or layers_ (valid until
  // either changes).
  struct TileVoice {
    enum class Role { Current, FollowUp, Layer };
    Role role;
    std::shared_ptr<detail::Voice> voice;
    std::size_t index;
  };
  // The voices of `tile_id`: the current cue, then its armed follow-ups, then
  // its layers (each in order), whatever their state.
  std::vector<TileVoice> _voices_of(const std::string& tile_id) const;
  std::vector<PlaybackEvent> events_;
  int64_t idle_since_ns_ = 0;
  // The watchdog: the output's frame count when it last moved, and when.
  uint64_t watched_frames_ = 0;
  int64_t watched_since_ns_ = 0;
  const detail::Voice* watched_voice_ = nullptr;
  // Streams being closed on threads of their own; waited for (briefly) at
  // shutdown.
  std::vector<std::shared_ptr<std::atomic<bool>>> abandoned_;
  std::shared_ptr<detail::FinishNotifier> finish_notifier_;
  std::unique_ptr<detail::PrerollCache> preroll_;
};

}  // namespace vantrel
