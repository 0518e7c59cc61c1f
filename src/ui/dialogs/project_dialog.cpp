/*
 * Builds a form from ProjectDialogOptions and turns what was entered into one ProjectDialogResult.
 * The constructor first prepares the labels of the source projects, then the widgets, and last
 * brings the source box in line with mode_. Save runs submit(), which checks the fields in turn
 * and calls finish() only when all pass; value() then unpacks that result for the caller. Widgets
 * of optional parts stay null when their option is off, and later code tests for that.
 */
#include "ui/dialogs/project_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLocale>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <tuple>

#include "core/audio/loudness.h"
#include "core/model/models.h"
#include "ui/components/text_length_validator.h"
#include "core/model/text.h"
#include "ui/components/project_card.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

namespace {

constexpr int NOTES_LINES = 8;

// 20000 → "20,000".
std::string with_thousands_separator(long long number) {
  std::string digits = std::to_string(number < 0 ? -number : number);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return number < 0 ? "-" + digits : digits;
}

QLabel* form_label(const QString& text, QWidget* parent) {
  return make_label(text, display_font(10), "muted", parent);
}

}  // namespace

// The base class is initialised first and reads the title before options is moved from. From then
// on only options_ holds the values, so the body must not use the parameter.
ProjectDialog::ProjectDialog(QWidget* parent, ProjectDialogOptions options)
    : ModalDialog(parent, to_qstring(options.title), WIDTH), options_(std::move(options)) {
  // Anything other than "duplicate" counts as "blank", so mode_ holds one of these two strings
  // from here on.
  mode_ = options_.mode == "duplicate" ? "duplicate" : "blank";
  // Must run before the combo box is filled, as it makes both the entries and the preselected
  // index.
  build_source_labels();

  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(to_qstring(options_.title), display_font(16), "text", container()));
  body->addSpacing(14);

  if (options_.allow_duplicate_choice) {
    blank_radio_ = new QRadioButton(QStringLiteral("Create Blank Project"), container());
    duplicate_radio_ = new QRadioButton(QStringLiteral("Duplicate Existing Project"), container());
    auto* group = new QButtonGroup(this);
    for (QRadioButton* radio : {blank_radio_, duplicate_radio_}) {
      radio->setFont(body_font(10));
      radio->setCursor(Qt::PointingHandCursor);
      radio->setStyleSheet(QStringLiteral("QRadioButton { color: %1; background-color: %2; }")
                               .arg(theme_qcolor_text("text"), theme_qcolor_text("panel")));
      group->addButton(radio);
    }
    (mode_ == "duplicate" ? duplicate_radio_ : blank_radio_)->setChecked(true);
    body->addWidget(blank_radio_);
    body->addSpacing(8);
    body->addWidget(duplicate_radio_);
    body->addSpacing(14);
    // Connected after the initial check, so set_mode() does not run during construction. A change
    // makes both radios emit toggled, and the test on `on` lets only the newly chosen one set the
    // mode.
    connect(blank_radio_, &QRadioButton::toggled, this, [this](bool on) {
      if (on) set_mode("blank");
    });
    connect(duplicate_radio_, &QRadioButton::toggled, this, [this](bool on) {
      if (on) set_mode("duplicate");
    });
  }

  auto* form = new QGridLayout();
  form->setHorizontalSpacing(14);
  form->setVerticalSpacing(10);
  form->setColumnStretch(1, 1);
  int row = 0;

  name_entry_ = new QLineEdit(to_qstring(options_.initial_name), container());
  name_entry_->setFont(body_font(10));
  limit_entry_length(name_entry_, PROJECT_NAME_MAX_LENGTH);
  apply_entry_style(name_entry_);
  name_entry_->setAccessibleName(QStringLiteral("Project name"));
  form->addWidget(form_label(QStringLiteral("Project name"), container()), row, 0);
  form->addWidget(name_entry_, row++, 1);

  tile_spin_ = new IntegerSpinBox(MIN_TILE_COUNT, MAX_TILE_COUNT, options_.initial_tile_count,
                                  container());
  apply_entry_style(tile_spin_);
  tile_spin_->line_edit()->setAccessibleName(QStringLiteral("Tile count"));
  form->addWidget(form_label(QStringLiteral("Tile count"), container()), row, 0);
  form->addWidget(tile_spin_, row++, 1, Qt::AlignLeft);

  if (options_.allow_duplicate_choice) {
    duplicate_label_ = form_label(QStringLiteral("Duplicate from"), container());
    duplicate_combo_ = new QComboBox(container());
    duplicate_combo_->setFont(body_font(10));
    duplicate_combo_->setCursor(Qt::PointingHandCursor);
    // Entries go in the order of duplicate_name_map_, so preselected_ is valid as an index into
    // both.
    for (const auto& [label, id] : duplicate_name_map_) duplicate_combo_->addItem(to_qstring(label));
    duplicate_combo_->setCurrentIndex(preselected_);
    duplicate_combo_->setAccessibleName(QStringLiteral("Duplicate from"));
    form->addWidget(duplicate_label_, row, 0);
    form->addWidget(duplicate_combo_, row++, 1);
  }

  notes_ = new QPlainTextEdit(container());
  notes_->setFont(body_font(10));
  notes_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  notes_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Tab moves on to the next field instead of typing a tab into the notes.
  notes_->setTabChangesFocus(true);
  notes_->setPlainText(to_qstring(options_.initial_notes));
  apply_entry_style(notes_);
  notes_->setAccessibleName(QStringLiteral("Project notes"));
  const int line_height = QFontMetrics(notes_->font()).lineSpacing();
  // Eight lines of text, the document's margin above and below, and 8 px more: a line spacing of
  // 16 and a margin of 4 give 144 px.
  notes_->setFixedHeight(line_height * NOTES_LINES +
                         2 * static_cast<int>(notes_->document()->documentMargin()) + 8);
  form->addWidget(form_label(QStringLiteral("Project notes"), container()), row, 0,
                  Qt::AlignTop | Qt::AlignLeft);
  form->addWidget(notes_, row++, 1);

  if (options_.show_loudness) {
    auto* loudness = new QVBoxLayout();
    loudness->setSpacing(6);
    auto* line = new QHBoxLayout();
    line->setSpacing(8);
    loudness_check_ = new QCheckBox(QStringLiteral("Even loudness"), container());
    loudness_check_->setFont(body_font(10));
    loudness_check_->setAccessibleName(QStringLiteral("Even loudness"));
    loudness_check_->setChecked(options_.initial_loudness_target.has_value());
    loudness_spin_ = new QDoubleSpinBox(container());
    // Keeps the decimal point a point whatever the system's language.
    loudness_spin_->setLocale(QLocale::c());
    loudness_spin_->setRange(LOUDNESS_TARGET_MIN_LUFS, LOUDNESS_TARGET_MAX_LUFS);
    loudness_spin_->setSingleStep(0.5);
    loudness_spin_->setDecimals(1);
    loudness_spin_->setSuffix(QStringLiteral(" LUFS"));
    // Set after the range and the decimals, since setValue() limits and rounds by both. Without a
    // stored target the field holds the default, ready for when the box is ticked.
    loudness_spin_->setValue(options_.initial_loudness_target.value_or(LOUDNESS_TARGET_DEFAULT_LUFS));
    loudness_spin_->setFont(body_font(10));
    loudness_spin_->setAccessibleName(QStringLiteral("Loudness target"));
    apply_entry_style(loudness_spin_);
    line->addWidget(loudness_check_);
    line->addWidget(loudness_spin_);
    line->addStretch(1);
    loudness->addLayout(line);
    auto* presets = new QHBoxLayout();
    presets->setSpacing(8);
    broadcast_preset_ = new QPushButton(QStringLiteral("\u221223 LUFS \u00b7 EBU R128 broadcast"), container());
    streaming_preset_ = new QPushButton(QStringLiteral("\u221216 LUFS \u00b7 podcasts and streaming"), container());
    for (auto [button, target] : {std::pair{broadcast_preset_, LOUDNESS_BROADCAST_LUFS},
                                  std::pair{streaming_preset_, LOUDNESS_STREAMING_LUFS}}) {
      button->setFont(body_font(9));
      apply_button_style(button, "ghost", /*compact=*/true);
      // Each button keeps its own copy of the target, because the loop variable is gone by the
      // time of a click. A preset only fills the field; nothing is stored until Save.
      connect(button, &QPushButton::clicked, this, [this, target = target] { loudness_spin_->setValue(target); });
      presets->addWidget(button);
    }
    presets->addStretch(1);
    loudness->addLayout(presets);
    QLabel* hint = make_label(QStringLiteral("Every cue is measured and played at this loudness, on top of its own "
                                             "level, with its peaks kept at or below \u22121 dBTP. The files are "
                                             "never changed."),
                              body_font(9), "muted", container());
    hint->setWordWrap(true);
    loudness->addWidget(hint);
    const auto follow = [this] {
      const bool on = loudness_check_->isChecked();
      loudness_spin_->setEnabled(on);
      broadcast_preset_->setEnabled(on);
      streaming_preset_->setEnabled(on);
    };
    connect(loudness_check_, &QCheckBox::toggled, this, follow);
    // The check box got its state before the connection was made, so the first enabling has to be
    // done by hand.
    follow();
    form->addWidget(form_label(QStringLiteral("Loudness"), container()), row, 0, Qt::AlignTop | Qt::AlignLeft);
    form->addLayout(loudness, row++, 1);
  }
  body->addLayout(form);
  body->addSpacing(18);

  // Adds its row at the end of the container's layout, so it has to follow the form.
  std::tie(cancel_button_, save_button_) = add_cancel_save_row([this] { submit(); });

  // Needs the combo box and its label in place, so it comes after the form is built.
  update_source_state();
  name_entry_->setFocus(Qt::OtherFocusReason);
}

// submit() finds the project by its label, so labels must be unique. Projects that share a name
// and tile count get the base label, then the same with " #2", " #3" and so on, in list order.
void ProjectDialog::build_source_labels() {
  for (const Project& project : options_.available_projects) {
    const std::string base =
        project.name + " (" + tile_count_text(project.tile_count) + ")";
    std::string label = base;
    auto taken = [this](const std::string& candidate) {
      for (const auto& entry : duplicate_name_map_) {
        if (entry.first == candidate) return true;
      }
      return false;
    };
    for (int counter = 2; taken(label); ++counter) {
      label = base + " #" + std::to_string(counter);
    }
    duplicate_name_map_.emplace_back(label, project.project_id);
  }
  if (duplicate_name_map_.empty()) {
    // A placeholder with an empty id keeps the list from being empty, so the lookup by
    // preselected_ stays in range and submit() can tell that there is nothing to duplicate.
    duplicate_name_map_.emplace_back(NO_PROJECTS_LABEL, std::string());
  }
  // The first entry stays preselected when no id was asked for or the id is not among the
  // projects.
  preselected_ = 0;
  if (!options_.initial_duplicate_id.empty() && !options_.available_projects.empty()) {
    for (std::size_t i = 0; i < duplicate_name_map_.size(); ++i) {
      if (duplicate_name_map_[i].second == options_.initial_duplicate_id) {
        preselected_ = static_cast<int>(i);
        break;
      }
    }
  }
}

void ProjectDialog::set_mode(const std::string& mode) {
  mode_ = mode;
  update_source_state();
}

void ProjectDialog::update_source_state() {
  // Without the duplicate choice there is neither combo box nor label to update.
  if (duplicate_combo_ == nullptr) return;
  const bool choosable = mode_ == "duplicate" && !options_.available_projects.empty();
  duplicate_combo_->setEnabled(choosable);
  set_label_colors(duplicate_label_, choosable ? "muted" : "subtle");
}

std::string ProjectDialog::selected_label() const {
  // Without a combo box the preselected entry is the source, so a dialog opened in "duplicate"
  // mode works without offering the choice.
  if (duplicate_combo_ != nullptr) return to_std_string(duplicate_combo_->currentText());
  return duplicate_name_map_.at(static_cast<std::size_t>(preselected_)).first;
}

void ProjectDialog::show_error(const QString& title, const QString& message) {
  QMessageBox::critical(this, title, message);
}

// The first check that fails shows its message and returns, leaving the dialog open with
// everything typed still in place. Name and notes are trimmed first, so a name of blanks counts as
// missing and blanks around the notes do not count towards their limit.
void ProjectDialog::submit() {
  const std::string name = trim_unicode(to_std_string(name_entry_->text()));
  if (name.empty()) {
    show_error(QString::fromUtf8(NAME_REQUIRED_TITLE), QString::fromUtf8(NAME_REQUIRED_MESSAGE));
    return;
  }
  const std::string notes = trim_unicode(to_std_string(notes_->toPlainText()));
  if (utf8_length(notes) > static_cast<std::size_t>(MAX_NOTES_LENGTH)) {
    show_error(QStringLiteral("Notes Too Long"),
               QStringLiteral("Project notes can contain up to %1 characters. Shorten or copy "
                              "your notes before saving.")
                   .arg(to_qstring(with_thousands_separator(MAX_NOTES_LENGTH))));
    return;
  }
  const auto count = parse_whole_number(to_std_string(tile_spin_->text()));
  if (!count) {
    show_error(QStringLiteral("Invalid Tile Count"),
               QStringLiteral("Tile count must be a whole number."));
    return;
  }
  // Compared as long long before the cast to int below, so a huge number, saturated by the parser,
  // gets the range message instead of wrapping to a small count.
  if (*count < MIN_TILE_COUNT || *count > MAX_TILE_COUNT) {
    show_error(QStringLiteral("Tile Count Out of Range"),
               QStringLiteral("Choose a tile count between %1 and %2.")
                   .arg(MIN_TILE_COUNT)
                   .arg(MAX_TILE_COUNT));
    return;
  }
  // Stays empty in "blank" mode, even when a project is selected in the disabled combo box.
  std::string duplicate_id;
  if (mode_ == "duplicate") {
    const std::string label = selected_label();
    for (const auto& [entry_label, id] : duplicate_name_map_) {
      if (entry_label == label) {
        duplicate_id = id;
        break;
      }
    }
    // Reached with the placeholder entry, whose id is empty.
    if (duplicate_id.empty()) {
      show_error(QStringLiteral("Duplicate Source Required"),
                 QStringLiteral("Choose a project to duplicate."));
      return;
    }
  }
  ProjectDialogResult result{mode_, name, static_cast<int>(*count), notes, duplicate_id};
  // The pointer is null when the loudness part was not asked for. Then, as with an unticked box,
  // the result's target is left as it was constructed.
  if (loudness_check_ && loudness_check_->isChecked()) {
    result.loudness_target_lufs = sanitize_loudness_target(Json(loudness_spin_->value()));
  }
  finish(std::move(result));
}

// Gives nothing after a cancel, since cancel() empties the result. The type in the cast must be
// exactly the one submit() passes to finish(), or any_cast throws.
std::optional<ProjectDialogResult> ProjectDialog::value() const {
  if (!has_result()) return std::nullopt;
  return std::any_cast<ProjectDialogResult>(result());
}

}  // namespace vantrel
