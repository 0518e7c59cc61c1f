#include "ui/screens/project_editor_screen.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "ui/qt_text.h"
#include "ui/screens/project_manager_screen.h"

namespace vantrel {

namespace {

constexpr const char* DEFAULT_GUIDE =
    "One click plays. Triple click stops. Drop audio files onto tiles, drag tile headers to "
    "reorder, and right-click for copy/paste.";
constexpr const char* OPERATOR_GUIDE =
    "Playback-first layout for live sound effects, transitions, and cues. Drag headers to "
    "reorder, right-click for copy/paste, and press Esc to return.";
constexpr const char* OPERATOR_BANNER =
    "Operator Mode active: editing is minimized so the cue grid stays front and center. Press "
    "Esc to return to the default view.";
constexpr const char* EXIT_HINT =
    "1 click plays  |  triple click stops  |  Esc returns to the default view";
constexpr const char* EMPTY_CLOCK = "Elapsed: --:--      Remaining: --:--";
constexpr const char* ERROR_TEXT_COLOR = "#F4BBC1";

// A frame with its own background and outline. The style is scoped to the
// frame's object name so children do not inherit the outline.
QFrame* make_panel(QWidget* parent, const char* name, std::string_view background,
                   std::string_view outline) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  QString style = QString("QFrame#%1 { background: %2; ").arg(name, to_qstring(color_hex(background)));
  if (!outline.empty()) style += QString("border: 1px solid %1; ").arg(to_qstring(color_hex(outline)));
  style += "}";
  frame->setStyleSheet(style);
  return frame;
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font,
                   std::string_view text_color, std::string_view background = {}) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  set_label_colors(label, text_color, background);
  return label;
}

QFrame* make_stripe(QWidget* parent) {
  auto* stripe = new QFrame(parent);
  stripe->setFixedHeight(2);
  stripe->setStyleSheet(QString("background: %1; border: none;").arg(theme_qcolor_text("accent")));
  return stripe;
}

QPushButton* make_button(QWidget* parent, const QString& text, std::string_view variant,
                         int points, bool compact) {
  auto* button = new QPushButton(text, parent);
  button->setFont(display_font(points));
  apply_button_style(button, variant, compact);
  return button;
}

// Fixed chip-like label: colours plus inner padding.
void style_chip(QLabel* label, std::string_view text_color, std::string_view background, int pad_x,
                int pad_y) {
  auto literal_or_key = [](std::string_view value) {
    return value.starts_with('#') ? to_qstring(value) : to_qstring(color_hex(value));
  };
  label->setStyleSheet(QString("QLabel { color: %1; background: %2; padding: %3px %4px; }")
                           .arg(literal_or_key(text_color), literal_or_key(background))
                           .arg(pad_y)
                           .arg(pad_x));
}

}  // namespace

std::optional<long long> read_timecode_seconds(const std::string& text) {
  if (text.empty() || text == "--:--") return std::nullopt;
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos
                                                                           : colon - start);
    long long value = 0;
    const char* last = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), last, value);
    if (part.empty() || ec != std::errc() || ptr != last || value < 0) return std::nullopt;
    parts.push_back(value);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 2) return parts[0] * 60 + parts[1];
  if (parts.size() == 3) return parts[0] * 3600 + parts[1] * 60 + parts[2];
  return std::nullopt;
}

ProjectEditorScreen::ProjectEditorScreen(QWidget* parent, EditorCallbacks callbacks,
                                         AudioPathResolver resolve_audio_path,
                                         BrandingImages branding)
    : QFrame(parent),
      callbacks_(std::move(callbacks)),
      resolve_audio_path_(std::move(resolve_audio_path)),
      branding_(std::move(branding)) {
  if (!resolve_audio_path_) {
    resolve_audio_path_ = [](const std::string& path) -> std::optional<std::string> {
      if (path.empty()) return std::nullopt;
      return path;
    };
  }
  setObjectName("ProjectEditorScreen");
  setStyleSheet(QString("QFrame#ProjectEditorScreen { background: %1; }").arg(theme_qcolor_text("bg")));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 14, 18, 12);
  column->setSpacing(0);
  top_bar_ = _build_top_bar();
  column->addWidget(top_bar_);
  column->addSpacing(10);
  playback_row_ = _build_playback_row();
  column->addWidget(playback_row_);
  column->addSpacing(14);
  content_ = _build_content_row();
  column->addWidget(content_, 1);
  footer_ = _build_footer();
  column->addWidget(footer_);

  _apply_view_modes();
  update_playback_status("No cue playing");
  clear_playback_clock();
  // The status text starts at 12 points until the first view mode applies.
  status_text_->setFont(display_font(12));
}

QPushButton* ProjectEditorScreen::button(const QString& text) const {
  for (QPushButton* candidate : findChildren<QPushButton*>()) {
    if (candidate->text() == text) return candidate;
  }
  return nullptr;
}

void ProjectEditorScreen::_call(const std::function<void()>& callback) {
  if (callback) callback();
}

QWidget* ProjectEditorScreen::_build_top_bar() {
  QFrame* bar = make_panel(this, "EditorTopBar", "panel", "line");
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(18, 0, 18, 14);
  column->setSpacing(0);
  column->addWidget(make_stripe(bar));
  column->addSpacing(14);

  auto* row = new QHBoxLayout();
  row->setSpacing(16);
  auto* brand = new QVBoxLayout();
  brand->setSpacing(0);
  if (const QPixmap* logo = branding_image(branding_, "startup_logo")) {
    auto* image = new QLabel(bar);
    image->setPixmap(*logo);
    brand->addWidget(image);
  } else {
    brand->addWidget(make_label(bar, to_qstring(APP_NAME), display_font(28), "text"));
    brand->addWidget(make_label(bar, to_qstring(APP_SUBTITLE), body_font(12), "muted"));
  }
  brand->addSpacing(3);
  title_label_ = make_label(bar, "", body_font(9), "accent_hover");
  brand->addWidget(title_label_);
  brand->addWidget(make_label(bar, to_qstring(APP_BRAND), body_font(9), "subtle"));
  row->addLayout(brand);
  row->addStretch(1);

  auto* right = new QVBoxLayout();
  right->setSpacing(8);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto add_top = [&](const QString& text, std::string_view variant, std::function<void()>* cb) {
    QPushButton* b = make_button(bar, text, variant, 10, false);
    connect(b, &QPushButton::clicked, this, [this, cb] { _call(*cb); });
    buttons->addWidget(b);
    return b;
  };
  add_top("<  Project Manager", "secondary", &callbacks_.back_to_manager);
  add_top(QString::fromUtf8("\u2699  Project Settings"), "secondary", &callbacks_.project_settings);
  operator_button_ = add_top("Operator Mode", "ghost", &callbacks_.toggle_operator_mode);
  compact_button_ = add_top("Compact View", "ghost", &callbacks_.toggle_compact_mode);
  add_top("Fullscreen", "secondary", &callbacks_.toggle_fullscreen);
  right->addLayout(buttons);
  QLabel* tip = make_label(
      bar, "Tip: F9 Compact  |  F10 Operator  |  F11 Fullscreen  |  Esc returns to default view",
      body_font(9), "subtle");
  tip->setAlignment(Qt::AlignRight);
  right->addWidget(tip);
  row->addLayout(right);
  column->addLayout(row);

  column->addSpacing(10);
  auto* tools = new QHBoxLayout();
  tools->setSpacing(8);
  const std::pair<const char*, std::function<void()>*> tool_buttons[] = {
      {"Pre-show Check / Relink", &callbacks_.pre_show_check},
      {"Audio Outputs", &callbacks_.audio_outputs},
      {"Portable Backup", &callbacks_.export_current},
      {"Undo", &callbacks_.undo},
      {"Redo", &callbacks_.redo},
      {"Recovery History", &callbacks_.recovery},
  };
  for (const auto& [text, cb] : tool_buttons) {
    QPushButton* b = make_button(bar, text, "ghost", 9, true);
    connect(b, &QPushButton::clicked, this, [this, cb = cb] { _call(*cb); });
    tools->addWidget(b);
  }
  tools->addStretch(1);
  column->addLayout(tools);
  return bar;
}

QWidget* ProjectEditorScreen::_build_playback_row() {
  QFrame* row_frame = make_panel(this, "EditorPlaybackRow", "panel", "line");
  auto* row = new QHBoxLayout(row_frame);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(0);

  QPushButton* stop = make_button(row_frame, QString::fromUtf8("\u25A0  Stop Playback"), "danger",
                                  12, false);
  stop->setStyleSheet(stop->styleSheet() + " QPushButton { padding: 13px 28px; }");
  connect(stop, &QPushButton::clicked, this, [this] { _call(callbacks_.stop_audio); });
  row->addWidget(stop);
  row->addSpacing(24);
  row->addWidget(make_label(row_frame, QString::fromUtf8("\u25B6"), display_font(16), "muted"));
  row->addSpacing(10);
  row->addWidget(make_label(row_frame, "Master Volume", body_font(11), "muted"));
  row->addSpacing(10);
  volume_slider_ = new QSlider(Qt::Horizontal, row_frame);
  volume_slider_->setRange(0, 100);
  volume_slider_->setValue(80);
  volume_slider_->setMinimumWidth(160);
  connect(volume_slider_, &QSlider::valueChanged, this, [this](int value) { _on_volume_moved(value); });
  row->addWidget(volume_slider_, 1);
  row->addSpacing(8);
  volume_value_ = make_label(row_frame, "80%", display_font(10), "accent_hover");
  row->addWidget(volume_value_);
  row->addSpacing(24);
  auto* divider = new QFrame(row_frame);
  divider->setFixedWidth(1);
  divider->setStyleSheet(QString("background: %1; border: none;").arg(theme_qcolor_text("border")));
  row->addWidget(divider);
  row->addSpacing(18);

  QFrame* card = make_panel(row_frame, "EditorStatusCard", "bg_lift", "border");
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(16, 10, 16, 10);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(5);
  status_icon_ = make_label(card, QString::fromUtf8("\u258C\u258C\u258C"), display_font(18), "success");
  grid->addWidget(status_icon_, 0, 0, 2, 1, Qt::AlignVCenter);
  grid->setColumnMinimumWidth(0, 0);
  status_text_ = make_label(card, "No cue playing", display_font(12), "muted");
  status_text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* text_cell = new QHBoxLayout();
  text_cell->setContentsMargins(12, 0, 16, 0);
  text_cell->addWidget(status_text_);
  grid->addLayout(text_cell, 0, 1);
  progress_track_ = new QFrame(card);
  progress_track_->setFixedHeight(4);
  progress_track_->setStyleSheet(QString("background: %1; border: none;").arg(theme_qcolor_text("line")));
  progress_fill_ = new QFrame(progress_track_);
  progress_fill_->setGeometry(0, 0, 0, 4);
  progress_track_->installEventFilter(this);
  grid->addWidget(progress_track_, 0, 2, Qt::AlignVCenter);
  clock_label_ = make_label(card, EMPTY_CLOCK, body_font(9), "subtle");
  auto* clock_cell = new QHBoxLayout();
  clock_cell->setContentsMargins(12, 0, 0, 0);
  clock_cell->addWidget(clock_label_);
  grid->addLayout(clock_cell, 1, 1, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 2);
  row->addWidget(card, 4);
  return row_frame;
}

QWidget* ProjectEditorScreen::_build_content_row() {
  auto* content = new QWidget(this);
  content_layout_ = new QGridLayout(content);
  content_layout_->setContentsMargins(0, 0, 0, 0);
  content_layout_->setHorizontalSpacing(18);

  cue_panel_ = make_panel(content, "EditorCuePanel", "panel", "line");
  auto* cue = new QVBoxLayout(cue_panel_);
  cue->setContentsMargins(14, 14, 14, 14);
  cue->setSpacing(0);
  cue_heading_ = make_label(cue_panel_, QString::fromUtf8("\u25A6  Live Cue Grid"), display_font(15), "text");
  cue->addWidget(cue_heading_);
  cue->addSpacing(4);
  guide_label_ = make_label(cue_panel_, DEFAULT_GUIDE, body_font(10), "subtle");
  guide_label_->setWordWrap(true);
  guide_label_->setMaximumWidth(620);
  cue->addWidget(guide_label_);
  cue->addSpacing(8);
  operator_banner_ = make_label(cue_panel_, OPERATOR_BANNER, display_font(10), "accent_hover");
  style_chip(operator_banner_, "accent_hover", "accent_soft", 12, 6);
  operator_banner_->setWordWrap(true);
  cue->addWidget(operator_banner_);
  exit_hint_ = make_label(cue_panel_, EXIT_HINT, display_font(9), "text");
  style_chip(exit_hint_, "text", "panel_alt", 10, 5);
  cue->addWidget(exit_hint_);
  tile_frame_ = make_panel(cue_panel_, "EditorTileFrame", "panel", {});
  cue->addWidget(tile_frame_, 1);

  notes_panel_ = make_panel(content, "EditorNotesPanel", "panel", "line");
  auto* notes = new QVBoxLayout(notes_panel_);
  notes->setContentsMargins(14, 14, 14, 14);
  notes->setSpacing(0);
  auto* heading = new QHBoxLayout();
  heading->addWidget(make_label(notes_panel_, QString::fromUtf8("\u25A4  Project Notes"), display_font(14), "text"));
  heading->addStretch(1);
  QPushButton* edit_notes = make_button(notes_panel_, "Edit Notes", "quiet", 9, true);
  heading->addWidget(edit_notes);
  notes->addLayout(heading);
  notes->addSpacing(8);
  QLabel* hint = make_label(notes_panel_, "Keep reminders, cue order, and volunteer notes close at hand.",
                            body_font(10), "subtle");
  hint->setWordWrap(true);
  hint->setMaximumWidth(320);
  notes->addWidget(hint);
  notes->addSpacing(12);
  notes_text_ = new QPlainTextEdit(notes_panel_);
  notes_text_->setFont(body_font(10));
  notes_text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  notes_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  notes_text_->setUndoRedoEnabled(true);
  apply_entry_style(notes_text_);
  const QFontMetrics metrics(notes_text_->font());
  notes_text_->setMinimumWidth(metrics.horizontalAdvance('0') * 20);
  notes_text_->installEventFilter(this);
  notes->addWidget(notes_text_, 1);
  notes->addSpacing(8);
  notes_status_ = make_label(notes_panel_, "Notes save automatically", display_font(9), "accent_hover");
  style_chip(notes_status_, "accent_hover", "accent_soft", 10, 4);
  // Long refusals wrap inside the chip instead of widening the panel.
  notes_status_->setWordWrap(true);
  notes_status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  notes->addWidget(notes_status_);
  notes->addSpacing(12);
  details_label_ = make_label(notes_panel_, "", body_font(9), "muted");
  details_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  notes->addWidget(details_label_);
  connect(edit_notes, &QPushButton::clicked, this, [this] { notes_text_->setFocus(Qt::OtherFocusReason); });

  content_layout_->addWidget(cue_panel_, 0, 0);
  content_layout_->addWidget(notes_panel_, 0, 1);
  return content;
}

QWidget* ProjectEditorScreen::_build_footer() {
  QFrame* footer = make_panel(this, "EditorFooter", "panel", "line");
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(18, 10, 18, 10);
  row->setSpacing(0);
  row->addSpacing(8);
  row->addWidget(make_label(footer, "Created by:", body_font(10), "muted"));
  row->addSpacing(10);
  auto add_link = [&](QLabel* label, std::function<void()>* callback) {
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(this);
    label->setProperty("vantrelLink", true);
    links_[label] = callback;
    row->addWidget(label);
  };
  if (const QPixmap* logo = branding_image(branding_, "creator_logo")) {
    auto* image = new QLabel(footer);
    image->setPixmap(*logo);
    add_link(image, &callbacks_.open_website);
    row->addSpacing(26);
  }
  add_link(make_label(footer, to_qstring(APP_SUPPORT_EMAIL), body_font(10, true), "accent_hover"),
           &callbacks_.contact_support);
  row->addSpacing(30);
  add_link(make_label(footer, "Donate", body_font(10, true), "accent_hover"), &callbacks_.open_donate);
  row->addSpacing(30);
  row->addWidget(make_label(footer,
                            "Vantrel is provided free of charge. Donations help support continued work.",
                            body_font(9), "subtle"),
                 1);
  return footer;
}

// ------------------------------------------------------------------ events

bool ProjectEditorScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == notes_text_ && event->type() == QEvent::KeyRelease) {
    _on_notes_key_release();
  } else if (watched == progress_track_ && event->type() == QEvent::Resize) {
    _set_progress(progress_fraction_, progress_color_);
  } else if (event->type() == QEvent::MouseButtonRelease) {
    const auto found = links_.find(watched);
    if (found != links_.end() &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      _call(*found->second);
      return true;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void ProjectEditorScreen::_on_notes_key_release() {
  // One pending save at a time: every key restarts the wait.
  cancel_notes_change_job();
  set_notes_saved_state("Saving notes...");
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this, timer] {
    if (notes_change_job == timer) notes_change_job = nullptr;
    timer->deleteLater();
    _on_notes_timer();
  });
  notes_change_job = timer;
  timer->start(NOTES_AUTOSAVE_MS);
}

void ProjectEditorScreen::cancel_notes_change_job() {
  if (notes_change_job) {
    notes_change_job->stop();
    notes_change_job->deleteLater();
  }
  notes_change_job = nullptr;
}

void ProjectEditorScreen::_on_notes_timer() {
  if (callbacks_.save_notes) callbacks_.save_notes(notes_text());
}

std::string ProjectEditorScreen::notes_text() const {
  return trim_unicode(to_std_string(notes_text_->toPlainText()));
}

void ProjectEditorScreen::_on_volume_moved(int value) {
  volume_value_->setText(QString("%1%").arg(value));
  if (!setting_volume_ && callbacks_.volume_changed) callbacks_.volume_changed(value / 100.0);
}

// ---------------------------------------------------------- controller API

void ProjectEditorScreen::set_project(const Project& project,
                                      const std::optional<std::string>& playing_tile_id,
                                      double volume, bool reset_notes, bool operator_mode,
                                      bool compact_mode) {
  project_ = project;
  title_label_->setText(to_qstring("Active project: " + project.name));
  if (reset_notes) {
    cancel_notes_change_job();
    // setPlainText also clears the editor's undo history.
    notes_text_->setPlainText(to_qstring(project.notes));
  }
  const double clamped = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.8;
  const int percent = static_cast<int>(clamped * 100.0 + 1e-9);
  setting_volume_ = true;
  volume_slider_->setValue(percent);
  setting_volume_ = false;
  volume_value_->setText(QString("%1%").arg(percent));
  details_label_->setText(to_qstring("Tiles: " + std::to_string(project.tile_count) +
                                     "\nLast modified: " + friendly_timestamp(project.last_modified) +
                                     "\nLast opened: " + friendly_timestamp(project.last_opened)));
  operator_mode_ = operator_mode;
  compact_mode_ = compact_mode;
  _apply_view_modes();
  render_tiles(playing_tile_id);
}

void ProjectEditorScreen::render_tiles(const std::optional<std::string>& playing_tile_id) {
  if (!project_) return;
  playing_tile_id_ = playing_tile_id;
  // The cue tiles themselves are drawn by the tile grid.
}

void ProjectEditorScreen::set_operator_mode(bool enabled) {
  operator_mode_ = enabled;
  _apply_view_modes();
  if (project_) render_tiles(playing_tile_id_);
}

void ProjectEditorScreen::set_compact_mode(bool enabled) {
  compact_mode_ = enabled;
  _apply_view_modes();
  if (project_) render_tiles(playing_tile_id_);
}

void ProjectEditorScreen::_apply_view_modes() {
  operator_button_->setText(operator_mode_ ? "Exit Operator" : "Operator Mode");
  apply_button_style(operator_button_, operator_mode_ ? "primary" : "ghost");
  compact_button_->setText(compact_mode_ ? "Exit Compact" : "Compact View");
  apply_button_style(compact_button_, compact_mode_ ? "primary" : "ghost");

  const bool compact = compact_mode_;
  const bool op = operator_mode_ && !compact;
  top_bar_->setVisible(!compact);
  playback_row_->setVisible(!compact);
  footer_->setVisible(!compact);
  cue_heading_->setVisible(!compact);
  guide_label_->setVisible(!compact);
  if (!compact) guide_label_->setText(op ? OPERATOR_GUIDE : DEFAULT_GUIDE);
  operator_banner_->setVisible(op);
  exit_hint_->setVisible(op || compact);
  notes_panel_->setVisible(!op && !compact);
  content_layout_->setColumnStretch(0, (op || compact) ? 1 : 3);
  content_layout_->setColumnStretch(1, (op || compact) ? 0 : 1);
  auto* column = static_cast<QVBoxLayout*>(layout());
  column->setStretchFactor(content_, compact ? 0 : 1);
  cue_panel_->layout()->setContentsMargins(compact ? QMargins() : QMargins(14, 14, 14, 14));
  cue_panel_->setStyleSheet(
      compact ? QString("QFrame#EditorCuePanel { background: %1; }").arg(theme_qcolor_text("panel"))
              : QString("QFrame#EditorCuePanel { background: %1; border: 1px solid %2; }")
                    .arg(theme_qcolor_text("panel"), theme_qcolor_text("line")));
  if (!compact) {
    status_text_->setFont(display_font(op ? 11 : 10));
    const int pad_x = op ? 14 : 12;
    const int pad_y = op ? 8 : 6;
    status_text_->setContentsMargins(pad_x, pad_y, pad_x, pad_y);
  }
}

void ProjectEditorScreen::update_playback_status(const std::string& message, bool is_error) {
  status_is_error_ = is_error;
  status_text_->setText(to_qstring(message));
  set_label_colors(status_text_, is_error ? ERROR_TEXT_COLOR : "accent_hover", "bg_lift");
  const QString accent = theme_qcolor_text(is_error ? "danger" : "success");
  _set_status_icon_color(accent);
  _set_progress(is_error ? 1.0 : clock_fraction_, accent);
}

void ProjectEditorScreen::update_playback_clock(const std::string& position_text,
                                                const std::string& elapsed_text,
                                                const std::string& remaining_text,
                                                const std::string& total_text, bool paused) {
  const auto elapsed = read_timecode_seconds(elapsed_text);
  const auto total = read_timecode_seconds(total_text);
  double fraction = 0.0;
  if (elapsed && total && *total > 0) {
    fraction = std::clamp(static_cast<double>(*elapsed) / static_cast<double>(*total), 0.0, 1.0);
  } else if (position_text != "--:--") {
    fraction = 0.16;  // a fixed partial fill while the length is unknown
  }
  const QString colour = theme_qcolor_text(paused ? "warning" : "success");
  clock_fraction_ = fraction;
  _set_progress(fraction, colour);
  _set_status_icon_color(colour);
  clock_label_->setText(to_qstring(std::string(paused ? "Paused" : "Playing") + ": " +
                                   position_text + "      Elapsed: " + elapsed_text + " / " +
                                   total_text + "      Remaining: " + remaining_text));
}

void ProjectEditorScreen::clear_playback_clock() {
  clock_label_->setText(EMPTY_CLOCK);
  clock_fraction_ = 0.0;
  _set_progress(0.0, progress_color_.isEmpty() ? theme_qcolor_text("success") : progress_color_);
  _set_status_icon_color(theme_qcolor_text("subtle"));
}

void ProjectEditorScreen::set_notes_saved_state(const std::string& message, bool error) {
  notes_status_->setText(to_qstring(message));
  if (error) {
    style_chip(notes_status_, ERROR_TEXT_COLOR, "danger_soft", 10, 4);
  } else {
    style_chip(notes_status_, "accent_hover", "accent_soft", 10, 4);
  }
  notes_status_error_ = error;
}

void ProjectEditorScreen::_set_progress(double fraction, const QString& colour) {
  progress_fraction_ = fraction;
  progress_color_ = colour;
  const int width = static_cast<int>(std::lround(progress_track_->width() * fraction));
  progress_fill_->setGeometry(0, 0, width, 4);
  progress_fill_->setStyleSheet(QString("background: %1; border: none;").arg(colour));
}

void ProjectEditorScreen::_set_status_icon_color(const QString& colour) {
  status_icon_color_ = colour;
  status_icon_->setStyleSheet(QString("QLabel { color: %1; }").arg(colour));
}

}  // namespace vantrel
