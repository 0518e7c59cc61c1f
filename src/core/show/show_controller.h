#pragma once
// The live show's rules, once, for every surface that drives them: starting a
// cue, auto-follow chains and their history, stop, Fade All, the status texts,
// the clock values and which tile plays.
//
// Threading: post() may be called from any thread. Everything else runs on
// one thread (the window's event loop): commands posted from anywhere run
// there, in the order they were posted, when that thread calls
// process_commands() or poll(). What the surface must show comes back as
// events from take_events(), in the order the surface must apply them.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/audio/loudness.h"
#include "core/audio/routed_audio.h"
#include "core/model/models.h"

namespace vantrel {

inline constexpr double DEFAULT_FADE_ALL_SECONDS = 1.0;
inline constexpr double MIN_FADE_ALL_SECONDS = 0.1;
inline constexpr double MAX_FADE_ALL_SECONDS = 10.0;

// "Ignore a second GO of the same tile within … ms": off (0) or this range.
inline constexpr int MIN_DOUBLE_GO_GUARD_MS = 50;
inline constexpr int MAX_DOUBLE_GO_GUARD_MS = 1000;

// A chain is armed in the live engine this far ahead of what plays (at
// least the next cue, at most MAX_ARMED_FOLLOW_UPS cues), so short cues in a
// chain hand over on the next sample however late the controller learns of
// each start.
inline constexpr double ARM_AHEAD_SECONDS = 1.0;
inline constexpr std::size_t MAX_ARMED_FOLLOW_UPS = 4;

inline constexpr const char* FILE_NOT_FOUND_STATUS = "The selected audio file could not be found.";
inline constexpr const char* NO_CUE_STATUS = "No cue playing";
inline constexpr const char* STOPPED_STATUS = "Playback stopped";
inline constexpr const char* FADING_STATUS = "Fading out\u2026";
inline constexpr const char* NEXT_GONE_STATUS =
    "Auto-follow stopped: the next tile is no longer available.";
inline constexpr const char* TOO_MANY_CUES_STATUS = TOO_MANY_CUES_MESSAGE;
// Between the cue the status names first and the layers beside it.
inline constexpr const char* WITH_LAYERS_SEPARATOR = " \u00B7 with ";
inline constexpr const char* CHAIN_LOOP_STATUS =
    "Auto-follow stopped: the linked cues create a loop.";
// A chain that reaches a tile whose file is gone names that tile (1-based).
inline std::string follow_up_missing_status(int tile_number) {
  return "Auto-follow stopped: tile " + std::to_string(tile_number) + "'s audio file could not be found.";
}

// The live clock as shown: "--:--" where the engine has no value.
struct ShowClock {
  std::string position;
  std::string elapsed;
  std::string remaining;
  std::string total;
  bool paused = false;
  bool operator==(const ShowClock&) const = default;
};

// Remaining time as the clock shows it: whole seconds rounded up, so a cue
// that still sounds never reads "00:00"; "--:--" when unknown.
std::string remaining_timecode(std::optional<double> seconds);

struct ShowEvent {
  enum class Kind {
    render_tiles,  // playing_tile_id: the live tile the clock follows, or none;
                   // playing_tile_ids: every live tile playing
    status,        // text, is_error
    clock,         // clock; tile_progress: how far each playing tile is (0..1)
    clear_clock,
    volume,        // value: the live volume was set by a command
  };
  Kind kind = Kind::status;
  std::optional<std::string> playing_tile_id;
  std::vector<std::string> playing_tile_ids;
  std::vector<std::pair<std::string, double>> tile_progress;
  std::string text;
  bool is_error = false;
  ShowClock clock;
  double value = 0.0;
};

// What a remote surface reports of the show.
struct ShowSnapshot {
  std::string project_name;
  int tile_number = 0;  // 1-based; 0 when no tile of the project plays
  std::string label;
  double elapsed = 0.0;
  double remaining = 0.0;  // -1 when unknown (a looping cue)
  std::string mode = "stopped";  // "playing", "fading", "stopped"
  int cues_playing = 0;  // the normal cue and the layers
  bool operator==(const ShowSnapshot&) const = default;
};

// How a command ended, for a surface that answers its sender: an empty word
// is success, otherwise a short word and the sentence the window shows.
struct ShowOutcome {
  std::string word;
  std::string sentence;
  ShowSnapshot snapshot;
  bool ok() const { return word.empty(); }
};

inline constexpr const char* NO_PROJECT_WORD = "no project";
inline constexpr const char* BAD_CUE_WORD = "bad cue";
inline constexpr const char* NO_FILE_WORD = "no file";
inline constexpr const char* FAILED_WORD = "failed";

struct ShowCommand {
  enum class Kind {
    play_tile,       // a click on tile `index`
    stop,            // live and preview stop at once
    fade_all,        // live fades out; a second one during the fade stops at once
    playback_ended,  // the engine reported an end: look now instead of at the next poll
    set_volume,      // the live volume to `value` (0..1), as the slider
    report,          // nothing changes; `done` gets the snapshot
    stop_tile,       // tile `index` stops, the other cues play on
  };
  Kind kind = Kind::stop;
  int index = -1;
  double value = 0.0;
  // Started by a remote surface: its status says so.
  bool remote = false;
  // Called on the event-loop thread once the command has run.
  std::function<void(const ShowOutcome&)> done = {};
};

// What the controller asks of the program around it.
struct ShowEnvironment {
  // The open project, or null.
  std::function<const Project*()> project;
  // A tile's stored file reference as a path on disk, or none.
  std::function<std::optional<std::string>(const std::string&)> resolve_audio_path;
  // False when a preview could now sound on the live output (or has no
  // output): a live start then stops the preview.
  std::function<bool()> preview_route_allowed;
  // False while no project's editor is the current screen: a remote start
  // is then refused. Unset: always true.
  std::function<bool()> show_open;
  // A tile's clip loudness as measured so far (for Even loudness), or none.
  std::function<std::optional<LoudnessMeasurement>(const AudioTile&, const std::string& path)> tile_loudness;
};

class ShowController {
 public:
  ShowController(RoutedAudioManager& live, RoutedAudioManager& preview, ShowEnvironment environment);
  ~ShowController();
  ShowController(const ShowController&) = delete;
  ShowController& operator=(const ShowController&) = delete;

  // ------------------------------------------------------------ any thread
  void post(ShowCommand command);
  // Called after every post (on the posting thread) so the event-loop thread
  // can run process_commands() soon. After set_wake returns, the previous
  // function is not running and is never called again.
  void set_wake(std::function<void()> wake);

  // ---------------------------------------------------- event-loop thread
  // Runs every command posted so far, in order.
  void process_commands();
  // The periodic look at the engines: queued commands, a playback that has
  // ended or handed over to its follow-up, and the clock.
  void poll();
  std::vector<ShowEvent> take_events();

  // Called on the event-loop thread with the show's state after commands
  // and polls, so a remote surface can push changes.
  void set_state_listener(std::function<void(const ShowSnapshot&)> listener);
  ShowSnapshot snapshot() const;

  // Also posts `playback_ended` as soon as the live engine reports an end,
  // so a follow-up does not wait for the next poll.
  void set_early_wake(bool enabled);

  // Seconds of a Fade All; limited to MIN..MAX, a non-finite value ignored.
  void set_fade_all_seconds(double seconds);
  double fade_all_seconds() const { return fade_all_seconds_; }
  // The operator's live volume (a Fade All fades the voices, not this).
  void set_live_volume(double volume);
  double live_volume() const { return live_volume_; }
  bool is_fading() const { return fading_; }
  // A GO of the tile the last GO started, this soon after it, is ignored,
  // whichever surface sent either; 0 turns the guard off, other values are
  // limited to MIN..MAX.
  void set_double_go_guard_ms(int ms);
  int double_go_guard_ms() const { return double_go_guard_ms_; }

  // The current chain, in the order played.
  const std::vector<int>& auto_follow_history() const { return auto_follow_history_; }
  void reset_auto_follow();

  // Tile index of a live tile id of the current project, or none.
  std::optional<int> tile_index_from_id(const std::string& tile_id) const;
  std::string live_tile_id(int index) const;
  std::string playback_status_message(int index, bool auto_trigger, bool remote = false) const;
  // The clock of the playing tile, or none when no tile of the project plays.
  std::optional<ShowClock> clock_values() const;

  // The rules themselves, for commands and for callers already on the
  // event-loop thread. start_tile_playback returns true when the cue plays;
  // its follow-ups, as far as the chain rules allow, are armed in the engine
  // at once so each starts on the sample after the last one of the cue
  // before. A cue that cannot start leaves the cue that plays (and its
  // chain) going; the status says why.
  bool start_tile_playback(int index, bool auto_trigger, const std::vector<int>& chain_history = {});
  // What the engine did on its own: a hand-over to the armed follow-up, an
  // end, a failure.
  void handle_playback_event(const PlaybackEvent& event);
  CueRequest cue_for(int index, const AudioTile& tile, const std::string& path) const;
  // The extra gain Even loudness gives the tile's clip (0 dB while it is off
  // or the clip is not measured); the preview plays with it too.
  double even_loudness_gain_db(const AudioTile& tile, const std::string& path) const;
  void stop_audio();
  // Ends the chain and the live cue without a word (the editor is left or
  // the window closes); the preview is the caller's.
  void silence();
  void fade_all();
  // Ends the live cues of the current project (a preview alone keeps
  // playing); true when one was playing and is now stopped.
  bool stop_project_playback_for_tile_update();
  // The same for the cues of these tiles only.
  bool stop_project_playback_for_tile_update(const std::vector<int>& touched);
  // Stops tile `index` alone (ramped), with its chain; true when it played.
  bool stop_tile_playback(int index);
  // The live tile ids playing: the normal cue first, then the layers oldest first.
  std::vector<std::string> playing_tile_ids() const;
  // Looks at the live engine: true when a playback has just ended, after the
  // auto-follow rules ran.
  bool check_live_playback_ended();
  void refresh_clock();
  // The project's editor is shown or a tile changed: the live stream is
  // opened and every assigned tile's head decoded ahead (an unchanged tile
  // keeps its head), so a click needs no device open and no decode.
  void prepare_project();
  // The project is closed: its heads are dropped.
  void release_project();

 private:
  void _run(const ShowCommand& command);
  void _emit_render(std::optional<std::string> playing);
  void _emit_status(std::string text, bool is_error);
  void _emit_clear_clock();
  void _notify_state();
  ShowOutcome _play_for_command(const ShowCommand& command);
  void _end_chain_with_status(const std::string& message, bool is_error);
  // Status, tiles and clock of the cue now playing, then its follow-up armed.
  void _announce_current(int index, bool auto_trigger);
  // Status, tiles and clock of every cue playing now; `normal_id` names the
  // normal cue as announced (the engine may be a hand-over further on).
  void _announce_all(const std::string& normal_id = {});
  std::string _status_text() const;
  // The live tile the clock follows: the normal cue, else the newest layer.
  std::optional<std::string> _clock_tile() const;
  // A chain ended with this message: the whole show when nothing else
  // plays, else only the status changes.
  void _chain_end(const std::string& message, bool is_error, bool normal_chain);
  void _forget_layer(const std::string& tile_id);
  // Arms the chain's next cues behind what is armed already.
  void _arm_ahead();
  // Disarms the armed cues when the project no longer links them so.
  void _check_armed_follow_up();
  // A cue ended with nothing armed after it: the chain rules decide whether
  // its follow-up starts now or how the chain ends.
  void _follow_on_from(const std::string& ended_tile_id, std::vector<int> chain, bool normal_chain);
  bool _refuse_start(const std::string& message);
  const Project* _project() const;

  RoutedAudioManager& live_;
  RoutedAudioManager& preview_;
  ShowEnvironment env_;

  std::mutex queue_mutex_;
  std::deque<ShowCommand> queue_;
  std::mutex wake_mutex_;
  std::function<void()> wake_;

  std::vector<ShowEvent> events_;
  std::function<void(const ShowSnapshot&)> state_listener_;
  // The start in progress came from a remote surface.
  bool remote_start_ = false;
  std::vector<int> auto_follow_history_;
  double fade_all_seconds_ = DEFAULT_FADE_ALL_SECONDS;
  double live_volume_;
  bool fading_ = false;
  int double_go_guard_ms_ = 0;
  int last_go_index_ = -1;
  std::chrono::steady_clock::time_point last_go_at_{};
  // The tiles armed in the engine behind the one playing, in order.
  std::vector<int> armed_;
  // A hand-over was learned: arm further once the events are handled.
  bool rearm_ = false;
  // The status of the normal cue as it was announced.
  std::string normal_status_;
  // The layers playing, as started (the engine's list is the truth of which
  // still sound): each with its status and its own chain.
  struct Layer {
    std::string tile_id;
    std::string status;
    std::vector<int> chain;
  };
  std::vector<Layer> layers_;
  // Cues a Fade All is fading: their end starts no follow-up.
  std::set<std::string> faded_;
};

}  // namespace vantrel
