/*
 * Decides what sounds in the show and tells the window about it. Commands queued by post() run one
 * by one on the event-loop thread; each drives the live engine, updates the chain state and
 * appends events that the owner collects with take_events(). One normal cue plays at a time, with
 * layers beside it. Follow-ups of the normal cue are armed in the engine ahead of time, and poll()
 * learns of hand-overs, ends and failures and applies the chain rules to them. Ids carry the
 * project's id, so cues of another project are not taken for tiles.
 */
#include "core/show/show_controller.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/audio/audio_file_gate.h"
#include "core/audio/routed_audio.h"

namespace vantrel {

namespace {

std::string timecode_or_unknown(std::optional<double> seconds) {
  return seconds ? format_timecode(seconds) : std::string("--:--");
}

}  // namespace

// Rounds up, so the countdown reaches zero only at the end: 12.3 s counts as 13, while 12.0005 s
// counts as 12. An unknown or infinite time shows as dashes.
std::string remaining_timecode(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return "--:--";
  // A millisecond of slack so float noise on a whole second does not add one.
  return format_timecode(std::max(0.0, std::ceil(*seconds - 0.001)));
}

ShowController::ShowController(RoutedAudioManager& live, RoutedAudioManager& preview,
                               ShowEnvironment environment)
    : live_(live), preview_(preview), env_(std::move(environment)), live_volume_(live.volume()) {}

ShowController::~ShowController() {
  // The listener given to the engine captures this object, so it is taken away before anything
  // else goes.
  set_early_wake(false);
  set_wake({});
}

// ------------------------------------------------------------------ queue

void ShowController::post(ShowCommand command) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(command);
  }
  // A second lock, taken after the queue's is released, so the woken thread can fetch the command
  // at once. It is held during the call: once set_wake({}) returns, the old callback is no longer
  // running. The callback must not call set_wake itself.
  std::lock_guard lock(wake_mutex_);
  if (wake_) wake_();
}

void ShowController::set_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void ShowController::process_commands() {
  // One at a time, so a command posted while another runs still comes after it.
  bool ran = false;
  for (;;) {
    ShowCommand command;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) break;
      // Taken out under the lock but run without it, so a command or its callback may post
      // another.
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    _run(command);
    ran = true;
  }
  // One notice covers the whole batch, so listeners see the state after the last command.
  if (ran) _notify_state();
}

// A kind that cannot be refused leaves the outcome as made, which counts as ok.
void ShowController::_run(const ShowCommand& command) {
  ShowOutcome outcome;
  switch (command.kind) {
    case ShowCommand::Kind::play_tile:
      outcome = _play_for_command(command);
      break;
    case ShowCommand::Kind::stop:
      stop_audio();
      break;
    case ShowCommand::Kind::fade_all:
      fade_all();
      break;
    // Posted by the engine's finished listener, so a follow-up need not wait for the next poll.
    case ShowCommand::Kind::playback_ended:
      check_live_playback_ended();
      refresh_clock();
      break;
    case ShowCommand::Kind::set_volume:
      set_live_volume(command.value);
      {
        ShowEvent event;
        event.kind = ShowEvent::Kind::volume;
        // Sends back the clamped value in use: a request for 1.5 shows as 1.0.
        event.value = live_volume_;
        events_.push_back(std::move(event));
      }
      break;
    // Does nothing itself; the snapshot handed to the callback below is the answer.
    case ShowCommand::Kind::report:
      break;
    case ShowCommand::Kind::stop_tile: {
      const Project* project = _project();
      // Only remote commands depend on show_open, and without that callback the show counts as
      // open.
      if (!project || (command.remote && env_.show_open && !env_.show_open())) {
        outcome = {NO_PROJECT_WORD, "No project is open.", {}};
      } else if (command.index < 0 || command.index >= static_cast<int>(project->tiles.size())) {
        outcome = {BAD_CUE_WORD, "The project has no tile " + std::to_string(command.index + 1) + ".", {}};
      } else {
        // The result is not used: stopping a tile that is already silent is answered with ok.
        stop_tile_playback(command.index);
      }
      break;
    }
  }
  if (command.done) {
    // Taken after the command has run, so the reply tells the state it produced.
    outcome.snapshot = snapshot();
    command.done(outcome);
  }
}

void ShowController::set_double_go_guard_ms(int ms) {
  // Zero or less turns the guard off; any other value is brought into the allowed range, so a tiny
  // one is raised to the minimum.
  double_go_guard_ms_ = ms <= 0 ? 0 : std::clamp(ms, MIN_DOUBLE_GO_GUARD_MS, MAX_DOUBLE_GO_GUARD_MS);
}

// Turns the yes or no of start_tile_playback into a word and a sentence for the sender. A repeat
// caught by the guard is answered as ok, though nothing is started.
ShowOutcome ShowController::_play_for_command(const ShowCommand& command) {
  if (double_go_guard_ms_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    // Only the same tile is held back; another tile starts at once. If the guard were 500 ms, then
    // of GOs at 0, 300 and 600 ms the second is ignored and the third counts, being 600 ms after
    // the first.
    const bool again = command.index == last_go_index_ &&
                       now - last_go_at_ < std::chrono::milliseconds(double_go_guard_ms_);
    // Measured from the GO that counted, so a held-down repeat never slips through.
    if (again) return {};
    last_go_index_ = command.index;
    last_go_at_ = now;
  }
  const Project* project = _project();
  if (!project || (command.remote && env_.show_open && !env_.show_open())) {
    return {NO_PROJECT_WORD, "No project is open.", {}};
  }
  if (command.index < 0 || command.index >= static_cast<int>(project->tiles.size())) {
    return {BAD_CUE_WORD, "The project has no tile " + std::to_string(command.index + 1) + ".", {}};
  }
  // Events from earlier work may still be waiting, so the search below must look only at those
  // this start adds.
  const std::size_t first_new_event = events_.size();
  // Set just for this call, so the status says "(remote)" and cues that follow on later do not.
  remote_start_ = command.remote;
  const bool played = start_tile_playback(command.index, /*auto_trigger=*/false);
  remote_start_ = false;
  if (played) return {};
  // The refusal is the error status the window shows.
  for (std::size_t i = events_.size(); i > first_new_event; --i) {
    const ShowEvent& event = events_[i - 1];
    if (event.kind == ShowEvent::Kind::status && event.is_error) {
      // The text is compared with the constant given to _refuse_start, so both must use the same
      // one for the "no file" word to be chosen.
      return {event.text == FILE_NOT_FOUND_STATUS ? NO_FILE_WORD : FAILED_WORD, event.text, {}};
    }
  }
  return {FAILED_WORD, "The cue could not start.", {}};
}

// Commands go first, so the engine check and the clock already include what they did. The last
// notice also carries times that moved without any command.
void ShowController::poll() {
  process_commands();
  check_live_playback_ended();
  refresh_clock();
  _notify_state();
}

// Kept without a lock, so it must be set on the thread that runs the controller. An empty function
// turns the notices off.
void ShowController::set_state_listener(std::function<void(const ShowSnapshot&)> listener) {
  state_listener_ = std::move(listener);
}

void ShowController::_notify_state() {
  if (state_listener_) state_listener_(snapshot());
}

ShowSnapshot ShowController::snapshot() const {
  ShowSnapshot snap;
  const Project* project = _project();
  // Off the show's screen a remote start is refused as "no project"; the
  // report says the same, so a controller never sees a project it cannot play.
  if (!project || (env_.show_open && !env_.show_open())) return snap;
  snap.project_name = project->name;
  snap.cues_playing = live_.cues_playing();
  // The normal cue if there is one, otherwise the newest layer. The two branches below differ
  // because the engine reports their times through different calls.
  const std::optional<std::string> clock_tile = _clock_tile();
  const std::optional<int> index = clock_tile ? tile_index_from_id(*clock_tile) : std::nullopt;
  if (index && *clock_tile == live_.current_tile_id()) {
    snap.tile_number = *index + 1;
    snap.label = project->tiles[static_cast<std::size_t>(*index)].display_label(*index);
    snap.elapsed = live_.get_segment_elapsed().value_or(0.0);
    const std::optional<double> remaining = live_.get_segment_remaining();
    // A loop has no end: its countdown to the end of one pass is no time left.
    snap.remaining = !live_.loop_enabled() && remaining && std::isfinite(*remaining)
                         ? std::max(0.0, *remaining)
                         : -1.0;
    snap.mode = fading_ ? "fading" : "playing";
  } else if (index) {
    // A layer that ended between the two engine calls is simply not found; the tile fields then
    // keep their defaults.
    for (const CueProgress& layer : live_.layers()) {
      if (layer.tile_id != *clock_tile) continue;
      snap.tile_number = *index + 1;
      snap.label = project->tiles[static_cast<std::size_t>(*index)].display_label(*index);
      snap.elapsed = layer.elapsed;
      // As for the normal cue, -1 tells that a loop has no end.
      snap.remaining = layer.loop ? -1.0 : layer.remaining;
    }
    snap.mode = fading_ ? "fading" : "playing";
  } else if (fading_) {
    // A fade is running, but no cue of this project has the clock, so only the mode is told.
    snap.mode = "fading";
  }
  return snap;
}

// Leaves an empty list behind, so each event is handed over once.
std::vector<ShowEvent> ShowController::take_events() { return std::exchange(events_, {}); }

void ShowController::set_early_wake(bool enabled) {
  if (!enabled) {
    live_.set_finished_listener({});
    return;
  }
  // The engine's notification thread only posts; the check runs on the
  // event-loop thread with everything else.
  live_.set_finished_listener([this] { post({ShowCommand::Kind::playback_ended}); });
}

// --------------------------------------------------------------- settings

void ShowController::set_fade_all_seconds(double seconds) {
  if (!std::isfinite(seconds)) return;
  fade_all_seconds_ = std::clamp(seconds, MIN_FADE_ALL_SECONDS, MAX_FADE_ALL_SECONDS);
}

void ShowController::set_live_volume(double volume) {
  // NaN would pass through clamp unchanged and reach the engine, so it is refused here.
  if (!std::isfinite(volume)) return;
  live_volume_ = std::clamp(volume, 0.0, 1.0);
  live_.set_volume(live_volume_);
}

// ------------------------------------------------------------------ events

void ShowController::_emit_render(std::optional<std::string> playing) {
  ShowEvent event;
  // Without a playing tile the event tells the window that nothing sounds.
  event.kind = ShowEvent::Kind::render_tiles;
  event.playing_tile_id = std::move(playing);
  events_.push_back(std::move(event));
}

void ShowController::_emit_status(std::string text, bool is_error) {
  ShowEvent event;
  event.kind = ShowEvent::Kind::status;
  event.text = std::move(text);
  event.is_error = is_error;
  events_.push_back(std::move(event));
}

void ShowController::_emit_clear_clock() {
  ShowEvent event;
  event.kind = ShowEvent::Kind::clear_clock;
  events_.push_back(std::move(event));
}

void ShowController::_end_chain_with_status(const std::string& message, bool is_error) {
  reset_auto_follow();
  _emit_render(std::nullopt);
  _emit_status(message, is_error);
  _emit_clear_clock();
}

// ------------------------------------------------------------------- rules

const Project* ShowController::_project() const { return env_.project ? env_.project() : nullptr; }

// The history holds the tiles already played in the normal cue's chain; a follow-up found in it
// would close a circle.
void ShowController::reset_auto_follow() { auto_follow_history_.clear(); }

// The project id comes first, so tile 3 of one project differs from tile 3 of the next while an
// old cue still sounds. Without a project the id is empty.
std::string ShowController::live_tile_id(int index) const {
  const Project* project = _project();
  return project ? project->project_id + ":" + std::to_string(index) : std::string();
}

// The reverse of live_tile_id, and the test for "belongs to this project". With project id "p",
// "p:4" gives 4 if there are at least five tiles; "q:4", "p:4x" and "p:-1" give nothing. Callers
// rely on a returned index being in range.
std::optional<int> ShowController::tile_index_from_id(const std::string& tile_id) const {
  const Project* project = _project();
  if (!project || tile_id.empty()) return std::nullopt;
  const std::string prefix = project->project_id + ":";
  if (tile_id.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = tile_id.substr(tile_id.rfind(':') + 1);
  int index = -1;
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), last, index);
  if (digits.empty() || ec != std::errc() || ptr != last) return std::nullopt;
  if (index < 0 || index >= static_cast<int>(project->tiles.size())) return std::nullopt;
  return index;
}

std::string ShowController::playback_status_message(int index, bool auto_trigger, bool remote) const {
  const Project* project = _project();
  if (!project || index < 0 || index >= static_cast<int>(project->tiles.size())) {
    return "Cue playing";
  }
  const auto& tiles = project->tiles;
  const AudioTile& tile = tiles[static_cast<std::size_t>(index)];
  // Looping wins over the other two words. A remote start reads "Playing (remote)", but a cue that
  // follows on by itself never gets that mark.
  const std::string prefix = std::string(tile.loop_enabled ? "Looping" : auto_trigger ? "Auto cue" : "Playing") +
                             (remote && !auto_trigger ? " (remote)" : "");
  const std::string label = tile.display_label(index);
  if (tile.next_tile_index && *tile.next_tile_index >= 0 &&
      *tile.next_tile_index < static_cast<int>(tiles.size())) {
    const int next = *tile.next_tile_index;
    return prefix + ": " + label + " then " + tiles[static_cast<std::size_t>(next)].display_label(next);
  }
  return prefix + ": " + label;
}

// Returns true once the engine has taken the cue. Nothing about the cue now playing is changed
// before that, so a refused start can leave it and its chain alone. chain_history counts only for
// an automatic start.
bool ShowController::start_tile_playback(int index, bool auto_trigger,
                                         const std::vector<int>& chain_history) {
  const Project* project = _project();
  if (!project || index < 0 || index >= static_cast<int>(project->tiles.size())) return false;
  // An open preview is closed before a live start unless the environment allows its route; a
  // missing callback counts as not allowed.
  if (!preview_.current_file_path().empty() &&
      !(env_.preview_route_allowed && env_.preview_route_allowed())) {
    preview_.stop_and_close();
  }
  // The live cue is not stopped here: the engine replaces it only once the
  // new one is ready to sound.
  const AudioTile tile = project->tiles[static_cast<std::size_t>(index)];
  const std::optional<std::string> path =
      env_.resolve_audio_path ? env_.resolve_audio_path(tile.file_path) : std::nullopt;
  if (!path || !is_usable_audio_file(*path)) return _refuse_start(FILE_NOT_FOUND_STATUS);

  // A restart of a playing tile, or a normal cue taking the normal cue's
  // place, adds no cue to what sounds.
  const std::string id = live_tile_id(index);
  // With a normal cue playing, another normal one replaces it and adds nothing, but a new layer
  // adds one. The limit applies only when the number would grow.
  const bool adds = !live_.tile_playing(id) && (tile.layer || live_.current_tile_id().empty());
  if (adds && live_.cues_playing() >= MAX_PLAYING_CUES) return _refuse_start(TOO_MANY_CUES_STATUS);
  // A start by hand begins a new chain. An automatic start of tile 3 after {1, 2} gives {1, 2, 3}.
  std::vector<int> chain = auto_trigger ? chain_history : std::vector<int>{};
  chain.push_back(index);
  if (tile.layer) {
    // A layer starts beside the normal cue, so that cue's history and armed follow-ups are not
    // touched here.
    const AudioResult result = live_.play_layer(cue_for(index, tile, *path));
    if (!result.ok) return _refuse_start(result.message);
    fading_ = false;
    // Only this tile loses its mark. Others still fading keep theirs, so their end starts no
    // follow-up although fading_ is now false.
    faded_.erase(id);
    // Removes an older entry first, so a restarted layer has one entry and becomes the newest.
    _forget_layer(id);
    layers_.push_back({id, playback_status_message(index, auto_trigger, remote_start_), std::move(chain)});
    _announce_all();
    return true;
  }
  const AudioResult result = live_.play(cue_for(index, tile, *path));
  if (!result.ok) return _refuse_start(result.message);
  faded_.erase(id);
  // A new cue ends a running fade; it plays at the operator's volume.
  fading_ = false;
  // The armed list belonged to the cue just replaced.
  armed_.clear();
  rearm_ = false;
  // Set before _arm_ahead(), which reads it to keep out tiles the chain has already played.
  auto_follow_history_ = std::move(chain);
  _announce_current(index, auto_trigger);
  _arm_ahead();
  return true;
}

// Returns false in each case, so a caller can return its result directly.
bool ShowController::_refuse_start(const std::string& message) {
  const bool layers_play = !live_.layers().empty();
  // A paused cue counts as playing here, so a failed start does not clear its clock or its chain.
  if (layers_play || (tile_index_from_id(live_.current_tile_id()) && (live_.is_playing() || live_.is_paused()))) {
    // The cue that plays goes on, with its chain; only the status changes.
    _emit_status(message, true);
    return false;
  }
  armed_.clear();
  _end_chain_with_status(message, true);
  return false;
}

// Both the live start and the preroll build their requests here, so the engine gets the same
// values for the same tile.
CueRequest ShowController::cue_for(int index, const AudioTile& tile, const std::string& path) const {
  CueRequest cue;
  cue.tile_id = live_tile_id(index);
  cue.file_path = path;
  cue.start_seconds = tile.clip_start;
  cue.end_seconds = tile.clip_end;
  cue.fade_in_seconds = tile.fade_in;
  cue.fade_out_seconds = tile.fade_out;
  cue.loop = tile.loop_enabled;
  // Decibels add up: a tile at -3 dB with +2 dB of evening plays at -1 dB.
  cue.gain_db = tile.gain_db + even_loudness_gain_db(tile, path);
  return cue;
}

// Gives 0 dB, no change, when the project has no target, the tile has no measurement or no gain
// can be worked out.
double ShowController::even_loudness_gain_db(const AudioTile& tile, const std::string& path) const {
  const Project* project = _project();
  if (!project || !project->loudness_target_lufs || !env_.tile_loudness) return 0.0;
  const std::optional<LoudnessMeasurement> measured = env_.tile_loudness(tile, path);
  const std::optional<LoudnessGain> gain =
      measured ? loudness_gain(*project->loudness_target_lufs, *measured) : std::nullopt;
  return gain ? gain->gain_db : 0.0;
}

void ShowController::_announce_current(int index, bool auto_trigger) {
  // Kept because the status line is built again whenever a layer starts or ends, when the way this
  // cue was started is no longer at hand.
  normal_status_ = playback_status_message(index, auto_trigger, remote_start_);
  _announce_all(live_tile_id(index));
}

// The normal cue comes first, then the layers in the engine's order. _status_text and
// _announce_all depend on that order.
std::vector<std::string> ShowController::playing_tile_ids() const {
  std::vector<std::string> ids;
  if (tile_index_from_id(live_.current_tile_id())) ids.push_back(live_.current_tile_id());
  for (const CueProgress& layer : live_.layers()) {
    if (tile_index_from_id(layer.tile_id)) ids.push_back(layer.tile_id);
  }
  return ids;
}

std::optional<std::string> ShowController::_clock_tile() const {
  if (tile_index_from_id(live_.current_tile_id())) return live_.current_tile_id();
  const std::vector<CueProgress> layers = live_.layers();
  // Walked from the back, so the newest layer of this project is found first.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (tile_index_from_id(it->tile_id)) return it->tile_id;
  }
  return std::nullopt;
}

// Builds one line for all that sounds: the leading cue's full status, the separator, then the
// other labels, as in "B, C".
std::string ShowController::_status_text() const {
  const Project* project = _project();
  std::vector<std::string> ids = playing_tile_ids();
  if (!project || ids.empty()) return NO_CUE_STATUS;
  const bool normal = tile_index_from_id(live_.current_tile_id()).has_value();
  std::string text;
  if (normal) {
    text = normal_status_;
    // The leading cue is taken out of the list so its label is not repeated among the others.
    ids.erase(ids.begin());
  } else {
    // The newest layer leads, as the clock follows it.
    const auto it = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.tile_id == ids.back(); });
    // A layer without an entry gets a status made anew. The index has a value, because
    // playing_tile_ids lists only ids that resolve.
    text = it != layers_.end() ? it->status : playback_status_message(*tile_index_from_id(ids.back()), false);
    ids.pop_back();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int index = *tile_index_from_id(ids[i]);
    text += (i == 0 ? WITH_LAYERS_SEPARATOR : ", ") +
            project->tiles[static_cast<std::size_t>(index)].display_label(index);
  }
  return text;
}

// normal_id names the normal cue to announce. Hand-overs are handled one at a time, and the engine
// may already be a cue further on, so the id from the event replaces the engine's.
void ShowController::_announce_all(const std::string& normal_id) {
  std::vector<std::string> ids = playing_tile_ids();
  ShowEvent event;
  event.kind = ShowEvent::Kind::render_tiles;
  event.playing_tile_id = _clock_tile();
  if (!normal_id.empty() && !ids.empty() && ids.front() == live_.current_tile_id()) {
    ids.front() = normal_id;
    event.playing_tile_id = normal_id;
  }
  event.playing_tile_ids = ids;
  events_.push_back(std::move(event));
  _emit_status(_status_text(), false);
  refresh_clock();
}

// Does nothing for an id without an entry, so callers may pass a normal cue's id.
void ShowController::_forget_layer(const std::string& tile_id) {
  layers_.erase(std::remove_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.tile_id == tile_id; }),
                layers_.end());
}

// Ends one chain without disturbing other cues. Only the normal chain's history is cleared, and
// the full stop display comes only when nothing sounds any more.
void ShowController::_chain_end(const std::string& message, bool is_error, bool normal_chain) {
  if (normal_chain) reset_auto_follow();
  if (live_.cues_playing() == 0) {
    layers_.clear();
    _end_chain_with_status(message, is_error);
    return;
  }
  _announce_all();
  // Sent after the announcement, whose own status would otherwise replace the error.
  if (is_error) _emit_status(message, true);
}

// Queues follow-ups in the engine before they are needed, so a hand-over does not wait for a poll.
// Each tile is checked against the rules _follow_on_from applies at the end of a cue; any doubt
// leaves it unarmed.
void ShowController::_arm_ahead() {
  const Project* project = _project();
  if (!project || fading_) return;
  const std::optional<int> playing = tile_index_from_id(live_.current_tile_id());
  if (!playing) return;
  const auto& tiles = project->tiles;
  // The search goes on from the last armed cue, so repeated calls extend the queue.
  int tail = armed_.empty() ? *playing : armed_.back();
  // The first follow-up is armed whatever its length. More are added only while the armed time is
  // short, so a run of very short cues does not run dry between polls.
  while (armed_.size() < MAX_ARMED_FOLLOW_UPS &&
         (armed_.empty() || live_.armed_follow_up_seconds() < ARM_AHEAD_SECONDS)) {
    if (!live_.can_append_follow_up()) return;
    if (tail < 0 || tail >= static_cast<int>(tiles.size())) return;
    const AudioTile& tile = tiles[static_cast<std::size_t>(tail)];
    // A looping cue has no end, so nothing can follow it. Whatever stops the
    // arming here is told by the chain rules once the last armed cue ends.
    if (!tile.next_tile_index || tile.loop_enabled) return;
    const int next = *tile.next_tile_index;
    if (next < 0 || next >= static_cast<int>(tiles.size())) return;
    const auto in = [next](const std::vector<int>& list) {
      return std::find(list.begin(), list.end(), next) != list.end();
    };
    // With 1 followed by 2 and 2 by 1, playing 1 arms 2 and then stops, as 1 is in the history.
    if (in(auto_follow_history_) || in(armed_)) return;
    const AudioTile& follow = tiles[static_cast<std::size_t>(next)];
    // A layer follow-up starts beside the cues, not in this cue's place:
    // it is started when this cue ends.
    if (follow.layer) return;
    const std::optional<std::string> path =
        env_.resolve_audio_path ? env_.resolve_audio_path(follow.file_path) : std::nullopt;
    if (!path || !is_usable_audio_file(*path)) return;
    // A refusal by the engine is not told here; the tile is tried again as a normal start when the
    // cue before it ends.
    if (!live_.append_follow_up(cue_for(next, follow, *path)).ok) return;
    armed_.push_back(next);
    tail = next;
  }
}

// Walks the links from the playing cue through the armed ones. With 0 playing and {1, 2} armed, 0
// must still lead to 1 and 1 to 2, without a loop or a layer on the way.
void ShowController::_check_armed_follow_up() {
  const Project* project = _project();
  if (!project || armed_.empty()) return;
  // The project changed under the chain since these cues were armed.
  const std::optional<int> playing = tile_index_from_id(live_.current_tile_id());
  bool linked = playing.has_value();
  int previous = playing.value_or(-1);
  for (const int next : armed_) {
    if (!linked) break;
    const int count = static_cast<int>(project->tiles.size());
    // Tiles may have been removed since arming, so both ends are checked before they are used as
    // positions.
    if (next >= count || previous >= count) {
      linked = false;
      break;
    }
    const AudioTile& tile = project->tiles[static_cast<std::size_t>(previous)];
    linked = !tile.loop_enabled && tile.next_tile_index == next &&
             !project->tiles[static_cast<std::size_t>(next)].layer;
    previous = next;
  }
  if (linked) return;
  // The engine's queue is dropped whole, even if only its last link changed. rearm_ then has it
  // filled again from the present project.
  live_.clear_follow_up();
  armed_.clear();
  rearm_ = true;
}

// Applies the chain rules once a cue has ended by itself. No follow-up ends the chain quietly; a
// missing tile, a circle or a missing file ends it with an error.
void ShowController::_follow_on_from(const std::string& ended_tile_id, std::vector<int> chain,
                                     bool normal_chain) {
  const Project* project = _project();
  const std::optional<int> ended = tile_index_from_id(ended_tile_id);
  if (!project || !ended) {
    _chain_end(NO_CUE_STATUS, false, normal_chain);
    return;
  }
  const auto& tiles = project->tiles;
  const AudioTile& tile = tiles[static_cast<std::size_t>(*ended)];
  if (!tile.next_tile_index || tile.loop_enabled) {
    _chain_end(NO_CUE_STATUS, false, normal_chain);
    return;
  }
  const int next = *tile.next_tile_index;
  if (next < 0 || next >= static_cast<int>(tiles.size())) {
    _chain_end(NEXT_GONE_STATUS, true, normal_chain);
    return;
  }
  // The ended tile is put in, so a tile that follows itself is found too: with {5} and next 5 the
  // chain stops.
  if (chain.empty()) chain = {*ended};
  if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
    _chain_end(CHAIN_LOOP_STATUS, true, normal_chain);
    return;
  }
  const AudioTile& follow = tiles[static_cast<std::size_t>(next)];
  const std::optional<std::string> path =
      env_.resolve_audio_path ? env_.resolve_audio_path(follow.file_path) : std::nullopt;
  if (!path || !is_usable_audio_file(*path)) {
    // Adds 1, as the message counts tiles from 1.
    _chain_end(follow_up_missing_status(next + 1), true, normal_chain);
    return;
  }
  // A normal chain handing to a layer leaves no normal cue behind it.
  if (normal_chain && follow.layer) reset_auto_follow();
  // Not armed in time (or not armable): it starts now, a little late.
  if (!start_tile_playback(next, /*auto_trigger=*/true, chain) && live_.cues_playing() > 0) _announce_all();
}

void ShowController::handle_playback_event(const PlaybackEvent& event) {
  const Project* project = _project();
  if (!project) {
    // With no project there is no tile to follow and nothing to show, so only the chain state is
    // dropped.
    reset_auto_follow();
    armed_.clear();
    return;
  }
  switch (event.kind) {
    case PlaybackEvent::Kind::HandedOver: {
      const std::optional<int> next = tile_index_from_id(event.tile_id);
      // The engine should have moved to the first armed cue. If it reports another, the list no
      // longer matches its queue and is dropped.
      if (!armed_.empty() && next && armed_.front() == *next) {
        armed_.erase(armed_.begin());
      } else {
        armed_.clear();
      }
      if (!next) return;
      if (auto_follow_history_.empty()) {
        // Starts the history with the cue handed over from, so a link back to it is still seen as
        // a circle.
        if (const auto ended = tile_index_from_id(event.previous_tile_id)) auto_follow_history_ = {*ended};
      }
      auto_follow_history_.push_back(*next);
      if (fading_) {
        // Taken over as the fade began: it fades with the rest.
        faded_.insert(event.tile_id);
        _announce_all();
        _emit_status(FADING_STATUS, false);
        return;
      }
      _announce_current(*next, /*auto_trigger=*/true);
      // Arming waits until all events of this check have been handled.
      rearm_ = true;
      return;
    }
    case PlaybackEvent::Kind::Failed: {
      // Found out before the entry is removed. A failed layer must not end the normal cue's chain.
      const bool layer = std::any_of(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.tile_id == event.tile_id; });
      _forget_layer(event.tile_id);
      faded_.erase(event.tile_id);
      if (!layer) {
        reset_auto_follow();
        armed_.clear();
      }
      if (live_.cues_playing() > 0) {
        // The others play on; the failure is told.
        _announce_all();
        _emit_status(event.message, true);
        return;
      }
      layers_.clear();
      // The clock goes first here, so the failure keeps its colours on the card.
      _emit_render(std::nullopt);
      _emit_clear_clock();
      _emit_status(event.message, true);
      return;
    }
    case PlaybackEvent::Kind::Ended: {
      const auto layer = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return l.tile_id == event.tile_id; });
      // Copied before _forget_layer below erases the entry that holds it. A cue with no layer
      // entry is taken as the normal one.
      std::vector<int> chain = layer != layers_.end() ? layer->chain : auto_follow_history_;
      const bool normal = layer == layers_.end();
      _forget_layer(event.tile_id);
      if (normal) armed_.clear();
      // The mark catches a cue that was fading when a newer start ended the fade: it still ends
      // without a follow-up. The erase stands first so that the mark is removed in either case.
      if (faded_.erase(event.tile_id) > 0 || fading_) {
        // Faded out: nothing follows it.
        if (normal) reset_auto_follow();
        if (live_.cues_playing() > 0) {
          _announce_all();
          // The announcement has just written the normal status, so the fading one is put back.
          if (fading_) _emit_status(FADING_STATUS, false);
          return;
        }
        // (The others faded may still be told ended, one by one.)
        fading_ = false;
        layers_.clear();
        _end_chain_with_status(STOPPED_STATUS, false);
        return;
      }
      _follow_on_from(event.tile_id, std::move(chain), normal);
      return;
    }
  }
}

// The order matters: stale follow-ups are cleared before the engine is asked to move on, then its
// events are handled in turn, and new follow-ups are armed last.
bool ShowController::check_live_playback_ended() {
  _check_armed_follow_up();
  const bool ended = live_.refresh_playback_state();
  for (const PlaybackEvent& event : live_.take_events()) handle_playback_event(event);
  if (ended && live_.cues_playing() == 0) fading_ = false;
  // Armed only now: arming while the events above are handled one by one
  // would arm behind a cue the engine has already finished.
  if (std::exchange(rearm_, false)) _arm_ahead();
  return ended;
}

// Stops the live cues and the preview. Without a project the sound still stops, but no events are
// sent.
void ShowController::stop_audio() {
  silence();
  preview_.stop();
  if (!_project()) return;
  _emit_render(std::nullopt);
  _emit_status(STOPPED_STATUS, false);
  _emit_clear_clock();
}

// Clears all chain state and stops the engine without sending any event to the window; only the
// state listener is told, at once and not at the next poll.
void ShowController::silence() {
  reset_auto_follow();
  layers_.clear();
  faded_.clear();
  armed_.clear();
  rearm_ = false;
  live_.stop();
  fading_ = false;
  _notify_state();
}

void ShowController::fade_all() {
  // A hand-over the engine made since the last poll is learned first, so the
  // fade acts on the cue that sounds now.
  if (!fading_) check_live_playback_ended();
  // A chain ends with the fade: nothing may follow a cue that is fading out.
  reset_auto_follow();
  armed_.clear();
  rearm_ = false;
  // A paused cue is not sounding, so Fade All on a paused show takes the stop path below.
  const bool sounding = (!live_.current_tile_id().empty() && live_.is_playing()) ||
                        (!live_.layers().empty() && !live_.is_paused());
  if (fading_ || !sounding) {
    // A second Fade All during the fade, or nothing audible to fade: stop now
    // (a short ramp). The preview is left alone.
    live_.stop();
    fading_ = false;
    layers_.clear();
    faded_.clear();
    if (!_project()) return;
    _emit_render(std::nullopt);
    _emit_status(STOPPED_STATUS, false);
    _emit_clear_clock();
    return;
  }
  // The engine fades every live voice itself and reports the end.
  live_.fade_all(fade_all_seconds_);
  fading_ = true;
  // Marked one by one, so each cue's end is known as faded even if a new start clears fading_
  // first.
  for (const std::string& id : playing_tile_ids()) faded_.insert(id);
  if (_project()) _emit_status(FADING_STATUS, false);
}

bool ShowController::stop_project_playback_for_tile_update() {
  // A cue of another project does not count, so an edit in this one leaves it playing.
  if (!_project() || playing_tile_ids().empty()) return false;
  stop_audio();
  return true;
}

// Stops only the tiles that were edited, so the other cues play on.
bool ShowController::stop_project_playback_for_tile_update(const std::vector<int>& touched) {
  if (!_project()) return false;
  bool stopped = false;
  for (const int index : touched) {
    // The call stands before the "or": written the other way round, tiles after the first stopped
    // one would not be stopped.
    if (live_.tile_playing(live_tile_id(index))) stopped = stop_tile_playback(index) || stopped;
  }
  // As a whole stop does, so the headphones are not left playing what changed.
  if (stopped) preview_.stop();
  return stopped;
}

bool ShowController::stop_tile_playback(int index) {
  const std::string id = live_tile_id(index);
  // A hand-over since the last poll is learned first: the stop acts on what sounds.
  check_live_playback_ended();
  // Read before the stop, after which the engine may no longer name this cue as the current one.
  const bool normal = id == live_.current_tile_id();
  // Nothing of that tile sounds, so no state is changed and no event is sent by the steps below.
  if (!live_.stop_tile(id)) return false;
  faded_.erase(id);
  if (normal) {
    reset_auto_follow();
    armed_.clear();
    rearm_ = false;
  } else {
    // Only the layer's own entry goes; the normal cue keeps its chain and its armed follow-ups.
    _forget_layer(id);
  }
  if (live_.cues_playing() == 0) {
    fading_ = false;
    layers_.clear();
    faded_.clear();
    _emit_render(std::nullopt);
    _emit_status(STOPPED_STATUS, false);
    _emit_clear_clock();
  } else {
    _announce_all();
    if (fading_) _emit_status(FADING_STATUS, false);
  }
  return true;
}

void ShowController::prepare_project() {
  const Project* project = _project();
  if (!project) return;
  std::vector<CueRequest> cues;
  for (std::size_t i = 0; i < project->tiles.size(); ++i) {
    const AudioTile& tile = project->tiles[i];
    const std::optional<std::string> path =
        env_.resolve_audio_path ? env_.resolve_audio_path(tile.file_path) : std::nullopt;
    // A tile without a usable file is passed over quietly; the error is told when someone tries to
    // start it.
    if (path && is_usable_audio_file(*path)) cues.push_back(cue_for(static_cast<int>(i), tile, *path));
  }
  // A stream that cannot open now is opened (and its failure told) by the
  // first click instead.
  live_.open_stream();
  live_.preroll(cues);
}

void ShowController::release_project() { live_.drop_preroll(); }

// Gives the texts for one clock: the normal cue's, or the newest layer's when there is none.
// Nothing is returned when no cue of this project sounds.
std::optional<ShowClock> ShowController::clock_values() const {
  if (!tile_index_from_id(live_.current_tile_id())) {
    const std::optional<std::string> tile = _clock_tile();
    if (!tile) return std::nullopt;
    for (const CueProgress& layer : live_.layers()) {
      if (layer.tile_id != *tile) continue;
      return ShowClock{format_timecode(layer.position), format_timecode(layer.elapsed),
                       remaining_timecode(layer.remaining), format_timecode(layer.duration), live_.is_paused()};
    }
    // The layer ended between the two looks at the engine, so there is no clock to show.
    return std::nullopt;
  }
  return ShowClock{timecode_or_unknown(live_.get_playback_position()),
                   timecode_or_unknown(live_.get_segment_elapsed()),
                   remaining_timecode(live_.get_segment_remaining()),
                   timecode_or_unknown(live_.get_segment_duration()), live_.is_paused()};
}

// Adds one event per call: a clock, or a cleared clock when nothing of this project sounds.
void ShowController::refresh_clock() {
  if (!_project()) return;
  const std::optional<ShowClock> clock = clock_values();
  if (!clock) {
    _emit_clear_clock();
    return;
  }
  ShowEvent event;
  event.kind = ShowEvent::Kind::clock;
  event.clock = *clock;
  const auto fraction = [](double elapsed, double duration) {
    // 5 s of 20 s gives 0.25. A length of zero or less gives 0 and avoids a division by zero.
    return duration > 0 ? std::clamp(elapsed / duration, 0.0, 1.0) : 0.0;
  };
  if (tile_index_from_id(live_.current_tile_id())) {
    event.tile_progress.emplace_back(live_.current_tile_id(), fraction(live_.get_segment_elapsed().value_or(0.0),
                                                                       live_.get_segment_duration().value_or(0.0)));
  }
  // The clock follows a single cue, but each layer of this project gets a progress value of its
  // own.
  for (const CueProgress& layer : live_.layers()) {
    if (tile_index_from_id(layer.tile_id)) event.tile_progress.emplace_back(layer.tile_id, fraction(layer.elapsed, layer.duration));
  }
  events_.push_back(std::move(event));
}

}  // namespace vantrel
