// Live playback: stop, volume, the 60 ms poll and the live clock.
#include <QApplication>
#include <QTimer>

#include <charconv>

#include "core/project_manager.h"
#include "core/routed_audio.h"
#include "core/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {

namespace {
std::string timecode_or_unknown(std::optional<double> seconds) {
  return seconds ? format_timecode(seconds) : std::string("--:--");
}
}  // namespace

void VantrelApp::play_tile(int index) {
  // Starting cues comes with the playback actions; until then a click on a
  // tile leaves the live engine untouched.
  (void)index;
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
      timecode_or_unknown(audio_manager->get_segment_remaining()),
      timecode_or_unknown(audio_manager->get_segment_duration()), audio_manager->is_paused());
}

void VantrelApp::_poll_audio_state() {
  // Re-arm first so that a failing step never stops the poll for good.
  if (poll_timer_ && !window_closed_) poll_timer_->start(playback_poll_interval_ms);
  preview_manager->refresh_playback_state();
  const std::string previous = audio_manager->current_tile_id();
  if (audio_manager->refresh_playback_state() && current_project) {
    _reset_auto_follow();
    editor_screen->render_tiles(std::nullopt);
    const std::string& error = audio_manager->last_playback_error();
    editor_screen->update_playback_status(error.empty() ? "No cue playing" : error, !error.empty());
    editor_screen->clear_playback_clock();
    (void)previous;
  }
  _refresh_live_playback_clock();
  if (QApplication::activeModalWidget()) return;
  _deliver_update_result();  // update check results (app_help.cpp)
}

}  // namespace vantrel
