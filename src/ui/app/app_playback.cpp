// Live playback: the window's side of the show controller: posting the
// operator's commands, rendering the controller's events, the 60 ms poll,
// the early wake-up from the engine and the volume setting.
#include <QApplication>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyleHints>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {

// The show's rules live in the controller; the window posts the operator's
// commands into its queue, runs them at once and renders what they changed.

void VantrelApp::play_tile(int index) {
  _cancel_tile_restart();
  show_controller->post({ShowCommand::Kind::play_tile, index});
  _drain_show();
}

void VantrelApp::click_tile(int index) {
  const auto playing_now = [this](int tile) {
    const std::vector<std::string> ids = show_controller->playing_tile_ids();
    return std::find(ids.begin(), ids.end(), show_controller->live_tile_id(tile)) != ids.end() &&
           !audio_manager->is_paused();
  };
  if (!playing_now(index)) {
    play_tile(index);
    return;
  }
  // The first click of a double or triple click on the cue the room hears:
  // wait to see whether it was one.
  if (!restart_timer_) {
    restart_timer_ = new QTimer(this);
    restart_timer_->setSingleShot(true);
    connect(restart_timer_, &QTimer::timeout, this, [this, playing_now] {
      const int index = std::exchange(restart_index_, -1);
      run_guarded("play tile", [&] {
        // Only the cue that was clicked, and only while it still plays: a stop
        // or another start in the meantime (remote, a chain) wins.
        if (playing_now(index)) play_tile(index);
      });
    });
  }
  restart_index_ = index;
  restart_timer_->start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

bool VantrelApp::tile_restart_pending() const { return restart_timer_ && restart_timer_->isActive(); }

void VantrelApp::_cancel_tile_restart() {
  if (restart_timer_) restart_timer_->stop();
  restart_index_ = -1;
}

bool VantrelApp::_dialog_open() const {
  return QApplication::activeModalWidget() != nullptr || !ModalDialog::open_over(this).empty();
}

void VantrelApp::_play_tile_shortcut(int index) {
  // Also behind a dialog: a cue fired from the keyboard is the operator's choice.
  if (editor_active) play_tile(index);
}

void VantrelApp::stop_tile(int index) {
  _cancel_tile_restart();
  show_controller->post({ShowCommand::Kind::stop_tile, index});
  _drain_show();
}

void VantrelApp::stop_audio() {
  _cancel_tile_restart();
  show_controller->post({ShowCommand::Kind::stop});
  _drain_show();
}

void VantrelApp::fade_all() {
  _cancel_tile_restart();
  show_controller->post({ShowCommand::Kind::fade_all});
  _drain_show();
}

void VantrelApp::_drain_show() {
  show_controller->process_commands();
  _render_show_events();
}

void VantrelApp::_render_show_events() {
  for (const ShowEvent& event : show_controller->take_events()) {
    if (event.kind == ShowEvent::Kind::volume) {
      _show_remote_volume(event.value);
      continue;
    }
    // A project closed since the event was made has nothing to show it on.
    if (!current_project) continue;
    switch (event.kind) {
      case ShowEvent::Kind::render_tiles:
        editor_screen->render_tiles(event.playing_tile_id, event.playing_tile_ids);
        break;
      case ShowEvent::Kind::status:
        editor_screen->update_playback_status(event.text, event.is_error);
        break;
      case ShowEvent::Kind::clock:
        editor_screen->update_playback_clock(event.clock.position, event.clock.elapsed,
                                             event.clock.remaining, event.clock.total,
                                             event.clock.paused);
        editor_screen->set_tiles_progress(event.tile_progress);
        break;
      case ShowEvent::Kind::clear_clock:
        editor_screen->clear_playback_clock();
        break;
      case ShowEvent::Kind::volume:
        break;
    }
  }
  _update_midi_pads();  // app_midi.cpp
}

void VantrelApp::_reset_auto_follow() { show_controller->reset_auto_follow(); }

std::optional<int> VantrelApp::_tile_index_from_id(const std::string& tile_id) const {
  return show_controller->tile_index_from_id(tile_id);
}

bool VantrelApp::_stop_project_playback_for_tile_update(const std::vector<int>& touched) {
  const bool stopped = show_controller->stop_project_playback_for_tile_update(touched);
  _render_show_events();
  return stopped;
}

void VantrelApp::change_volume(double volume) {
  // Through the controller, so a running Fade All ramps from the new value.
  show_controller->set_live_volume(volume);
  project_manager->settings.volume = _live_volume_for_settings();
  // A drag moves the slider dozens of times a second and each settings write
  // ends in an fsync on this thread, while a cue may be playing: the value is
  // written once, when the slider has rested for a moment.
  volume_save_timer_->start();
}

void VantrelApp::_show_remote_volume(double volume) {
  // As if the slider had moved there: shown, and saved once it rests.
  QSlider* slider = editor_screen->volume_slider();
  const QSignalBlocker quiet(slider);
  slider->setValue(static_cast<int>(std::lround(volume * 100.0)));
  editor_screen->volume_label()->setText(QString("%1%").arg(slider->value()));
  project_manager->settings.volume = _live_volume_for_settings();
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
  show_controller->refresh_clock();
  _render_show_events();
}

void VantrelApp::_poll_audio_state() {
  // Re-arm first so that a failing step never stops the poll for good.
  if (poll_timer_ && !window_closed_) poll_timer_->start(playback_poll_interval_ms);
  preview_manager->refresh_playback_state();
  show_controller->poll();
  _render_show_events();
  if (_dialog_open()) return;
  _deliver_update_result();  // update check results (app_help.cpp)
}

void VantrelApp::set_early_playback_wake(bool enabled) {
  show_controller->set_early_wake(enabled);
}

}  // namespace vantrel
