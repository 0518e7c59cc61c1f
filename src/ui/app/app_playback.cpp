// Live playback: starting cues, auto-follow chains, stop, volume, the 60 ms
// poll, the early wake-up from the engine and the live clock.
#include <QApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <filesystem>
#include <system_error>

#include "core/audio/audio_file_gate.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {

std::string remaining_timecode(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds)) return "--:--";
  // A millisecond of slack so float noise on a whole second does not add one.
  return format_timecode(std::max(0.0, std::ceil(*seconds - 0.001)));
}

namespace {

std::string timecode_or_unknown(std::optional<double> seconds) {
  return seconds ? format_timecode(seconds) : std::string("--:--");
}

constexpr const char* FILE_NOT_FOUND = "The selected audio file could not be found.";

}  // namespace

std::string VantrelApp::_live_tile_id(int index) const {
  return current_project ? current_project->project_id + ":" + std::to_string(index) : std::string();
}

void VantrelApp::play_tile(int index) { _start_tile_playback(index, /*auto_trigger=*/false); }

void VantrelApp::_play_tile_shortcut(int index) {
  if (editor_active && !QApplication::activeModalWidget()) play_tile(index);
}

void VantrelApp::_end_chain_with_status(const std::string& message, bool is_error) {
  _reset_auto_follow();
  editor_screen->render_tiles(std::nullopt);
  editor_screen->update_playback_status(message, is_error);
  editor_screen->clear_playback_clock();
}

bool VantrelApp::_start_tile_playback(int index, bool auto_trigger,
                                      const std::vector<int>& chain_history) {
  if (!current_project || index < 0 ||
      index >= static_cast<int>(current_project->tiles.size())) {
    return false;
  }
  if (!preview_manager->current_file_path().empty() && !_preview_route_allowed().first) {
    preview_manager->stop();
  }
  audio_manager->stop();

  const AudioTile tile = current_project->tiles[static_cast<std::size_t>(index)];
  const std::optional<std::string> path = resolve_audio_path(tile.file_path);
  if (!path || !is_usable_audio_file(*path)) {
    _end_chain_with_status(FILE_NOT_FOUND, true);
    return false;
  }

  const AudioResult result =
      audio_manager->play(_live_tile_id(index), *path, tile.clip_start, tile.clip_end,
                          tile.fade_in, tile.fade_out, tile.loop_enabled, tile.gain_db);
  if (!result.ok) {
    _end_chain_with_status(result.message, true);
    return false;
  }
  if (auto_trigger) {
    auto_follow_history = chain_history;
    auto_follow_history.push_back(index);
  } else {
    auto_follow_history = {index};
  }
  const std::string& playing = audio_manager->current_tile_id();
  editor_screen->render_tiles(playing.empty() ? std::nullopt : std::optional<std::string>(playing));
  editor_screen->update_playback_status(_playback_status_message(index, auto_trigger));
  _refresh_live_playback_clock();
  return true;
}

std::string VantrelApp::_playback_status_message(int index, bool auto_trigger) const {
  if (!current_project || index < 0 || index >= static_cast<int>(current_project->tiles.size())) {
    return "Cue playing";
  }
  const auto& tiles = current_project->tiles;
  const AudioTile& tile = tiles[static_cast<std::size_t>(index)];
  const std::string prefix = tile.loop_enabled ? "Looping" : auto_trigger ? "Auto cue" : "Playing";
  const std::string label = tile.display_label(index);
  if (tile.next_tile_index && *tile.next_tile_index >= 0 &&
      *tile.next_tile_index < static_cast<int>(tiles.size())) {
    const int next = *tile.next_tile_index;
    return prefix + ": " + label + " then " +
           tiles[static_cast<std::size_t>(next)].display_label(next);
  }
  return prefix + ": " + label;
}

void VantrelApp::_handle_finished_playback(const std::string& previous_tile_id) {
  if (!current_project) {
    _reset_auto_follow();
    return;
  }
  const std::string error = audio_manager->last_playback_error();
  if (!error.empty()) {
    // The clock goes first here, so the failure keeps its colours on the card.
    _reset_auto_follow();
    editor_screen->render_tiles(std::nullopt);
    editor_screen->clear_playback_clock();
    editor_screen->update_playback_status(error, true);
    return;
  }
  const std::optional<int> ended = _tile_index_from_id(previous_tile_id);
  if (!ended) {
    _end_chain_with_status("No cue playing", false);
    return;
  }
  const AudioTile& tile = current_project->tiles[static_cast<std::size_t>(*ended)];
  if (!tile.next_tile_index) {
    _end_chain_with_status("No cue playing", false);
    return;
  }
  const int next = *tile.next_tile_index;
  if (next < 0 || next >= static_cast<int>(current_project->tiles.size())) {
    _end_chain_with_status("Auto-follow stopped: the next tile is no longer available.", true);
    return;
  }
  const std::vector<int> chain =
      auto_follow_history.empty() ? std::vector<int>{*ended} : auto_follow_history;
  if (std::find(chain.begin(), chain.end(), next) != chain.end()) {
    _end_chain_with_status("Auto-follow stopped: the linked cues create a loop.", true);
    return;
  }
  _start_tile_playback(next, /*auto_trigger=*/true, chain);
}

void VantrelApp::_reset_auto_follow() { auto_follow_history.clear(); }

std::optional<int> VantrelApp::_tile_index_from_id(const std::string& tile_id) const {
  if (!current_project || tile_id.empty()) return std::nullopt;
  const std::string prefix = current_project->project_id + ":";
  if (tile_id.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = tile_id.substr(tile_id.rfind(':') + 1);
  int index = -1;
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), last, index);
  if (digits.empty() || ec != std::errc() || ptr != last) return std::nullopt;
  if (index < 0 || index >= static_cast<int>(current_project->tiles.size())) return std::nullopt;
  return index;
}

bool VantrelApp::_stop_project_playback_for_tile_update() {
  if (!current_project || !_tile_index_from_id(audio_manager->current_tile_id())) return false;
  stop_audio();
  return true;
}

void VantrelApp::stop_audio() {
  _reset_auto_follow();
  audio_manager->stop();
  preview_manager->stop();
  if (!current_project) return;
  editor_screen->render_tiles(std::nullopt);
  editor_screen->update_playback_status("Playback stopped");
  editor_screen->clear_playback_clock();
}

void VantrelApp::change_volume(double volume) {
  audio_manager->set_volume(volume);
  project_manager->settings.volume = _live_volume_for_settings();
  // A drag moves the slider dozens of times a second and each settings write
  // ends in an fsync on this thread, while a cue may be playing: the value is
  // written once, when the slider has rested for a moment.
  volume_save_timer_->start();
}

void VantrelApp::_save_volume_setting() {
  try {
    project_manager->save_settings();
  } catch (const std::exception&) {
    // Not shown: the new volume stays in effect and is written again on close.
  }
}

void VantrelApp::_refresh_live_playback_clock() {
  if (!current_project) return;
  if (!_tile_index_from_id(audio_manager->current_tile_id())) {
    editor_screen->clear_playback_clock();
    return;
  }
  editor_screen->update_playback_clock(
      timecode_or_unknown(audio_manager->get_playback_position()),
      timecode_or_unknown(audio_manager->get_segment_elapsed()),
      remaining_timecode(audio_manager->get_segment_remaining()),
      timecode_or_unknown(audio_manager->get_segment_duration()), audio_manager->is_paused());
}

void VantrelApp::_check_live_playback_ended() {
  const std::string previous = audio_manager->current_tile_id();
  if (audio_manager->refresh_playback_state()) _handle_finished_playback(previous);
}

void VantrelApp::_poll_audio_state() {
  // Re-arm first so that a failing step never stops the poll for good.
  if (poll_timer_ && !window_closed_) poll_timer_->start(playback_poll_interval_ms);
  preview_manager->refresh_playback_state();
  _check_live_playback_ended();
  _refresh_live_playback_clock();
  if (QApplication::activeModalWidget()) return;
  _deliver_update_result();  // update check results (app_help.cpp)
}

void VantrelApp::set_early_playback_wake(bool enabled) {
  if (!enabled) {
    audio_manager->set_finished_listener({});
    return;
  }
  // Runs on the engine's notification thread: only post, never touch the
  // engine or a widget there. The queued call runs on the event loop (also
  // inside a dialog's loop, as the poll does), so a follow-up starts as soon
  // as the previous stream has played its last buffer instead of at the
  // next poll.
  audio_manager->set_finished_listener([this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (window_closed_) return;
          run_guarded("playback ended", [this] {
            _check_live_playback_ended();
            _refresh_live_playback_clock();
          });
        },
        Qt::QueuedConnection);
  });
}

}  // namespace vantrel
