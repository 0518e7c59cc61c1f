#pragma once
// An editor screen's callbacks that do nothing, for tests and benchmarks
// that look at layout and sizing rather than at what a click calls.
#include <string>
#include <utility>

#include "ui/screens/project_editor_screen.h"

namespace vantrel::testing {

inline EditorCallbacks no_op_editor_callbacks() {
  EditorCallbacks cb;
  cb.back_to_manager = cb.project_settings = cb.toggle_operator_mode = cb.toggle_compact_mode =
      cb.toggle_fullscreen = cb.pre_show_check = cb.audio_outputs = cb.export_current = cb.undo =
          cb.redo = cb.recovery = cb.stop_audio = [] {};
  cb.volume_changed = [](double) {};
  cb.play_tile = cb.edit_tile = cb.copy_tile = cb.paste_tile = cb.clear_tile = [](int) {};
  cb.save_notes = [](const std::string&) {};
  cb.assign_file_to_tile = [](int, const std::string&) { return std::make_pair(true, std::string()); };
  cb.move_tile = [](int, int) {};
  return cb;
}

}  // namespace vantrel::testing
