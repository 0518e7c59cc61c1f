#pragma once
// Chooses the live output, the headphone-preview output and the preview
// volume. The rules of a save (outputs differ, audio stopped, roll-back)
// belong to the controller; this dialog only shows the message it returns.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "ui/dialogs/modal_dialog.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;

namespace vantrel {

struct AudioOutputsOptions {
  std::vector<AudioOutput> devices;
  std::string live_id;     // empty: the system's default output
  std::string preview_id;  // empty: preview off
  double preview_volume = 0.5;
  std::function<std::pair<bool, std::string>(const std::string& live_id,
                                             const std::string& preview_id, double preview_volume)>
      save;
  // Seconds of Fade All on the live output; stored after the outputs.
  double fade_all_seconds = 1.0;
  std::function<std::pair<bool, std::string>(double seconds)> save_fade_all;
};

class AudioOutputsDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 720;
  static constexpr const char* SYSTEM_DEFAULT_LABEL = "System default output";
  static constexpr const char* PREVIEW_OFF_LABEL = "Preview off";
  static constexpr const char* UNAVAILABLE_LABEL = "Unavailable saved output — select a connected device";
  // Group headings when the desktop sound server offers its sinks.
  static constexpr const char* SERVER_GROUP_LABEL = "Desktop sound server";
  static constexpr const char* OTHER_GROUP_LABEL = "Other audio outputs";

  AudioOutputsDialog(QWidget* parent, AudioOutputsOptions options);

  // True once saved; no value after Cancel.
  bool saved() const { return has_result(); }
  void submit();

  // label → route id, item for item as the combo box shows them (group
  // headings, which cannot be chosen, included)
  using Choices = std::vector<std::pair<std::string, std::string>>;
  const Choices& live_choices() const { return live_choices_; }
  const Choices& preview_choices() const { return preview_choices_; }
  QComboBox* live_combo() const { return live_combo_; }
  QComboBox* preview_combo() const { return preview_combo_; }
  QSlider* volume_slider() const { return volume_slider_; }
  QDoubleSpinBox* fade_all_box() const { return fade_all_box_; }
  QLabel* status_label() const { return status_; }
  QPushButton* save_button() const { return save_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }

 private:
  QComboBox* _build_choice(const QString& label, Choices& choices, const std::string& first_label,
                           const std::string& in_use);

  AudioOutputsOptions options_;
  Choices live_choices_;
  Choices preview_choices_;
  QComboBox* live_combo_ = nullptr;
  QComboBox* preview_combo_ = nullptr;
  QSlider* volume_slider_ = nullptr;
  QDoubleSpinBox* fade_all_box_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

}  // namespace vantrel
