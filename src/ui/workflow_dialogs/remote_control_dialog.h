#pragma once
// Remote control over OSC: on/off, port, network access with its passcode,
// the addresses a remote can send, and the last message received. Saving
// hands the choice to the window, which starts or stops the server.
#include <functional>
#include <string>
#include <utility>

#include "ui/dialogs/modal_dialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace vantrel {

struct RemoteControlChoice {
  bool enabled = false;
  int port = 53100;
  bool allow_network = false;
  std::string passcode;
};

struct RemoteControlOptions {
  RemoteControlChoice current;
  // "Listening on 127.0.0.1:53100", "Off", or why the server is not running.
  std::function<std::string()> server_state;
  // The last message and its sender, "" when none yet.
  std::function<std::pair<std::string, std::string>()> last_message;
  std::function<std::pair<bool, std::string>(const RemoteControlChoice&)> save;
  std::function<std::string()> make_passcode;
};

class RemoteControlDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 720;
  RemoteControlDialog(QWidget* parent, RemoteControlOptions options);

  RemoteControlChoice choice() const;
  void submit();
  void regenerate_passcode();
  // Reads the server's state and last message again (a timer does it while open).
  void refresh();

  QCheckBox* enabled_box() const { return enabled_box_; }
  QSpinBox* port_box() const { return port_box_; }
  QCheckBox* network_box() const { return network_box_; }
  QLineEdit* passcode_field() const { return passcode_field_; }
  QPushButton* regenerate_button() const { return regenerate_button_; }
  QPlainTextEdit* address_text() const { return address_text_; }
  QLabel* last_message_label() const { return last_message_label_; }
  QLabel* server_state_label() const { return server_state_label_; }
  QLabel* status_label() const { return status_; }
  QPushButton* save_button() const { return save_button_; }
  QPushButton* close_button() const { return close_button_; }

 private:
  void _update_passcode_row();

  RemoteControlOptions options_;
  QCheckBox* enabled_box_ = nullptr;
  QSpinBox* port_box_ = nullptr;
  QCheckBox* network_box_ = nullptr;
  QLineEdit* passcode_field_ = nullptr;
  QPushButton* regenerate_button_ = nullptr;
  QPlainTextEdit* address_text_ = nullptr;
  QLabel* last_message_label_ = nullptr;
  QLabel* server_state_label_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
};

}  // namespace vantrel
