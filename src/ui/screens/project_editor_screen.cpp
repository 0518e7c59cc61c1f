#include "ui/screens/project_editor_screen.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/audio/audio_file_gate.h"
#include "core/backup/portable_backup.h"
#include "core/model/text.h"
#include "ui/components/elided_label.h"
#include "ui/dnd.h"
#include "ui/audio_names.h"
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
constexpr int VOLUME_SLIDER_MIN_WIDTH = 160;
constexpr const char* EMPTY_CLOCK = "Elapsed: --:--      Remaining: --:--";
constexpr const char* COMPACT_EMPTY_CLOCK = "--:-- elapsed  |  --:-- left";
// Beside the buttons the project line may take this much before it is cut.
constexpr int BRAND_TITLE_MAX_WIDTH = 420;
constexpr int TITLE_MIN_WIDTH = 120;
constexpr const char* DEFAULT_NOTES_CHIP = "Notes save automatically";
// Below this the status card moves under the volume controls.
constexpr int STATUS_CARD_COMFORT_WIDTH = 340;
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

QFrame* make_stripe(QWidget* parent) {
  auto* stripe = new QFrame(parent);
  stripe->setFixedHeight(2);
  stripe->setStyleSheet(QString("background: %1; border: none;").arg(theme_qcolor_text("accent")));
  return stripe;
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

// Items in lines that wrap when the width runs out, so a row of buttons
// never widens the window.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* parent, int spacing, bool align_right)
      : QLayout(parent), spacing_(spacing), align_right_(align_right) {
    setContentsMargins(0, 0, 0, 0);
  }
  explicit FlowLayout(int spacing, bool align_right) : spacing_(spacing), align_right_(align_right) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~FlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    arrange(rect, true);
  }
  QSize sizeHint() const override {
    // One line: what the items want side by side.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
      if (item->isEmpty()) continue;
      width += item->sizeHint().width();
      height = std::max(height, item->sizeHint().height());
      ++shown;
    }
    return {width + spacing_ * std::max(0, shown - 1), height};
  }
  QSize minimumSize() const override {
    QSize size;
    for (QLayoutItem* item : items_) {
      if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    return size;
  }

 private:
  int arrange(const QRect& rect, bool apply) const {
    int y = rect.y();
    std::vector<QLayoutItem*> line;
    int line_width = 0;
    int line_height = 0;
    auto flush = [&] {
      int x = align_right_ ? rect.right() + 1 - line_width : rect.x();
      for (QLayoutItem* item : line) {
        const QSize hint = item->sizeHint();
        if (apply) item->setGeometry(QRect(QPoint(x, y), QSize(std::min(hint.width(), rect.width()), hint.height())));
        x += hint.width() + spacing_;
      }
      y += line_height + spacing_;
      line.clear();
      line_width = 0;
      line_height = 0;
    };
    for (QLayoutItem* item : items_) {
      if (item->isEmpty()) continue;
      const QSize hint = item->sizeHint();
      const int grown = line.empty() ? hint.width() : line_width + spacing_ + hint.width();
      if (!line.empty() && grown > rect.width()) flush();
      line_width = line.empty() ? hint.width() : line_width + spacing_ + hint.width();
      line_height = std::max(line_height, hint.height());
      line.push_back(item);
    }
    if (!line.empty()) flush();
    return std::max(0, y - spacing_ - rect.y());
  }

  QList<QLayoutItem*> items_;
  int spacing_;
  bool align_right_;
};

// Sets a label's text and hands the whole of it to assistive technology as
// the description (the name stays the label's role), announcing the change.
void set_announced_text(QLabel* label, const QString& text) {
  label->setText(text);
  // Qt announces a changed description itself (DescriptionChanged); an event
  // of our own would make a screen reader say every sentence twice.
  label->setAccessibleDescription(text);
}

int total_hint_width(const std::vector<QWidget*>& widgets, int spacing) {
  int width = 0;
  for (QWidget* w : widgets) width += w->sizeHint().width();
  return width + spacing * std::max(0, static_cast<int>(widgets.size()) - 1);
}

// The height of `widgets` flowed into lines of `width` pixels, hidden ones
// too: the rules that use it must not change with what gave way.
int flowed_height(const std::vector<QWidget*>& widgets, int width, int spacing) {
  int height = 0;
  int line_width = 0;
  int line_height = 0;
  for (QWidget* w : widgets) {
    const QSize hint = w->sizeHint();
    if (line_width > 0 && line_width + spacing + hint.width() > width) {
      height += line_height + spacing;
      line_width = 0;
      line_height = 0;
    }
    line_width += (line_width > 0 ? spacing : 0) + hint.width();
    line_height = std::max(line_height, hint.height());
  }
  return height + line_height;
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

std::string live_tile_id(const std::string& project_id, int index) {
  return project_id + ":" + std::to_string(index);
}

std::string tile_shortcut_text(int index) {
  if (index >= 0 && index <= 8) return "   Alt+" + std::to_string(index + 1);
  if (index == 9) return "   Alt+0";
  return {};
}

std::string format_fade_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", seconds);
  return text;
}

namespace {

std::string last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string tile_short_file_name(const AudioTile& tile, const AudioPathResolver& resolve) {
  std::string name;
  constexpr std::string_view bundle = "bundle://";
  if (tile.file_path.starts_with(bundle)) {
    name = last_component(std::string_view(tile.file_path).substr(bundle.size()));
  } else {
    const std::optional<std::string> resolved = resolve ? resolve(tile.file_path) : std::nullopt;
    // Imported audio is stored under its digest; the operator knows it by
    // the name it had where the backup was made.
    const std::optional<std::string> imported = resolved ? imported_audio_name(*resolved) : std::nullopt;
    name = imported ? *imported : last_component(resolved ? *resolved : tile.file_path);
  }
  if (utf8_length(name) > 24) name = utf8_truncate(name, 21) + "...";
  return name;
}

std::string tile_summary(const AudioTile& tile, int index, int tile_count, bool missing,
                         const AudioPathResolver& resolve) {
  const bool clip = tile.has_custom_clip();
  const bool fade = tile.fade_in > 0 || tile.fade_out > 0;
  const std::string fades = format_fade_seconds(tile.fade_in) + "s/" + format_fade_seconds(tile.fade_out) + "s";
  std::string text;
  if (clip && fade) {
    text = tile.clip_display() + " | " + fades;
  } else if (clip) {
    text = "Clip " + tile.clip_display();
  } else if (fade) {
    text = "Fade " + fades;
  } else if (missing) {
    text = "Check the saved file path";
  } else {
    text = tile_short_file_name(tile, resolve);
  }
  if (tile.loop_enabled && !missing) text += " | Loop";
  if (tile.layer && !missing) text += " | Layer";
  if (tile.next_tile_index) {
    const int next = *tile.next_tile_index;
    // Self-links and links past the grid are shown as nothing.
    if (next != index && next >= 0 && next < tile_count) text += " > T" + std::to_string(next + 1);
  }
  return text;
}

namespace {

// The scroll area takes its page's height for a width as the page's least
// height. A box layout answers with the comfortable heights of the tile grid
// and the notes editor, which made the page scroll (cutting off the footer)
// on windows that hold every part; the page answers with what those two can
// give up subtracted.
class PageBody : public QWidget {
 public:
  explicit PageBody(std::function<int()> spare_height) : spare_height_(std::move(spare_height)) {}
  int heightForWidth(int width) const override {
    if (!layout()) return QWidget::heightForWidth(width);
    return layout()->heightForWidth(width) - spare_height_();
  }
  // The least height at the page's own width, not at the narrowest one
  // (where every row of buttons wraps into a column): that one is higher
  // than a low window and made the page scroll though everything fitted.
  QSize minimumSizeHint() const override {
    QSize least = QWidget::minimumSizeHint();
    if (layout() && layout()->hasHeightForWidth() && width() > 0) {
      least.setHeight(std::min(least.height(), heightForWidth(width())));
    }
    return least;
  }

 private:
  std::function<int()> spare_height_;
};

// The master volume slider, telling every change of its value.
class VolumeSlider : public QSlider {
 public:
  VolumeSlider(QWidget* parent, std::function<void(int)> moved)
      : QSlider(Qt::Horizontal, parent), moved_(std::move(moved)) {}

 protected:
  void sliderChange(SliderChange change) override {
    QSlider::sliderChange(change);
    if (change == SliderValueChange && moved_) moved_(value());
  }

 private:
  std::function<void(int)> moved_;
};

// How much lower than it asks for a widget may be made.
int spare(const QWidget* widget) {
  if (!widget->isVisibleTo(widget->parentWidget())) return 0;
  const int least = std::max(widget->minimumSizeHint().height(), widget->minimumHeight());
  return std::max(widget->sizeHint().height() - least, 0);
}

}  // namespace

ProjectEditorScreen::ProjectEditorScreen(QWidget* parent, EditorCallbacks callbacks,
                                         AudioPathResolver resolve_audio_path,
                                         BrandingImages branding)
    : QFrame(parent),
      callbacks_(std::move(callbacks)),
      resolve_audio_path_(std::move(resolve_audio_path)),
      branding_(std::move(branding)) {
  if (!resolve_audio_path_) {
    resolve_audio_path_ = [](const std::string& path) -> std::optional<std::string> {
      if (trim_unicode(path).empty()) return std::nullopt;
      return path;
    };
  }
  setObjectName("ProjectEditorScreen");
  setStyleSheet(QString("QFrame#ProjectEditorScreen { background: %1; }").arg(theme_qcolor_text("bg")));

  // The page scrolls only when the window is lower than everything needs
  // (820x560): nothing is ever cut off, and the window never grows to fit.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  page_ = new QScrollArea(this);
  page_->setObjectName("EditorPage");
  page_->setFrameShape(QFrame::NoFrame);
  page_->setWidgetResizable(true);
  page_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  page_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  page_->setStyleSheet(QString("QScrollArea#EditorPage { background: %1; }").arg(theme_qcolor_text("bg")));
  // Both panels of the content row can give up this much together.
  auto* body = new PageBody([this] {
    if (compact_mode_ || !tile_grid_ || !notes_text_) return 0;
    const int grid = spare(tile_grid_);
    return notes_panel_->isVisibleTo(this) ? std::min(grid, spare(notes_text_)) : grid;
  });
  body->setObjectName("EditorPageBody");
  fill_background(body, "bg");
  fill_background(page_->viewport(), "bg");
  page_->setWidget(body);
  outer->addWidget(page_);
  page_->viewport()->installEventFilter(this);
  column_ = new QVBoxLayout(body);
  column_->setContentsMargins(18, 14, 18, 12);
  column_->setSpacing(0);
  top_bar_ = _build_top_bar();
  column_->addWidget(top_bar_);
  top_gap_ = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column_->addItem(top_gap_);
  playback_row_ = _build_playback_row();
  column_->addWidget(playback_row_);
  playback_gap_ = new QSpacerItem(0, 14, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column_->addItem(playback_gap_);
  content_ = _build_content_row();
  column_->addWidget(content_, 1);
  footer_gap_ = new QSpacerItem(0, 18, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column_->addItem(footer_gap_);
  footer_ = _build_footer();
  column_->addWidget(footer_);
  column_->addStretch(0);

  tile_context_menu_ = new QMenu(this);
  tile_context_menu_->setTearOffEnabled(false);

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
  // The stripe sits inside the padding, 14 pixels below the top edge.
  column->setContentsMargins(18, 14, 18, 14);
  column->setSpacing(0);
  stripe_ = make_stripe(bar);
  column->addWidget(stripe_);
  stripe_gap_ = new QSpacerItem(0, 14, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column->addItem(stripe_gap_);

  top_row_ = new QBoxLayout(QBoxLayout::LeftToRight);
  top_row_->setSpacing(16);
  brand_block_ = new QWidget(bar);
  auto* brand = new QVBoxLayout(brand_block_);
  brand->setContentsMargins(0, 0, 0, 0);
  brand->setSpacing(0);
  if (const QPixmap* logo = branding_image(branding_, "startup_logo")) {
    auto* image = new QLabel(brand_block_);
    image->setPixmap(*logo);
    image->setAccessibleName(to_qstring(APP_NAME));
    brand->addWidget(image);
  } else {
    brand->addWidget(make_label(to_qstring(APP_NAME), display_font(28), "text", brand_block_));
    brand->addWidget(make_label(to_qstring(APP_SUBTITLE), body_font(12), "muted", brand_block_));
  }
  brand->addSpacing(3);
  for (QWidget* line : brand_block_->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) brand_lines_.push_back(line);
  // A long project name is cut where it is painted; it never widens the bar.
  title_label_ = new ElidedLabel(QString(), brand_block_);
  title_label_->setFont(body_font(9));
  set_label_colors(title_label_, "accent_hover");
  title_label_->setMaximumWidth(BRAND_TITLE_MAX_WIDTH);
  title_label_->setMinimumWidth(TITLE_MIN_WIDTH);
  brand->addWidget(title_label_);
  brand_lines_.push_back(make_label(to_qstring(APP_BRAND), body_font(9), "subtle", brand_block_));
  brand->addWidget(brand_lines_.back());
  brand_block_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  top_row_->addWidget(brand_block_, 0, Qt::AlignTop);

  auto* right = new QWidget(bar);
  auto* right_column = new QVBoxLayout(right);
  right_column->setContentsMargins(0, 0, 0, 0);
  right_column->setSpacing(8);
  top_buttons_ = new QWidget(right);
  auto* buttons = new FlowLayout(top_buttons_, 8, true);
  auto add_top = [&](const QString& text, std::string_view variant, std::function<void()>* cb) {
    QPushButton* b = make_button(text, variant, false, top_buttons_, 10);
    connect(b, &QPushButton::clicked, this, [this, cb] { _call(*cb); });
    buttons->addWidget(b);
    return b;
  };
  add_top("<  Project Manager", "secondary", &callbacks_.back_to_manager);
  add_top(QString::fromUtf8("\u2699  Project Settings"), "secondary", &callbacks_.project_settings);
  operator_button_ = add_top("Operator Mode", "ghost", &callbacks_.toggle_operator_mode);
  compact_button_ = add_top("Compact View", "ghost", &callbacks_.toggle_compact_mode);
  view_buttons_ = {operator_button_, compact_button_,
                   add_top("Fullscreen", "secondary", &callbacks_.toggle_fullscreen)};
  right_column->addWidget(top_buttons_);
  tip_label_ = make_label(
      "Tip: F9 Compact  |  F10 Operator  |  F11 Fullscreen  |  F12 Stop  |  Shift+Esc Fade All  |  "
      "Esc returns to default view",
      body_font(9), "subtle", right);
  tip_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  tip_label_->setWordWrap(true);
  right_column->addWidget(tip_label_);
  top_row_->addWidget(right, 1);
  column->addLayout(top_row_);

  tools_gap_ = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column->addItem(tools_gap_);
  auto* tools_holder = new QWidget(bar);
  tools_holder_ = tools_holder;
  auto* tools = new FlowLayout(tools_holder, 8, false);
  const std::pair<const char*, std::function<void()>*> tool_buttons[] = {
      {"Pre-show Check / Relink", &callbacks_.pre_show_check},
      {"Audio Outputs", &callbacks_.audio_outputs},
      {"Portable Backup", &callbacks_.export_current},
      {"Undo", &callbacks_.undo},
      {"Redo", &callbacks_.redo},
      {"Recovery History", &callbacks_.recovery},
  };
  for (const auto& [text, cb] : tool_buttons) {
    QPushButton* b = make_button(text, "ghost", true, tools_holder, 9);
    connect(b, &QPushButton::clicked, this, [this, cb = cb] { _call(*cb); });
    tools->addWidget(b);
  }
  column->addWidget(tools_holder);
  return bar;
}

QWidget* ProjectEditorScreen::_build_playback_row() {
  QFrame* row_frame = make_panel(this, "EditorPlaybackRow", "panel", "line");
  playback_grid_ = new QGridLayout(row_frame);
  playback_grid_->setContentsMargins(16, 12, 16, 12);
  playback_grid_->setHorizontalSpacing(0);
  playback_grid_->setVerticalSpacing(12);

  playback_controls_ = new QWidget(row_frame);
  auto* row = new QHBoxLayout(playback_controls_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  QPushButton* stop = make_button(QString::fromUtf8("\u25A0  Stop Playback"), "danger", false,
                                  playback_controls_, 12);
  stop->setStyleSheet(stop->styleSheet() + " * { padding: 13px 28px; }");
  stop->setAccessibleName("Stop playback");
  stop->setToolTip("Stop the live cue and the preview (F12, in every view and dialog)");
  connect(stop, &QPushButton::clicked, this, [this] { _call(callbacks_.stop_audio); });
  row->addWidget(stop);
  row->addSpacing(10);
  QPushButton* fade = make_button("Fade All", "ghost", false, playback_controls_, 12);
  fade->setStyleSheet(fade->styleSheet() + " * { padding: 13px 20px; }");
  fade->setAccessibleName("Fade all live cues out");
  fade->setToolTip("Fade every live cue out (Shift+Esc); press again to stop at once");
  connect(fade, &QPushButton::clicked, this, [this] { _call(callbacks_.fade_all); });
  row->addWidget(fade);
  row->addSpacing(24);
  row->addWidget(make_label(QString::fromUtf8("\u25B6"), display_font(16), "muted", playback_controls_));
  row->addSpacing(10);
  row->addWidget(make_label("Master Volume", body_font(11), "muted", playback_controls_));
  row->addSpacing(10);
  volume_slider_ = new VolumeSlider(playback_controls_, [this](int value) {
    // Whoever moved it, with or without its signals (the remote control
    // moves it quietly): the typed value shows the same.
    if (volume_entry_ && volume_entry_->value() != value) {
      const QSignalBlocker quiet(volume_entry_);
      volume_entry_->setValue(value);
    }
  });
  volume_slider_->setRange(0, 100);
  volume_slider_->setValue(80);
  // Wide enough to set by hand; the arrow keys move it 1 % a step, Page
  // Up/Down 10 %, and the value beside it takes a typed number.
  volume_slider_->setMinimumWidth(VOLUME_SLIDER_MIN_WIDTH);
  volume_slider_->setSingleStep(1);
  volume_slider_->setPageStep(10);
  volume_slider_->setFocusPolicy(Qt::StrongFocus);
  volume_slider_->setAccessibleName("Master volume");
  volume_slider_->setToolTip("Master volume: drag, or use the arrow keys (1 % a step)");
  connect(volume_slider_, &QSlider::valueChanged, this, [this](int value) { _on_volume_moved(value); });
  row->addWidget(volume_slider_, 1);
  row->addSpacing(8);
  volume_value_ = make_label("80%", display_font(10), "accent_hover", playback_controls_);
  // The label keeps the value for readers of it; the entry shows it.
  volume_value_->hide();
  volume_entry_ = new QSpinBox(playback_controls_);
  volume_entry_->setRange(0, 100);
  volume_entry_->setValue(80);
  volume_entry_->setSuffix("%");
  volume_entry_->setButtonSymbols(QAbstractSpinBox::NoButtons);
  volume_entry_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  volume_entry_->setKeyboardTracking(false);
  volume_entry_->setFont(display_font(10));
  volume_entry_->setAccessibleName("Master volume percent");
  volume_entry_->setToolTip("Type a master volume from 0 to 100 and press Enter");
  volume_entry_->setStyleSheet(QString("QSpinBox { color: %1; background: %2; border: 1px solid %3; padding: 2px 4px; }")
                                   .arg(theme_qcolor_text("accent_hover"), theme_qcolor_text("input"),
                                        theme_qcolor_text("input_border")));
  // Room for "100%" so the row does not shift while the slider moves.
  volume_entry_->setFixedWidth(QFontMetrics(volume_entry_->font()).horizontalAdvance("100%") + 18);
  connect(volume_entry_, &QSpinBox::valueChanged, this, [this](int value) {
    if (volume_slider_->value() != value) volume_slider_->setValue(value);
  });
  row->addWidget(volume_entry_);

  divider_ = new QFrame(row_frame);
  divider_->setFixedWidth(1);
  divider_->setStyleSheet(QString("background: %1; border: none;").arg(theme_qcolor_text("border")));

  QFrame* card = make_panel(row_frame, "EditorStatusCard", "bg_lift", "border");
  status_card_ = card;
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(16, 10, 16, 10);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(5);
  // The sentence has the card's whole width; the state mark, the clock and
  // the track share the line below it.
  status_icon_ = make_label(QString::fromUtf8("\u258C\u258C\u258C"), display_font(12), "success", card);
  grid->addWidget(status_icon_, 1, 0, Qt::AlignVCenter);
  // A fixed number of lines whatever the sentence (three beside the
  // controls, two when the card has the row to itself: _apply_width_rules), so
  // the card never grows and the tiles below never move while a cue plays.
  // Anything longer is cut, whole in the card's tooltip and the accessible
  // description.
  auto* status = make_elided_label("No cue playing", display_font(12), "muted", card);
  status->set_line_limit(3);
  status_text_ = status;
  status_text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_text_->setMinimumWidth(180);
  status_text_->setAccessibleName("Playback status");
  status_cell_ = new QHBoxLayout();
  status_cell_->setContentsMargins(0, 0, 0, 0);
  status_cell_->addWidget(status_text_);
  grid->addLayout(status_cell_, 0, 0, 1, 2);
  progress_track_ = new QFrame(card);
  progress_track_->setFixedHeight(4);
  progress_track_->setMinimumWidth(60);
  progress_track_->setStyleSheet(QString("background: %1; border: none;").arg(theme_qcolor_text("line")));
  progress_fill_ = new QFrame(progress_track_);
  progress_fill_->setGeometry(0, 0, 0, 4);
  progress_track_->installEventFilter(this);
  clock_label_ = make_elided_label(EMPTY_CLOCK, body_font(9), "subtle", card);
  clock_label_->setAccessibleName("Playback clock");
  auto* clock_cell = new QHBoxLayout();
  clock_cell->setContentsMargins(12, 0, 0, 0);
  clock_cell->addWidget(clock_label_, 1);
  clock_cell->addSpacing(12);
  clock_cell->addWidget(progress_track_, 1, Qt::AlignVCenter);
  grid->addLayout(clock_cell, 1, 1);
  grid->setColumnStretch(1, 1);

  playback_grid_->addWidget(playback_controls_, 0, 0);
  playback_grid_->addWidget(divider_, 0, 1);
  playback_grid_->addWidget(card, 0, 2);
  playback_grid_->setColumnStretch(0, 1);
  playback_grid_->setColumnStretch(2, 4);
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
  cue_heading_ = make_label(QString::fromUtf8("\u25A6  Live Cue Grid"), display_font(15), "text", cue_panel_);
  cue->addWidget(cue_heading_);
  guide_gap_ = new QSpacerItem(0, 4, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cue->addItem(guide_gap_);
  guide_label_ = make_label(DEFAULT_GUIDE, body_font(10), "subtle", cue_panel_);
  guide_label_->setWordWrap(true);
  guide_label_->setMaximumWidth(620);
  cue->addWidget(guide_label_);
  banner_gap_ = new QSpacerItem(0, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cue->addItem(banner_gap_);
  operator_banner_ = make_label(OPERATOR_BANNER, display_font(10), "accent_hover", cue_panel_);
  style_chip(operator_banner_, "accent_hover", "accent_soft", 12, 6);
  operator_banner_->setWordWrap(true);
  cue->addWidget(operator_banner_);
  operator_gap_ = new QSpacerItem(0, 12, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cue->addItem(operator_gap_);
  // The compact strip hides the playback row; its Fade All sits beside the hint.
  hint_row_ = new QWidget(cue_panel_);
  auto* hint_layout = new QHBoxLayout(hint_row_);
  hint_layout->setContentsMargins(0, 0, 0, 0);
  hint_layout->setSpacing(8);
  exit_hint_ = make_label(EXIT_HINT, display_font(9), "text", hint_row_);
  style_chip(exit_hint_, "text", "panel_alt", 10, 5);
  exit_hint_->setWordWrap(true);
  hint_layout->addWidget(exit_hint_, 1);
  // The live cue's clock and a Stop: the strip has no playback row.
  compact_clock_ = make_label(COMPACT_EMPTY_CLOCK, display_font(9), "accent_hover", hint_row_);
  compact_clock_->setAccessibleName("Live cue time");
  hint_layout->addWidget(compact_clock_);
  compact_stop_button_ = make_button(QString::fromUtf8("\u25A0  Stop"), "danger", true, hint_row_, 9);
  compact_stop_button_->setAccessibleName("Stop playback");
  compact_stop_button_->setToolTip("Stop every live cue at once (F12)");
  connect(compact_stop_button_, &QPushButton::clicked, this, [this] { _call(callbacks_.stop_audio); });
  hint_layout->addWidget(compact_stop_button_);
  compact_fade_button_ = make_button("Fade All", "danger", true, hint_row_, 9);
  compact_fade_button_->setAccessibleName("Fade all live cues out");
  compact_fade_button_->setToolTip("Fade every live cue out (Shift+Esc); press again to stop at once");
  connect(compact_fade_button_, &QPushButton::clicked, this, [this] { _call(callbacks_.fade_all); });
  hint_layout->addWidget(compact_fade_button_);
  cue->addWidget(hint_row_);
  hint_gap_ = new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cue->addItem(hint_gap_);

  TileGrid::Hooks hooks;
  hooks.tile_callbacks.on_play = [this](int index) {
    if (callbacks_.play_tile) callbacks_.play_tile(index);
  };
  hooks.tile_callbacks.on_edit = [this](int index) {
    if (callbacks_.edit_tile) callbacks_.edit_tile(index);
  };
  hooks.tile_callbacks.on_stop = [this] { _call(callbacks_.stop_audio); };
  hooks.tile_callbacks.on_stop_tile = [this](int index) {
    if (callbacks_.stop_tile) {
      callbacks_.stop_tile(index);
    } else {
      _call(callbacks_.stop_audio);
    }
  };
  hooks.tile_callbacks.on_context_menu = [this](int index, QPoint at) { _show_tile_menu(index, at); };
  hooks.tile_callbacks.on_file_drop = [this](int index, const std::optional<std::string>& path,
                                             const std::string& message) {
    _handle_tile_drop(index, path, message);
  };
  hooks.move_tile = [this](int from, int to) {
    if (callbacks_.move_tile) callbacks_.move_tile(from, to);
  };
  hooks.rerender = [this] { render_tiles(playing_tile_id_, also_playing_); };
  hooks.panel_width = [this] { return cue_panel_->width(); };
  // A new row count changes what operator mode keeps whole.
  hooks.rows_changed = [this] { _give_way_for_new_rows(); };
  tile_grid_ = new TileGrid(cue_panel_, std::move(hooks));
  cue->addWidget(tile_grid_, 1);

  notes_panel_ = make_panel(content, "EditorNotesPanel", "panel", "line");
  auto* notes = new QVBoxLayout(notes_panel_);
  notes->setContentsMargins(14, 14, 14, 14);
  notes->setSpacing(0);
  notes_heading_ = new QGridLayout();
  notes_heading_->setHorizontalSpacing(8);
  notes_heading_->setVerticalSpacing(6);
  notes_title_ = make_label(QString::fromUtf8("\u25A4  Project Notes"), display_font(14), "text", notes_panel_);
  edit_notes_button_ = make_button("Edit Notes", "quiet", true, notes_panel_, 9);
  notes_heading_->addWidget(notes_title_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  notes_heading_->addWidget(edit_notes_button_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
  notes_heading_->setColumnStretch(0, 1);
  notes->addLayout(notes_heading_);
  notes->addSpacing(8);
  QLabel* hint = make_label("Keep reminders, cue order, and volunteer notes close at hand.",
                            body_font(10), "subtle", notes_panel_);
  hint->setWordWrap(true);
  hint->setMaximumWidth(320);
  notes->addWidget(hint);
  notes->addSpacing(12);
  notes_text_ = new QPlainTextEdit(notes_panel_);
  notes_text_->setFont(body_font(10));
  notes_text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  notes_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  notes_text_->setUndoRedoEnabled(true);
  notes_text_->setAccessibleName("Project notes");
  apply_entry_style(notes_text_);
  const QFontMetrics metrics(notes_text_->font());
  notes_text_->setMinimumWidth(metrics.horizontalAdvance('0') * 16);
  notes_text_->setMinimumHeight(metrics.lineSpacing() * 3 + 10);
  notes_text_->installEventFilter(this);
  notes->addWidget(notes_text_, 1);
  notes->addSpacing(8);
  notes_status_ = make_label(DEFAULT_NOTES_CHIP, display_font(9), "accent_hover", notes_panel_);
  notes_chip_clear_.setSingleShot(true);
  notes_chip_clear_.setInterval(NOTES_CHIP_CLEAR_MS);
  connect(&notes_chip_clear_, &QTimer::timeout, this, [this] {
    if (!notes_status_error_ && !notes_change_job) set_notes_saved_state(DEFAULT_NOTES_CHIP);
  });
  style_chip(notes_status_, "accent_hover", "accent_soft", 10, 4);
  // Long refusals wrap inside the chip instead of widening the panel.
  notes_status_->setWordWrap(true);
  notes_status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  notes->addWidget(notes_status_);
  notes->addSpacing(12);
  details_label_ = make_label("", body_font(9), "muted", notes_panel_);
  details_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  details_label_->setWordWrap(true);
  notes->addWidget(details_label_);
  connect(edit_notes_button_, &QPushButton::clicked, this,
          [this] { notes_text_->setFocus(Qt::OtherFocusReason); });
  notes_panel_->installEventFilter(this);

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
  row->addWidget(make_label("Created by:", body_font(10), "muted", footer));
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
    image->setAccessibleName("Halberwick website");
    add_link(image, &callbacks_.open_website);
    row->addSpacing(26);
  }
  add_link(make_label(to_qstring(APP_SUPPORT_EMAIL), body_font(10, true), "accent_hover", footer),
           &callbacks_.contact_support);
  row->addSpacing(30);
  add_link(make_label("Donate", body_font(10, true), "accent_hover", footer), &callbacks_.open_donate);
  row->addSpacing(30);
  QLabel* free = make_label("Vantrel is provided free of charge. Donations help support continued work.",
                            body_font(9), "subtle", footer);
  // The small print gives way first when the window is narrow.
  free->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  free->setMinimumWidth(0);
  row->addWidget(free, 1);
  return footer;
}

// ------------------------------------------------------------------ events

bool ProjectEditorScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == notes_text_ && event->type() == QEvent::KeyRelease) {
    _on_notes_key_release();
  } else if (watched == progress_track_ && event->type() == QEvent::Resize) {
    _set_progress(progress_fraction_, progress_color_);
  } else if (event->type() == QEvent::Resize &&
             (watched == page_->viewport() || watched == notes_panel_)) {
    _apply_width_rules();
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

void ProjectEditorScreen::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  _apply_width_rules();
}

void ProjectEditorScreen::_apply_width_rules() {
  // Top bar: the buttons stay beside the brand block and wrap into more
  // lines when the width runs out; the brand block goes above them only when
  // not even the widest button fits beside it.
  const int page_inner = _page_width() - 36;
  const int bar_inner = page_inner - 36;
  int widest_button = 0;
  for (QWidget* b : top_buttons_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    // A restyled button (Operator Mode turning into Exit Operator) has its
    // new size only once polished; measured before, the line came out at
    // one width now and at another at the next paint, and the tiles moved.
    b->ensurePolished();
    widest_button = std::max(widest_button, b->sizeHint().width());
  }
  std::vector<QWidget*> top_buttons;
  for (QWidget* b : top_buttons_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) top_buttons.push_back(b);
  // The project line gives way before the buttons wrap. Once they wrap
  // anyway, the line takes what the buttons leave without wrapping into
  // one more line, instead of its floor.
  int title_room = bar_inner - 16 - total_hint_width(top_buttons, 8) - 32;
  if (title_room < TITLE_MIN_WIDTH) {
    const int most = bar_inner - 16 - TITLE_MIN_WIDTH - 32;
    const int lines_height = flowed_height(top_buttons, most, 8);
    int needed = most;
    while (needed - 8 >= widest_button && flowed_height(top_buttons, needed - 8, 8) <= lines_height) needed -= 8;
    title_room = bar_inner - 16 - needed - 32;
  }
  const int title_width = std::clamp(title_room, TITLE_MIN_WIDTH, BRAND_TITLE_MAX_WIDTH);
  if (title_label_->maximumWidth() != title_width) title_label_->setMaximumWidth(title_width);
  const bool stack_top = brand_block_->minimumSizeHint().width() + 16 + widest_button > bar_inner;
  const auto top_direction = stack_top ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
  if (top_row_->direction() != top_direction) top_row_->setDirection(top_direction);

  // Playback row: the status card goes under the controls when both do not fit.
  const int row_inner = page_inner - 32;
  const bool stack_card =
      playback_controls_->minimumSizeHint().width() + 43 + STATUS_CARD_COMFORT_WIDTH > row_inner;
  const bool card_stacked = playback_grid_->indexOf(status_card_) >= 0 &&
                            [&] {
                              int r, c, rs, cs;
                              playback_grid_->getItemPosition(playback_grid_->indexOf(status_card_), &r, &c, &rs, &cs);
                              return r == 1;
                            }();
  if (stack_card != card_stacked) {
    playback_grid_->removeWidget(status_card_);
    if (stack_card) {
      playback_grid_->addWidget(status_card_, 1, 0, 1, 3);
      playback_grid_->setColumnStretch(2, 0);
    } else {
      playback_grid_->addWidget(status_card_, 0, 2);
      playback_grid_->setColumnStretch(2, 4);
    }
    divider_->setVisible(!stack_card);
  }
  // Under the controls the card is wide enough for two lines.
  if (auto* status = static_cast<ElidedLabel*>(status_text_); status->line_limit() != (stack_card ? 2 : 3))
    status->set_line_limit(stack_card ? 2 : 3);
  if (!stack_card) {
    // 18 pixels after the divider, 24 before it.
    playback_grid_->setColumnMinimumWidth(1, 1);
  }
  divider_->setContentsMargins(0, 0, 0, 0);
  playback_grid_->setHorizontalSpacing(stack_card ? 0 : 21);

  // Notes heading: "Edit Notes" goes under the heading when both do not fit.
  const int notes_inner = notes_panel_->width() - 28;
  const bool stack_notes =
      notes_title_->sizeHint().width() + 8 + edit_notes_button_->sizeHint().width() > notes_inner;
  int r = 0, c = 0, rs = 0, cs = 0;
  notes_heading_->getItemPosition(notes_heading_->indexOf(edit_notes_button_), &r, &c, &rs, &cs);
  if ((r == 1) != stack_notes) {
    notes_heading_->removeWidget(edit_notes_button_);
    if (stack_notes) {
      notes_heading_->addWidget(edit_notes_button_, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
    } else {
      notes_heading_->addWidget(edit_notes_button_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
  }
  _give_way_for_tiles();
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

// ------------------------------------------------------------- tile actions

void ProjectEditorScreen::_show_tile_menu(int index, QPoint screen_pos) {
  tile_context_menu_->clear();
  auto add = [&](const char* text, std::function<void(int)>* callback) {
    QAction* action = tile_context_menu_->addAction(text);
    connect(action, &QAction::triggered, this, [callback, index] {
      if (*callback) (*callback)(index);
    });
  };
  add("Edit Tile", &callbacks_.edit_tile);
  tile_context_menu_->addSeparator();
  add("Copy Tile", &callbacks_.copy_tile);
  add("Paste Tile", &callbacks_.paste_tile);
  add("Clear Tile", &callbacks_.clear_tile);
  tile_context_menu_->exec(screen_pos);
}

void ProjectEditorScreen::_handle_tile_drop(int index, const std::optional<std::string>& path,
                                            const std::string& message) {
  if (!path) {
    QMessageBox::critical(window(), "Unsupported Audio Drop",
                          to_qstring(message.empty() ? DROP_FALLBACK_MESSAGE : message));
    return;
  }
  if (!callbacks_.assign_file_to_tile) return;
  const auto [ok, error] = callbacks_.assign_file_to_tile(index, *path);
  if (!ok && !error.empty()) {
    QMessageBox::critical(window(), "Tile Assignment Failed", to_qstring(error));
  }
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
    // A project just opened has nothing to report about its notes yet.
    set_notes_saved_state(DEFAULT_NOTES_CHIP);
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
  // The layers it last showed stay shown until the next render says otherwise.
  render_tiles(playing_tile_id, also_playing_);
}

std::optional<FileFault> file_fault_now(const std::string& path, const std::string& detail) {
  std::error_code error;
  FileFault fault;
  fault.path = path;
  fault.detail = detail;
  fault.written = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  fault.size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return fault;
}

void ProjectEditorScreen::set_file_faults(std::vector<FileFault> faults) {
  file_faults_ = std::move(faults);
  if (project_) render_tiles(playing_tile_id_, also_playing_);
}

std::optional<std::string> ProjectEditorScreen::_file_fault(const std::string& path) const {
  for (const FileFault& fault : file_faults_) {
    if (fault.path != path) continue;
    // A file replaced or mended since the check is judged afresh by the next one.
    const std::optional<FileFault> now = file_fault_now(path, fault.detail);
    if (now && now->written == fault.written && now->size == fault.size) return fault.detail;
  }
  return std::nullopt;
}

void ProjectEditorScreen::render_tiles(const std::optional<std::string>& playing_tile_id,
                                       const std::vector<std::string>& also_playing) {
  if (!project_) return;
  playing_tile_id_ = playing_tile_id;
  also_playing_ = also_playing;
  const Project& project = *project_;
  const int count = static_cast<int>(project.tiles.size());
  tile_grid_->ensure_tiles(count);
  const auto& widgets = tile_grid_->tile_widgets();
  for (int i = 0; i < count && i < static_cast<int>(widgets.size()); ++i) {
    const AudioTile& tile = project.tiles[static_cast<std::size_t>(i)];
    AudioTileWidget* widget = widgets[static_cast<std::size_t>(i)];
    widget->set_view_mode(operator_mode_, compact_mode_);
    const std::optional<std::string> resolved = resolve_audio_path_(tile.file_path);
    TileState state = TileState::assigned;
    std::string footer;
    const std::string id = live_tile_id(project.project_id, i);
    if ((playing_tile_id && *playing_tile_id == id) ||
        std::find(also_playing.begin(), also_playing.end(), id) != also_playing.end()) {
      state = TileState::playing;
      footer = "Currently playing\n" + tile_summary(tile, i, count, false, resolve_audio_path_);
    } else if (trim_unicode(tile.file_path).empty()) {
      state = TileState::empty;
      footer = "No cue file assigned\nUse Edit to choose a file";
    } else if (!resolved || !is_usable_audio_file(*resolved)) {
      state = TileState::missing;
      footer = "Assigned file is missing\n" + tile_summary(tile, i, count, true, resolve_audio_path_);
    } else if (const std::optional<std::string> fault = _file_fault(*resolved)) {
      state = TileState::missing;
      footer = "Audio file will not play\n" + *fault;
    } else {
      footer = "Ready to play\n" + tile_summary(tile, i, count, false, resolve_audio_path_);
    }
    std::string title =
        operator_tile_label(tile, i, resolved ? std::optional<std::filesystem::path>(*resolved) : std::nullopt);
    if (state == TileState::empty && trim_unicode(tile.label).empty()) title = "Drop audio";
    widget->configure_tile(i, title, footer, tile.color_key, state, tile_shortcut_text(i));
  }
  tile_grid_->request_size_application();
  // A new row count changes what operator mode keeps whole.
  _give_way_for_new_rows();
}

void ProjectEditorScreen::_give_way_for_new_rows() {
  if (tile_grid_->row_count() != given_way_rows_) _give_way_for_tiles();
}

void ProjectEditorScreen::set_operator_mode(bool enabled) {
  operator_mode_ = enabled;
  _apply_view_modes();
  if (project_) render_tiles(playing_tile_id_, also_playing_);
}

void ProjectEditorScreen::set_compact_mode(bool enabled) {
  compact_mode_ = enabled;
  _apply_view_modes();
  if (project_) render_tiles(playing_tile_id_, also_playing_);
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
  top_gap_->changeSize(0, compact ? 0 : 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  playback_gap_->changeSize(0, compact ? 0 : 14, QSizePolicy::Minimum, QSizePolicy::Fixed);
  column_->setContentsMargins(18, compact ? 6 : 14, 18, compact ? 6 : 12);
  if (!compact) guide_label_->setText(op ? OPERATOR_GUIDE : DEFAULT_GUIDE);
  exit_hint_->setVisible(op || compact);
  compact_fade_button_->setVisible(compact);
  compact_stop_button_->setVisible(compact);
  compact_clock_->setVisible(compact);
  _show_mode_parts();
  content_layout_->setColumnStretch(0, (op || compact) ? 1 : 3);
  column_->setStretchFactor(content_, compact ? 0 : 1);
  // In compact mode the strip takes only the height it needs; the stretch
  // below it takes the rest.
  column_->setStretch(column_->count() - 1, compact ? 1 : 0);
  cue_panel_->setStyleSheet(
      compact ? QString("QFrame#EditorCuePanel { background: %1; }").arg(theme_qcolor_text("panel"))
              : QString("QFrame#EditorCuePanel { background: %1; border: 1px solid %2; }")
                    .arg(theme_qcolor_text("panel"), theme_qcolor_text("line")));
  tile_grid_->set_view_modes(operator_mode_, compact_mode_);
  column_->invalidate();
  // The view buttons' new texts change what the header's line can hold.
  _apply_width_rules();
}

void ProjectEditorScreen::_set_status_emphasis(bool large) {
  status_text_->setFont(display_font(large ? 11 : 10));
  const int pad_y = large ? 8 : 6;
  // The padding is the cell's, not the label's: a new colour restyles the
  // label, and a restyle puts the label's own margins back to none, which
  // made the card shrink and the tiles move. No side padding: the sentence
  // needs the width, and the card has its own margins.
  status_cell_->setContentsMargins(0, pad_y, 0, pad_y);
}

void ProjectEditorScreen::_show_mode_parts() {
  const bool compact = compact_mode_;
  const bool op = operator_mode_ && !compact;
  footer_->setVisible(!compact);
  footer_gap_->changeSize(0, compact ? 0 : 18, QSizePolicy::Minimum, QSizePolicy::Fixed);
  guide_label_->setVisible(!compact);
  guide_gap_->changeSize(0, compact ? 0 : 4, QSizePolicy::Minimum, QSizePolicy::Fixed);
  banner_gap_->changeSize(0, compact ? 0 : 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
  operator_banner_->setVisible(op);
  operator_gap_->changeSize(0, op ? 12 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  notes_panel_->setVisible(!op && !compact);
  hint_row_->setVisible(op || compact);
  hint_gap_->changeSize(0, (op || compact) ? 10 : 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  content_layout_->setColumnStretch(1, (op || compact) ? 0 : 1);
  cue_heading_->setVisible(!compact);
  tools_holder_->setVisible(true);
  tools_gap_->changeSize(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  stripe_->setVisible(true);
  stripe_gap_->changeSize(0, 14, QSizePolicy::Minimum, QSizePolicy::Fixed);
  tip_label_->setVisible(true);
  for (QWidget* line : brand_lines_) line->setVisible(true);
  for (QWidget* button : view_buttons_) button->setVisible(true);
  if (!compact) _set_status_emphasis(op);
  cue_panel_->layout()->setContentsMargins(compact ? QMargins() : QMargins(14, 14, 14, 14));
  tile_grid_->set_rows_kept_whole(op ? std::max(1, tile_grid_->row_count()) : 1);
}

int ProjectEditorScreen::_page_width() const {
  // What gives way and what wraps must not depend on whether the last layout
  // left the page scrolling.
  return width_without_scroll_bar(page_);
}

bool ProjectEditorScreen::_page_fits() {
  // The sizes asked for are cached along the way up from each part and from
  // the grid: measured afresh.
  QWidget* body = page_->widget();
  std::vector<QWidget*> changed = {tile_grid_, tip_label_,   guide_label_, footer_,      notes_panel_,
                                   tools_holder_, top_buttons_, hint_row_,    status_text_, cue_panel_};
  if (!brand_lines_.empty()) changed.push_back(brand_lines_.front());
  for (QWidget* widget : changed) {
    for (QWidget* up = widget; up && up != page_; up = up->parentWidget()) {
      if (up->layout()) up->layout()->invalidate();
      up->updateGeometry();
      if (up == body) break;
    }
  }
  const int width = _page_width();
  const int needed = body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
  return std::max(needed, body->minimumSizeHint().height()) <= page_->viewport()->height();
}

void ProjectEditorScreen::_give_way_for_tiles() {
  if (giving_way_ || compact_mode_ || !isVisible()) return;
  giving_way_ = true;
  given_way_rows_ = tile_grid_->row_count();
  _show_mode_parts();
  // What each part gives back, in the order they give way.
  struct Part {
    std::vector<QWidget*> widgets;
    QSpacerItem* gap;
    std::function<void()> narrow = {};
  };
  std::vector<Part> parts = {{{notes_panel_}, nullptr},
                             {{guide_label_}, guide_gap_},
                             {{operator_banner_}, operator_gap_},
                             {{footer_}, footer_gap_},
                             {{tip_label_}, nullptr}};
  // The product's name lines; the project's own line stays.
  for (QWidget* line : brand_lines_) parts.push_back({{line}, nullptr});
  // Then what a low window cannot afford: the grid's heading (the grid
  // names itself), the tools row and the view buttons (every one of their
  // commands is in the menu bar, the view modes on F9/F10/F11 too) and the
  // stripe.
  parts.push_back({{cue_heading_}, nullptr});
  parts.push_back({{tools_holder_}, tools_gap_});
  parts.push_back({{stripe_}, stripe_gap_});
  parts.push_back({view_buttons_, nullptr});
  if (operator_mode_) {
    std::erase(parts.back().widgets, operator_button_);
    // Operator mode's own extras last: the Escape hint (Exit Operator
    // stays) and the larger status text.
    parts.push_back({{hint_row_}, hint_gap_});
    parts.push_back({{}, nullptr, [this] { _set_status_emphasis(false); }});
  }
  // Last, the cue panel's own padding narrows.
  parts.push_back({{}, nullptr, [this] { cue_panel_->layout()->setContentsMargins(6, 6, 6, 6); }});
  auto give_way = [&] {
    for (const Part& part : parts) {
      if (_page_fits()) return true;
      bool hid = false;
      for (QWidget* widget : part.widgets) {
        if (!widget->isVisibleTo(this)) continue;
        widget->setVisible(false);
        hid = true;
      }
      if (part.narrow) {
        part.narrow();
        hid = true;
      }
      if (!hid) continue;
      if (part.gap) part.gap->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
      // The grid takes the notes' width, not an empty column.
      if (!part.widgets.empty() && part.widgets.front() == notes_panel_) content_layout_->setColumnStretch(1, 0);
    }
    return _page_fits();
  };
  bool fits = give_way();
  if (!fits && tile_grid_->rows_kept_whole() > 1) {
    // Not every row fits even so: one whole row, the rest scroll in the grid.
    _show_mode_parts();
    tile_grid_->set_rows_kept_whole(1);
    fits = give_way();
  }
  if (!fits) {
    // Nothing is gained by hiding parts: all of them stay and the page
    // scrolls.
    _show_mode_parts();
    tile_grid_->set_rows_kept_whole(1);
  }
  giving_way_ = false;
}

EditorRequestedHeights ProjectEditorScreen::requested_heights() const {
  return {content_->sizeHint().height(), cue_panel_->sizeHint().height(),
          tile_grid_->sizeHint().height(), hint_row_->isVisibleTo(const_cast<ProjectEditorScreen*>(this)) ? hint_row_->sizeHint().height() : 0};
}

void ProjectEditorScreen::update_playback_status(const std::string& message, bool is_error) {
  status_is_error_ = is_error;
  set_announced_text(status_text_, to_qstring(message));
  // The label gives a tooltip only while it cuts; the card always has the
  // whole sentence.
  status_card_->setToolTip(to_qstring(message));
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
  _set_tile_progress(elapsed && total && *total > 0 ? fraction : 0.0);
  compact_clock_->setText(to_qstring(elapsed_text + " elapsed  |  " + remaining_text + " left"));
  _set_progress(fraction, colour);
  _set_status_icon_color(colour);
  set_announced_text(clock_label_, to_qstring(std::string(paused ? "Paused" : "Playing") + ": " +
                                   position_text + "      Elapsed: " + elapsed_text + " / " +
                                   total_text + "      Remaining: " + remaining_text));
}

void ProjectEditorScreen::clear_playback_clock() {
  set_announced_text(clock_label_, EMPTY_CLOCK);
  clock_fraction_ = 0.0;
  _set_tile_progress(0.0);
  compact_clock_->setText(COMPACT_EMPTY_CLOCK);
  _set_progress(0.0, progress_color_.isEmpty() ? theme_qcolor_text("success") : progress_color_);
  _set_status_icon_color(theme_qcolor_text("subtle"));
}

void ProjectEditorScreen::set_notes_saved_state(const std::string& message, bool error) {
  notes_status_->setText(to_qstring(message));
  // A report ("Notes saved", "Project change undone") goes back to the
  // chip's standing text after a few seconds; an error stays until the next
  // notes action replaces it, so it is there for as long as it is true.
  notes_chip_clear_.stop();
  if (!error && message != DEFAULT_NOTES_CHIP && message != "Saving notes...") notes_chip_clear_.start();
  if (error) {
    style_chip(notes_status_, ERROR_TEXT_COLOR, "danger_soft", 10, 4);
  } else {
    style_chip(notes_status_, "accent_hover", "accent_soft", 10, 4);
  }
  notes_status_error_ = error;
}

void ProjectEditorScreen::_set_progress(double fraction, const QString& colour) {
  const bool colour_changed = colour != progress_color_;
  progress_fraction_ = fraction;
  progress_color_ = colour;
  const int width = static_cast<int>(std::lround(progress_track_->width() * fraction));
  progress_fill_->setGeometry(0, 0, width, 4);
  // Every 60 ms poll lands here; a new sheet only when the colour changes.
  if (colour_changed || progress_fill_->styleSheet().isEmpty()) {
    progress_fill_->setStyleSheet(QString("background: %1; border: none;").arg(colour));
  }
}

void ProjectEditorScreen::set_tiles_progress(const std::vector<std::pair<std::string, double>>& progress) {
  if (!project_) return;
  const auto& widgets = tile_grid_->tile_widgets();
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    if (widgets[i]->state() != TileState::playing) continue;
    const std::string id = live_tile_id(project_->project_id, static_cast<int>(i));
    for (const auto& [tile, fraction] : progress) {
      if (tile == id) widgets[i]->set_progress(fraction);
    }
  }
}

void ProjectEditorScreen::_set_tile_progress(double fraction) {
  // Only the tile the clock follows takes it (the others playing get their
  // own from set_tiles_progress); the rest keep an empty track.
  const auto& widgets = tile_grid_->tile_widgets();
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    AudioTileWidget* tile = widgets[i];
    const bool clocked = !project_ || !playing_tile_id_ ||
                         *playing_tile_id_ == live_tile_id(project_->project_id, static_cast<int>(i));
    if (tile->state() == TileState::playing && (clocked || fraction == 0.0)) tile->set_progress(fraction);
  }
}

void ProjectEditorScreen::_set_status_icon_color(const QString& colour) {
  if (colour == status_icon_color_) return;
  status_icon_color_ = colour;
  status_icon_->setStyleSheet(QString("QLabel { color: %1; }").arg(colour));
}

}  // namespace vantrel
