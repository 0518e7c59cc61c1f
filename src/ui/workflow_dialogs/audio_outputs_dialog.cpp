/*
 * Builds a modal form from the options it is given and hands the chosen values to the callbacks in
 * those options. Each combo box is filled from a parallel list of label and route id pairs, so a
 * row number in the box is an index into its list; submit() relies on that shared order to turn a
 * selection back into an id. A callback answers with a success flag and a message: success lets
 * the dialog finish, while a refusal shows the message and keeps it open.
 */
#include "ui/workflow_dialogs/audio_outputs_dialog.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/audio/pulse_host.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

namespace {
// The slider moves in ten-thousandths so that it is not stepped in whole
// percent.
constexpr int SLIDER_SCALE = 10000;
constexpr int COMBO_CHARACTERS = 78;

QLabel* field_label(const QString& text, QWidget* parent) {
  return make_label(text, body_font(11), "muted", parent);
}
}  // namespace

// Rows appear in the order they are added here. _build_choice() appends its own caption and combo
// box to the same layout, so moving those calls moves the fields on screen. The options are moved
// into the member first, so the body must read `options_` and not the parameter.
AudioOutputsDialog::AudioOutputsDialog(QWidget* parent, AudioOutputsOptions options)
    : ModalDialog(parent, QStringLiteral("Audio Outputs & Headphone Preview"), WIDTH),
      options_(std::move(options)) {
  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(QStringLiteral("Keep the house sound and preview separate"),
                             display_font(17), "text", container()));
  live_combo_ = _build_choice(QStringLiteral("Live output"), live_choices_, SYSTEM_DEFAULT_LABEL,
                              options_.live_id);
  preview_combo_ = _build_choice(QStringLiteral("Headphone preview output"), preview_choices_,
                                 PREVIEW_OFF_LABEL, options_.preview_id);

  body->addSpacing(18);
  body->addWidget(field_label(QStringLiteral("Preview volume"), container()));
  body->addSpacing(6);
  volume_slider_ = new QSlider(Qt::Horizontal, container());
  volume_slider_->setRange(0, SLIDER_SCALE);
  // Arrow keys move by 100 of 10000, one percent; page steps move by ten percent.
  volume_slider_->setSingleStep(SLIDER_SCALE / 100);
  volume_slider_->setPageStep(SLIDER_SCALE / 10);
  volume_slider_->setAccessibleName(QStringLiteral("Preview volume"));
  // NaN and infinity are replaced before rounding, because lround() has no usable result for them.
  // A volume of 0.5 becomes position 5000; one of 1.2 becomes 12000, which the slider clamps to
  // 10000.
  const double volume = std::isfinite(options_.preview_volume) ? options_.preview_volume : 0.0;
  volume_slider_->setValue(static_cast<int>(std::lround(volume * SLIDER_SCALE)));
  body->addWidget(volume_slider_);

  body->addSpacing(18);
  body->addWidget(field_label(QStringLiteral("Fade All time (seconds)"), container()));
  body->addSpacing(6);
  fade_all_box_ = new QDoubleSpinBox(container());
  fade_all_box_->setRange(0.1, 10.0);
  fade_all_box_->setDecimals(1);
  fade_all_box_->setSingleStep(0.1);
  fade_all_box_->setSuffix(QStringLiteral(" s"));
  fade_all_box_->setAccessibleName(QStringLiteral("Fade All time in seconds"));
  // The box clamps to its range and rounds to one decimal, so 0 shows as 0.1 and 2.34 as 2.3. Only
  // a non-finite value falls back to one second.
  fade_all_box_->setValue(std::isfinite(options_.fade_all_seconds) ? options_.fade_all_seconds : 1.0);
  fade_all_box_->setMaximumWidth(140);
  body->addWidget(fade_all_box_);

  body->addSpacing(18);
  QString help = QStringLiteral(
      "Choose connected headphones or a separate interface output for preview. Preview stays off "
      "when its route is missing or matches the live output. Stop playback before changing "
      "outputs. After connecting a device, close and reopen this dialog to refresh.");
#ifdef __linux__
  help += QStringLiteral(" Outputs the desktop sound server plays on the same loudspeakers count as "
                         "one output: the names default, sysdefault, pulse and pipewire reach its "
                         "default sink.");
#endif
  QLabel* help_label = make_label(help, body_font(10), "muted", container());
  help_label->setWordWrap(true);
  help_label->setMaximumWidth(650);
  body->addWidget(help_label);
  body->addSpacing(18);
  status_ = make_label(QString(), body_font(10), "#F0B6B6", container());
  status_->setWordWrap(true);
  body->addWidget(status_);
  body->addSpacing(12);

  auto* buttons = new QHBoxLayout();
  save_button_ = make_button(QStringLiteral("Save audio outputs"), "primary", false, container());
  cancel_button_ = make_button(QStringLiteral("Cancel"), "secondary", false, container());
  for (QPushButton* button : {save_button_, cancel_button_}) button->setAccessibleName(button->text());
  buttons->addWidget(save_button_);
  buttons->addStretch(1);
  buttons->addWidget(cancel_button_);
  body->addLayout(buttons);
  // A refusal speaks of the pair it refused; once either choice changes it
  // no longer holds, and Save judges the new pair afresh.
  for (QComboBox* combo : {live_combo_, preview_combo_}) {
    // Connected after both boxes are filled and `status_` exists: the setCurrentIndex() in
    // _build_choice() runs while `status_` is still null.
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { status_->clear(); });
  }
  connect(save_button_, &QPushButton::clicked, this, [this] { submit(); });
  connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel(); });
}

// Fills `choices`, then a combo box with the same rows. The list must arrive empty, since heading
// rows and the selection are indexes into it. With one server sink and one other device the rows
// are: 0 first label, 1 server heading, 2 sink, 3 other heading, 4 device. A saved id that matches
// none of them adds row 5.
QComboBox* AudioOutputsDialog::_build_choice(const QString& label, Choices& choices,
                                             const std::string& first_label,
                                             const std::string& in_use) {
  choices.emplace_back(first_label, std::string());
  // The server's sinks come first in the list; with any, both groups get
  // a heading, so a sink and the sound card under it are told apart.
  const bool grouped = std::any_of(options_.devices.begin(), options_.devices.end(),
                                   [](const AudioOutput& d) { return d.hostapi == detail::PULSE_HOSTAPI; });
  std::vector<int> headings;
  const auto heading = [&](const char* text) {
    // The size before the append is the row the heading is about to take.
    headings.push_back(static_cast<int>(choices.size()));
    choices.emplace_back(text, std::string());
  };
  if (grouped) heading(SERVER_GROUP_LABEL);
  bool others = false;
  for (const AudioOutput& device : options_.devices) {
    // The second heading goes in once, before the first device that is not a server sink, so the
    // grouping depends on the sinks being listed first.
    if (grouped && !others && device.hostapi != detail::PULSE_HOSTAPI) {
      heading(OTHER_GROUP_LABEL);
      others = true;
    }
    choices.emplace_back(device.label, device.id);
  }
  // The first match wins. An empty `in_use` therefore selects row 0, whose id is empty, and never
  // a heading, whose id is empty too but which comes later.
  int selected = -1;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].second == in_use) {
      selected = static_cast<int>(i);
      break;
    }
  }
  // A saved route that is not among the devices keeps a row carrying its id. Saving without
  // touching this box then passes the same id on, instead of silently switching to the first row.
  if (selected < 0) {
    choices.emplace_back(UNAVAILABLE_LABEL, in_use);
    selected = static_cast<int>(choices.size() - 1);
  }
  QVBoxLayout* body = container_layout();
  body->addSpacing(18);
  QLabel* caption = field_label(label, container());
  body->addWidget(caption);
  body->addSpacing(6);
  auto* combo = new QComboBox(container());
  combo->setFont(body_font(10));
  combo->setAccessibleName(label);
  // On Linux a combo box's accessible name is its current text; screen
  // readers find its caption through the label relation the buddy gives.
  caption->setBuddy(combo);
  combo->setCursor(Qt::PointingHandCursor);
  // Long device names must not widen the dialog.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setMinimumContentsLength(COMBO_CHARACTERS);
  combo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    combo->addItem(to_qstring(choices[i].first));
    // The box may be too narrow for a long label, so the tooltip repeats it in full.
    combo->setItemData(static_cast<int>(i), to_qstring(choices[i].first), Qt::ToolTipRole);
  }
  if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
    // Headings lose both flags so that they can be seen but not chosen. The rows must already be
    // in the model for item() to find them.
    for (const int row : headings) {
      QStandardItem* item = model->item(row);
      item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
      QFont font = item->font();
      font.setBold(true);
      item->setFont(font);
    }
  }
  // Adding the first item to an empty box makes row 0 current, so the wanted row is set once all
  // rows are in.
  combo->setCurrentIndex(selected);
  body->addWidget(combo);
  return combo;
}

// Saves the outputs and volume first, then the fade time, and the second callback runs only if the
// first succeeded. Without a `save` callback the preset refusal stands and nothing is stored.
void AudioOutputsDialog::submit() {
  const auto id_of = [](const Choices& choices, const QComboBox* combo) {
    const int index = combo->currentIndex();
    // A box with no selection reports -1. That is tested before the cast, which would turn it into
    // a huge index; the result is then the empty id.
    if (index < 0 || static_cast<std::size_t>(index) >= choices.size()) return std::string();
    return choices[static_cast<std::size_t>(index)].second;
  };
  const double volume = static_cast<double>(volume_slider_->value()) / SLIDER_SCALE;
  std::pair<bool, std::string> outcome{false, "Audio outputs cannot be saved right now."};
  if (options_.save) {
    outcome = options_.save(id_of(live_choices_, live_combo_), id_of(preview_choices_, preview_combo_), volume);
  }
  // Without this callback the outcome of the first save stands.
  if (outcome.first && options_.save_fade_all) outcome = options_.save_fade_all(fade_all_box_->value());
  if (!outcome.first) {
    status_->setText(to_qstring(outcome.second));
    center_window();
    return;
  }
  // Giving the dialog a result is what makes saved() true.
  finish(true);
}

}  // namespace vantrel
