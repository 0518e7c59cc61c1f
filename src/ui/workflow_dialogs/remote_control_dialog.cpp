/*
 * Edits a pending copy of the remote control settings while showing what the server is doing. The
 * widgets themselves hold the pending values: choice() gathers them and submit() passes them to
 * the save callback, so a change that is not saved has no effect outside the dialog. A timer calls
 * refresh() to pull the server state and last message through two further callbacks. Each callback
 * is tested before it is called and may be left unset.
 */
#include "ui/workflow_dialogs/remote_control_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "core/remote/remote_access.h"
#include "core/remote/remote_dispatch.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

namespace {
constexpr int REFRESH_MS = 250;

QLabel* field_label(const QString& text, QWidget* parent) {
  return make_label(text, body_font(11), "muted", parent);
}

// Builds one line per address, padded to 26 characters so that the meanings line up: an address of
// 16 characters gets 10 spaces, then the two that separate the columns. A longer address is not
// cut, it only pushes its meaning to the right. The alignment relies on the monospace font and the
// unwrapped lines of the text box.
QString address_list() {
  QString text;
  for (const auto& [address, meaning] : remote_address_table()) {
    text += to_qstring(address).leftJustified(26) + "  " + to_qstring(meaning) + "\n";
  }
  text += "Replies: /vantrel/reply/<address> with \"ok\" or an error word and sentence.";
  return text;
}
}  // namespace

RemoteControlDialog::RemoteControlDialog(QWidget* parent, RemoteControlOptions options)
    : ModalDialog(parent, QStringLiteral("Remote Control"), WIDTH), options_(std::move(options)) {
  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(QStringLiteral("Fire cues from a Stream Deck, a tablet or a script"),
                             display_font(15), "text", container()));
  body->addSpacing(14);

  enabled_box_ = new QCheckBox(QStringLiteral("Remote control on"), container());
  enabled_box_->setAccessibleName(enabled_box_->text());
  enabled_box_->setChecked(options_.current.enabled);
  body->addWidget(enabled_box_);
  server_state_label_ = make_label(QString(), body_font(10), "muted", container());
  server_state_label_->setAccessibleName(QStringLiteral("Server state"));
  body->addWidget(server_state_label_);

  body->addSpacing(12);
  QLabel* port_caption = field_label(QStringLiteral("Port"), container());
  body->addWidget(port_caption);
  port_box_ = new QSpinBox(container());
  // The range must be set before the value. A new spin box allows 0 to 99, so a port of 53100 set
  // first would be clamped to 99. A stored port outside the allowed range is clamped to its
  // nearest end in the same way.
  port_box_->setRange(REMOTE_MIN_PORT, REMOTE_MAX_PORT);
  port_box_->setValue(options_.current.port);
  port_box_->setAccessibleName(QStringLiteral("Port"));
  port_box_->setMaximumWidth(140);
  port_caption->setBuddy(port_box_);
  body->addWidget(port_box_);

  body->addSpacing(12);
  network_box_ = new QCheckBox(QStringLiteral("Allow other computers on the network"), container());
  network_box_->setAccessibleName(network_box_->text());
  // Set before the toggled signal is connected, so opening the dialog with the network already
  // allowed does not run the handler.
  network_box_->setChecked(options_.current.allow_network);
  body->addWidget(network_box_);

  auto* pass_row = new QHBoxLayout();
  QLabel* pass_caption = field_label(QStringLiteral("Passcode"), container());
  pass_row->addWidget(pass_caption);
  passcode_field_ = new QLineEdit(to_qstring(options_.current.passcode), container());
  // The text comes only from the stored settings or from make_passcode; it can be selected and
  // copied but not typed over.
  passcode_field_->setReadOnly(true);
  passcode_field_->setAccessibleName(QStringLiteral("Passcode"));
  passcode_field_->setMaximumWidth(120);
  pass_caption->setBuddy(passcode_field_);
  pass_row->addWidget(passcode_field_);
  regenerate_button_ = make_button(QStringLiteral("Regenerate"), "secondary", true, container());
  regenerate_button_->setAccessibleName(QStringLiteral("Regenerate passcode"));
  pass_row->addWidget(regenerate_button_);
  pass_row->addStretch(1);
  body->addLayout(pass_row);
  QLabel* pass_help = make_label(
      QStringLiteral("Off: only this computer can connect, with no passcode. On: every remote first sends "
                     "/vantrel/connect with the passcode. A connection belongs to its address: anyone who can "
                     "send from a connected address can fire cues."),
      body_font(10), "muted", container());
  pass_help->setWordWrap(true);
  body->addWidget(pass_help);

  body->addSpacing(12);
  QLabel* address_caption = field_label(QStringLiteral("Addresses"), container());
  body->addWidget(address_caption);
  address_text_ = new QPlainTextEdit(address_list(), container());
  address_text_->setReadOnly(true);
  address_text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  address_text_->setFont(QFont(QStringLiteral("monospace"), 9));
  address_text_->setAccessibleName(QStringLiteral("Addresses"));
  address_text_->setFixedHeight(170);
  address_caption->setBuddy(address_text_);
  body->addWidget(address_text_);

  body->addSpacing(12);
  body->addWidget(field_label(QStringLiteral("Last message received"), container()));
  last_message_label_ = make_label(QString(), body_font(10), "text", container());
  last_message_label_->setAccessibleName(QStringLiteral("Last message received"));
  last_message_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->addWidget(last_message_label_);

  body->addSpacing(12);
  status_ = make_label(QString(), body_font(10), "#F0B6B6", container());
  status_->setWordWrap(true);
  status_->setAccessibleName(QStringLiteral("Remote control status"));
  body->addWidget(status_);
  body->addSpacing(8);

  auto* buttons = new QHBoxLayout();
  save_button_ = make_button(QStringLiteral("Save remote control"), "primary", false, container());
  close_button_ = make_button(QStringLiteral("Close"), "secondary", false, container());
  for (QPushButton* button : {save_button_, close_button_}) button->setAccessibleName(button->text());
  buttons->addWidget(save_button_);
  buttons->addStretch(1);
  buttons->addWidget(close_button_);
  body->addLayout(buttons);

  // Since only an empty field triggers a new passcode, switching the box off and on again keeps
  // the existing one, and remotes need no new passcode.
  connect(network_box_, &QCheckBox::toggled, this, [this](bool on) {
    // The passcode is made the first time the network is allowed.
    if (on && passcode_field_->text().isEmpty() && options_.make_passcode) regenerate_passcode();
    _update_passcode_row();
  });
  connect(regenerate_button_, &QPushButton::clicked, this, [this] { regenerate_passcode(); });
  connect(save_button_, &QPushButton::clicked, this, [this] { submit(); });
  connect(close_button_, &QPushButton::clicked, this, [this] { cancel(); });
  // The timer is a child of the dialog and is destroyed with it. Its callbacks run on the user
  // interface thread, so a slow server_state or last_message would stall the window at every tick.
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(REFRESH_MS);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
  refresh_timer_->start();
  // The handler above has not run yet, so the row's first enabled state is set here.
  _update_passcode_row();
  // Fills both labels at once instead of leaving them blank until the first tick.
  refresh();
}

// The values fill RemoteControlChoice by position, so their order must match its fields; swapping
// the two check boxes would still compile. The passcode is included even when the network is not
// allowed, which lets the save callback keep it for later.
RemoteControlChoice RemoteControlDialog::choice() const {
  return {enabled_box_->isChecked(), port_box_->value(), network_box_->isChecked(),
          passcode_field_->text().toStdString()};
}

// Changes only the field. The new passcode reaches the save callback with the next submit(), and
// closing without saving drops it.
void RemoteControlDialog::regenerate_passcode() {
  if (options_.make_passcode) passcode_field_->setText(to_qstring(options_.make_passcode()));
  status_->setText(QStringLiteral("Save to use the new passcode; connected remotes must connect again."));
}

void RemoteControlDialog::_update_passcode_row() {
  const bool on = network_box_->isChecked();
  // Disabling greys the field but leaves its text, so choice() still returns the passcode.
  passcode_field_->setEnabled(on);
  regenerate_button_->setEnabled(on);
}

void RemoteControlDialog::refresh() {
  if (options_.server_state) server_state_label_->setText(to_qstring(options_.server_state()));
  if (options_.last_message) {
    // Text and sender come from a single call, so they belong to the same message.
    const auto [text, sender] = options_.last_message();
    last_message_label_->setText(text.empty() ? QStringLiteral("None yet")
                                              : to_qstring(text + "  from " + sender));
  }
}

// Hands the current choice to the save callback. On failure its message is shown and the dialog
// stays open with the entered values, ready for another try; on success the dialog ends with the
// enabled state as its result, so a result of false means saved with remote control off, not
// cancelled.
void RemoteControlDialog::submit() {
  if (!options_.save) return;
  const auto [ok, message] = options_.save(choice());
  // Success also clears what an earlier failure or a new passcode left here.
  status_->setText(ok ? QString() : to_qstring(message));
  // Saving can start or stop the server, so its state is read again without waiting for the timer,
  // after a failure too.
  refresh();
  if (ok) finish(choice().enabled);
}

}  // namespace vantrel
