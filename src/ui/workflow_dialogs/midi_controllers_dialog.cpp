/*
 * Shows the MIDI ports with their layouts, lets the operator learn pads for three actions, and
 * edits the double-GO guard. The dialog reaches the outside through the callbacks in options_ and
 * keeps no settings copy between calls. A change to a layout or a mapping reads the settings
 * afresh, alters that copy and passes it to _save, which then refreshes the widgets. A timer runs
 * the same refresh, so ports that come or go show up without a click. shown_ports_ mirrors the
 * rows of the port list, and a row number means something only against it.
 */
#include "ui/workflow_dialogs/midi_controllers_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/show/show_controller.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

namespace {

// One list row, such as "key  —  api, connected, layout, lights on". The lights are mentioned only
// while the port is present, so a port that is gone never claims to be lit.
QString port_line(const MidiPortState& p) {
  QString line = to_qstring(p.key) + QStringLiteral("  \u2014  ") + to_qstring(p.api) + QStringLiteral(", ");
  line += p.present ? QStringLiteral("connected") : QStringLiteral("gone");
  line += QStringLiteral(", ") + QString::fromUtf8(profile_name(p.profile));
  if (p.present && !p.lights.empty()) line += QStringLiteral(", lights on");
  return line;
}

}  // namespace

// Pure function: it works on a copy and leaves saving to the caller, so a refused press changes
// nothing. The string alternative of the result is the refusal, ready to show to the operator.
std::variant<MidiSettings, std::string> learn_into(const MidiSettings& settings, const MidiLearnt& learnt,
                                                   const MidiAction& action) {
  // A volume needs a range of values, so a trigger other than a CC is turned down here. The other
  // actions take whatever trigger was learnt.
  if (action.kind == MidiAction::Kind::volume && learnt.trigger.kind != MidiTrigger::Kind::cc) {
    return std::string("Only a knob or fader (a CC) can set the volume.");
  }
  MidiSettings out = settings;
  out.set_binding({learnt.port, learnt.trigger, action});
  return out;
}

MidiControllersDialog::MidiControllersDialog(QWidget* parent, MidiControllersOptions options)
    : ModalDialog(parent, QStringLiteral("MIDI Controllers"), WIDTH), options_(std::move(options)) {
  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(QStringLiteral("Fire, stop and fade cues from pad controllers"), display_font(15),
                             "text", container()));
  body->addSpacing(12);

  QLabel* ports_caption = make_label(QStringLiteral("Ports"), body_font(11), "muted", container());
  body->addWidget(ports_caption);
  port_list_ = new QListWidget(container());
  port_list_->setAccessibleName(QStringLiteral("MIDI ports"));
  port_list_->setFixedHeight(110);
  // Long port names elide in the middle (whole in the tooltip), never widening the dialog.
  port_list_->setTextElideMode(Qt::ElideMiddle);
  port_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ports_caption->setBuddy(port_list_);
  body->addWidget(port_list_);

  auto* layout_row = new QHBoxLayout();
  QLabel* layout_caption = make_label(QStringLiteral("Layout"), body_font(11), "muted", container());
  layout_row->addWidget(layout_caption);
  layout_combo_ = new QComboBox(container());
  layout_combo_->setAccessibleName(QStringLiteral("Layout"));
  // The enum value travels as item data, so the handlers below and _sync_layout_combo find a
  // profile by value and do not depend on the order of the entries.
  for (MidiProfile p : ALL_MIDI_PROFILES) {
    layout_combo_->addItem(QString::fromUtf8(profile_name(p)), static_cast<int>(p));
  }
  layout_caption->setBuddy(layout_combo_);
  layout_row->addWidget(layout_combo_, 1);
  body->addLayout(layout_row);
  QLabel* layout_help = make_label(
      QStringLiteral("A layout maps the pads to tiles 1\u201330 in reading order and lights them; a tile's own pad "
                     "is learnt in its editor."),
      body_font(10), "muted", container());
  layout_help->setWordWrap(true);
  body->addWidget(layout_help);

  body->addSpacing(12);
  // Each row gets callbacks bound to its own action, so the three rows share one learning path and
  // differ only in what they bind.
  stop_row_ = new MidiLearnRow(QStringLiteral("Stop"), _learn_for({MidiAction::Kind::stop, 0}), container());
  fade_row_ = new MidiLearnRow(QStringLiteral("Fade All"), _learn_for({MidiAction::Kind::fade_all, 0}), container());
  volume_row_ =
      new MidiLearnRow(QStringLiteral("Master volume"), _learn_for({MidiAction::Kind::volume, 0}), container());
  for (MidiLearnRow* row : {stop_row_, fade_row_, volume_row_}) body->addWidget(row);

  body->addSpacing(12);
  auto* guard_row = new QHBoxLayout();
  double_go_box_ = new QCheckBox(QStringLiteral("Ignore a second GO of the same tile within"), container());
  double_go_box_->setAccessibleName(QStringLiteral("Ignore a second GO of the same tile"));
  double_go_box_->setChecked(options_.double_go_ms > 0);
  double_go_ms_ = new QSpinBox(container());
  double_go_ms_->setRange(MIN_DOUBLE_GO_GUARD_MS, MAX_DOUBLE_GO_GUARD_MS);
  double_go_ms_->setSingleStep(50);
  double_go_ms_->setSuffix(QStringLiteral(" ms"));
  // A guard of 0 means off, but the spin box still needs a usable time for when the box is ticked,
  // hence 300. With double_go_ms 450 the box is ticked and shows 450; with 0 it is unticked and
  // the greyed field shows 300.
  double_go_ms_->setValue(options_.double_go_ms > 0 ? options_.double_go_ms : 300);
  double_go_ms_->setAccessibleName(QStringLiteral("Double-GO time"));
  double_go_ms_->setEnabled(double_go_box_->isChecked());
  guard_row->addWidget(double_go_box_);
  guard_row->addWidget(double_go_ms_);
  guard_row->addStretch(1);
  body->addLayout(guard_row);
  QLabel* guard_help = make_label(
      QStringLiteral("For clicks, Alt keys, remote control and pads alike. Off, a quick second click restarts "
                     "the tile."),
      body_font(10), "muted", container());
  guard_help->setWordWrap(true);
  body->addWidget(guard_help);

  body->addSpacing(12);
  QLabel* messages_caption = make_label(QStringLiteral("Messages"), body_font(11), "muted", container());
  body->addWidget(messages_caption);
  messages_ = new QPlainTextEdit(container());
  messages_->setReadOnly(true);
  messages_->setAccessibleName(QStringLiteral("MIDI messages"));
  messages_->setFixedHeight(110);
  messages_caption->setBuddy(messages_);
  body->addWidget(messages_);

  status_ = make_label(QString(), body_font(10), "#F0B6B6", container());
  status_->setWordWrap(true);
  status_->setAccessibleName(QStringLiteral("MIDI status"));
  body->addWidget(status_);
  body->addSpacing(8);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  close_button_ = make_button(QStringLiteral("Close"), "secondary", false, container());
  close_button_->setAccessibleName(close_button_->text());
  buttons->addWidget(close_button_);
  body->addLayout(buttons);

  connect(close_button_, &QPushButton::clicked, this, [this] { cancel(); });
  connect(double_go_box_, &QCheckBox::toggled, this, [this](bool on) {
    double_go_ms_->setEnabled(on);
    save_double_go();
  });
  // editingFinished comes on Enter or when the field loses focus, so a half-typed number is not
  // saved.
  connect(double_go_ms_, &QSpinBox::editingFinished, this, [this] { save_double_go(); });
  connect(port_list_, &QListWidget::currentRowChanged, this, [this](int) { _sync_layout_combo(); });
  // activated fires for the operator's choice only. _sync_layout_combo sets the index from code,
  // and with currentIndexChanged here that would save a layout on merely selecting another port.
  connect(layout_combo_, &QComboBox::activated, this, [this](int index) {
    choose_layout(static_cast<MidiProfile>(layout_combo_->itemData(index).toInt()));
  });
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(REFRESH_MS);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
  refresh_timer_->start();
  // Fills the widgets at once; the first tick comes only after REFRESH_MS.
  refresh();
}

// The callbacks capture this and take the action by value. They must not be called after the
// dialog is gone.
MidiLearnCallbacks MidiControllersDialog::_learn_for(MidiAction action) {
  MidiLearnCallbacks c;
  c.mapping = [this, action]() -> std::string {
    const auto b = options_.settings ? options_.settings().binding_for(action) : std::nullopt;
    return b ? trigger_text(b->trigger) + " on " + b->port : std::string();
  };
  c.begin = [this] {
    if (options_.begin_learn) options_.begin_learn();
  };
  c.cancel = [this] {
    if (options_.cancel_learn) options_.cancel_learn();
  };
  // Three answers: nullopt while no press has arrived, false with a reason when learn_into refuses
  // it, and otherwise whether the save worked with an empty text. The reason for a failed save
  // goes to status_ through _save, not into this pair.
  c.take = [this, action]() -> std::optional<std::pair<bool, std::string>> {
    const auto learnt = options_.take_learnt ? options_.take_learnt() : std::nullopt;
    if (!learnt) return std::nullopt;
    const auto next = learn_into(options_.settings(), *learnt, action);
    if (const auto* why = std::get_if<std::string>(&next)) return std::make_pair(false, *why);
    return std::make_pair(_save(std::get<MidiSettings>(next)), std::string());
  };
  c.clear = [this, action] {
    MidiSettings s = options_.settings();
    s.clear_action(action);
    _save(s);
  };
  return c;
}

// Every change to the MIDI settings made here ends in this call. refresh() runs after a failure
// too, so the widgets fall back to what options_.settings reports instead of showing a change that
// was not kept.
bool MidiControllersDialog::_save(const MidiSettings& settings) {
  if (!options_.save) return false;
  const auto [ok, message] = options_.save(settings);
  status_->setText(ok ? QString() : to_qstring(message));
  refresh();
  return ok;
}

// The checkbox and the spin box become one number: ticked with 250 saves 250, unticked saves 0
// whatever the field holds. This guard is saved apart from the MIDI settings, so it does not go
// through _save.
void MidiControllersDialog::save_double_go() {
  if (!options_.save_double_go) return;
  const auto [ok, message] = options_.save_double_go(double_go_box_->isChecked() ? double_go_ms_->value() : 0);
  status_->setText(ok ? QString() : to_qstring(message));
}

// The profile is stored under the port's key, not its row, since rows shift when ports appear or
// vanish.
void MidiControllersDialog::choose_layout(MidiProfile profile) {
  const int row = port_list_->currentRow();
  if (row < 0 || row >= static_cast<int>(shown_ports_.size())) {
    status_->setText(QStringLiteral("Choose a port first."));
    return;
  }
  MidiSettings s = options_.settings();
  s.profiles[shown_ports_[static_cast<std::size_t>(row)].key] = profile;
  _save(s);
}

// The bounds test also covers the "No MIDI ports found" line: it is a row of the widget with no
// entry in shown_ports_, so the combo stays disabled for it.
void MidiControllersDialog::_sync_layout_combo() {
  const int row = port_list_->currentRow();
  const bool chosen = row >= 0 && row < static_cast<int>(shown_ports_.size());
  layout_combo_->setEnabled(chosen);
  if (!chosen) return;
  const MidiProfile p = options_.settings().profile_for(shown_ports_[static_cast<std::size_t>(row)].key);
  layout_combo_->setCurrentIndex(layout_combo_->findData(static_cast<int>(p)));
}

// Safe to call often: the port list and the message text are rewritten only when their content
// differs from what is shown.
void MidiControllersDialog::refresh() {
  std::vector<MidiPortState> ports = options_.ports ? options_.ports() : std::vector<MidiPortState>{};
  // The settings decide the layout shown, also for a port not yet re-read.
  if (options_.settings) {
    const MidiSettings s = options_.settings();
    for (MidiPortState& p : ports) p.profile = s.profile_for(p.key);
  }
  // Rebuilding on each tick would throw away the operator's scroll position and selection four
  // times a second. The comparison comes after the profiles are filled in, so a changed layout
  // also redraws its row.
  if (ports != shown_ports_) {
    const int row = port_list_->currentRow();
    // The key is taken before shown_ports_ is replaced, because the old row number may belong to
    // another port afterwards.
    const std::string selected =
        row >= 0 && row < static_cast<int>(shown_ports_.size()) ? shown_ports_[static_cast<std::size_t>(row)].key : "";
    shown_ports_ = ports;
    port_list_->clear();
    if (shown_ports_.empty()) {
      port_list_->addItem(QStringLiteral("No MIDI ports found. Connect a controller; it is opened when it appears."));
    }
    // The first port is the default, and the previously selected key wins if it is still listed.
    // With A, B, C and C selected, losing A moves the selection from row 2 to row 1; losing C
    // moves it to row 0.
    int select = shown_ports_.empty() ? -1 : 0;
    for (std::size_t i = 0; i < shown_ports_.size(); ++i) {
      port_list_->addItem(port_line(shown_ports_[i]));
      port_list_->item(port_list_->count() - 1)->setToolTip(port_line(shown_ports_[i]));
      if (shown_ports_[i].key == selected) select = static_cast<int>(i);
    }
    port_list_->setCurrentRow(select);
  }
  _sync_layout_combo();
  if (options_.messages) {
    QString text;
    for (const std::string& line : options_.messages()) text += to_qstring(line) + '\n';
    if (text.isEmpty()) text = QStringLiteral("Nothing to report.");
    // Setting the text resets the scroll position and any selection, so equal text is left alone.
    // Both sides are compared without the trailing newline that the loop adds.
    if (messages_->toPlainText() != text.trimmed()) messages_->setPlainText(text.trimmed());
  }
  // A row that is waiting for a press is skipped so that the timer does not disturb its learning
  // state.
  for (MidiLearnRow* row : {stop_row_, fade_row_, volume_row_}) {
    if (!row->learning()) row->refresh();
  }
}

}  // namespace vantrel
