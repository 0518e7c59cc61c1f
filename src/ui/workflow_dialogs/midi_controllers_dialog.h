#pragma once
// "MIDI Controllers": the ports seen with their state and layout, the pads
// for Stop, Fade All and the master volume (learnt, cleared), and what the
// settings reader left out or the ports did. Each change is saved at once
// (the hardware belongs to this computer, not to a project).
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/midi/midi_controllers.h"
#include "ui/dialogs/midi_learn_row.h"
#include "ui/dialogs/modal_dialog.h"

class QCheckBox;
class QComboBox;
class QSpinBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace vantrel {

struct MidiControllersOptions {
  std::function<std::vector<MidiPortState>()> ports;
  // The sentences of the settings reader, then the ports' news.
  std::function<std::vector<std::string>()> messages;
  std::function<MidiSettings()> settings;
  // Saves and applies; false and why when the settings file could not be written.
  std::function<std::pair<bool, std::string>(const MidiSettings&)> save;
  std::function<void()> begin_learn;
  std::function<void()> cancel_learn;
  std::function<std::optional<MidiLearnt>()> take_learnt;
  // The double-GO guard of every surface, in ms (0: off), and its saving.
  int double_go_ms = 0;
  std::function<std::pair<bool, std::string>(int)> save_double_go;
};

class MidiControllersDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 720;
  static constexpr int REFRESH_MS = 250;
  MidiControllersDialog(QWidget* parent, MidiControllersOptions options);

  void refresh();
  // The layout for the port selected in the list.
  void choose_layout(MidiProfile profile);

  QListWidget* port_list() const { return port_list_; }
  QComboBox* layout_combo() const { return layout_combo_; }
  MidiLearnRow* stop_row() const { return stop_row_; }
  MidiLearnRow* fade_row() const { return fade_row_; }
  MidiLearnRow* volume_row() const { return volume_row_; }
  QCheckBox* double_go_box() const { return double_go_box_; }
  QSpinBox* double_go_ms() const { return double_go_ms_; }
  void save_double_go();
  QPlainTextEdit* messages_text() const { return messages_; }
  QLabel* status_label() const { return status_; }
  QPushButton* close_button() const { return close_button_; }

 private:
  MidiLearnCallbacks _learn_for(MidiAction action);
  void _sync_layout_combo();
  bool _save(const MidiSettings& settings);

  MidiControllersOptions options_;
  std::vector<MidiPortState> shown_ports_;
  QListWidget* port_list_ = nullptr;
  QComboBox* layout_combo_ = nullptr;
  MidiLearnRow* stop_row_ = nullptr;
  MidiLearnRow* fade_row_ = nullptr;
  MidiLearnRow* volume_row_ = nullptr;
  QPlainTextEdit* messages_ = nullptr;
  QCheckBox* double_go_box_ = nullptr;
  QSpinBox* double_go_ms_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* close_button_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
};

// What a learnt press does to the settings for `action`: the new settings,
// or why the press cannot do it.
std::variant<MidiSettings, std::string> learn_into(const MidiSettings& settings, const MidiLearnt& learnt,
                                                   const MidiAction& action);

}  // namespace vantrel
