/*
 * Draws one cue tile and turns mouse, file drop and accessibility input into callbacks that carry
 * the tile's index. configure_tile stores texts, state and palette, then runs through
 * set_view_mode and apply_size to _lay_out, which works out the rectangles, fitted fonts and
 * wrapped lines that paintEvent draws. A change of text, mode or size must therefore reach
 * _lay_out before it shows. Progress, hover and drag marks leave the layout alone and just
 * repaint. The Edit button is a child widget that names its look through properties, and a shared
 * style sheet supplies the colours.
 */
#include "ui/components/audio_tile_widget.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <array>

#include "core/model/models.h"
#include "ui/dnd.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

// The words are also used by edit_look_name as style sheet selectors, so they are more than
// display text. There is no default case, which lets a compiler warn about a new state that is not
// listed.
std::string_view tile_state_name(TileState state) {
  switch (state) {
    case TileState::assigned: return "assigned";
    case TileState::playing: return "playing";
    case TileState::missing: return "missing";
    case TileState::empty: break;
  }
  return "empty";
}

// The values are given by position, so their order must follow the fields of TilePalette. Playing,
// missing and empty tiles ignore color_key; an assigned tile mixes its own colour into the
// theme's.
TilePalette tile_palette(std::string_view color_key, TileState state) {
  auto c = [](std::string_view key) { return color_hex(key); };
  switch (state) {
    case TileState::playing:
      return {c("success_soft"), "#248B5D", c("text"), "#32A873", c("success"), "#8BE7B8",
              "#5FD69B", c("success"), "#DDFBEA", "#8BE7B8", c("success"), "#224D3A",
              "#C7F4DD", "#D9F9E9", "#24463B"};
    case TileState::missing:
      return {c("danger_soft"), "#7B3A43", c("text"), "#91545E", c("danger"), "#F0A1A8",
              "#B16B75", c("danger"), "#F5CDD1", "#F0A1A8", c("danger"), "#4A242A",
              "#F0C3C6", "#F2D4D6", "#4F2C31"};
    case TileState::empty:
      return {c("panel"), c("bg_lift"), c("text"), c("card_alt"), c("line"), c("border_bright"),
              c("border_bright"), c("border_bright"), c("disabled"), "#76A1CF",
              c("border_bright"), c("line"), c("muted"), c("subtle"), c("card")};
    case TileState::assigned: break;
  }
  const std::string t = tile_color_value(color_key);
  // b is used directly and again shaded by 0.12, so both shades follow the tile's colour together;
  // e likewise fills two neighbouring fields.
  const std::string b = mix_colors(shade_color(t, -0.18), c("panel_high"), 0.22);
  const std::string e = mix_colors(t, c("border_bright"), 0.42);
  return {mix_colors(c("panel"), t, 0.08),
          b,
          c("text"),
          shade_color(b, 0.12),
          c("line"),
          e,
          e,
          mix_colors(t, c("accent"), 0.35),
          mix_colors(t, c("text"), 0.48),
          mix_colors(t, c("accent_hover"), 0.38),
          mix_colors(t, c("accent_hover"), 0.45),
          mix_colors(c("line"), t, 0.18),
          c("muted"),
          c("muted"),
          c("card")};
}

// State comes before title: an empty or missing tile shows its mark whatever it is called.
// Otherwise the first matching rule wins, so "Thunder and rain" gets the storm sign and "Doorbell"
// the door.
std::string cue_icon(std::string_view title, TileState state) {
  if (state == TileState::empty) return "+";
  if (state == TileState::missing) return "!";
  struct Rule {
    std::array<const char*, 3> words;
    const char* icon;
  };
  static const Rule rules[] = {
      {{"thunder", "storm", nullptr}, "\u26C8"},
      {{"rain", nullptr, nullptr}, "\u2602"},
      {{"door", nullptr, nullptr}, "\U0001F6AA"},
      {{"scene", "change", "curtain"}, "\U0001F3AC"},
      {{"crowd", "cheer", "applause"}, "\U0001F64C"},
      {{"bell", nullptr, nullptr}, "\U0001F514"},
      {{"music", "song", nullptr}, "\u266B"},
  };
  const QString lowered = to_qstring(title).toLower();
  for (const Rule& rule : rules) {
    for (const char* word : rule.words) {
      // Null pads a rule with fewer than three words. The title has been lowered, so the words
      // must be lower case, and they match inside longer words too.
      if (word != nullptr && lowered.contains(QLatin1String(word))) return rule.icon;
    }
  }
  return "\u25B6";
}

// Derives fonts and wrap widths from the requested size, each held between a least and a greatest
// value. At 200 by 160 in the full view the title gets min(18, 25, 28) = 18 points, the icon 160 /
// 5 = 32 and the wrap width is 166.
TileSizeRules tile_size_rules(int width, int height, bool compact_mode) {
  TileSizeRules r;
  r.width = std::max(24, width);
  r.height = std::max(48, height);
  const int w = r.width;
  const int h = r.height;
  // The compact view has no footer, so the status font and wrap width keep their defaults;
  // apply_size raises the font to at least 1 for that reason.
  if (compact_mode) {
    r.header_font = std::max(6, std::min(9, w / 9));
    r.icon_font = std::max(10, std::min(18, w / 4));
    r.title_font = std::max(7, std::min(13, w / 5));
    r.title_wrap = std::max(w - 10, 22);
    r.number_font = std::max(7, std::min(10, w / 8));
    r.accent_height = 3;
    r.icon_and_number_shown = false;
    return r;
  }
  r.header_font = std::max(8, std::min(11, w / 18));
  r.icon_font = std::max(22, std::min(38, h / 5));
  r.title_font = std::max(11, std::min(18, std::min(w / 8, h / 7 + 6)));
  r.title_wrap = std::max(w - 34, 76);
  r.number_font = std::max(9, std::min(12, w / 18));
  r.status_font = std::max(8, std::min(10, w / 20));
  r.status_wrap = std::max(w - 34, 76);
  r.accent_height = 4;
  // _tight() uses the same limit of 150, so tiles that may show the icon and number are the ones
  // with the wide spacing. Keep the two in step.
  r.icon_and_number_shown = h >= 150;
  return r;
}

namespace {

// The smallest size a title is drawn at on a low face (the compact view's own floor).
constexpr int MIN_DRAWN_TITLE_POINTS = 7;
// The compact strip shrinks a title that does not fit no further than this.
constexpr int MIN_COMPACT_TITLE_POINTS = 9;
// ... and the grid's tiles no further than the size rules' own least.
constexpr int MIN_GRID_TITLE_POINTS = 11;

// The look before the first configure_tile.
TilePalette start_palette() {
  TilePalette p = tile_palette("", TileState::empty);
  p.button = color_hex("panel_alt");
  p.icon = color_hex("muted");
  p.index = color_hex("accent_hover");
  p.progress = color_hex("accent");
  return p;
}

// As many whole words of `text` as fit in `width` with an ellipsis after
// them; a first word too wide for the line is cut inside.
QString elide_at_word(const QString& text, const QFontMetrics& metrics, int width) {
  const QString ellipsis = QString::fromUtf8("\u2026");
  if (metrics.horizontalAdvance(text) <= width) return text;
  const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QString kept;
  for (const QString& word : words) {
    const QString longer = kept.isEmpty() ? word : kept + QLatin1Char(' ') + word;
    // The ellipsis is measured with each candidate, so the result fits with it included. If
    // "Thunder and" fits with its ellipsis but "Thunder and rain" does not, the result is "Thunder
    // and" plus the ellipsis.
    if (metrics.horizontalAdvance(longer + ellipsis) > width) break;
    kept = longer;
  }
  if (kept.isEmpty()) return metrics.elidedText(text, Qt::ElideRight, width);
  return kept + ellipsis;
}

// Lines of `text` wrapped at `width`, at most `max_lines` (0: as many as fit
// in `max_height`); the last kept line is elided when text is left over.
// With `whole_words` a line breaks only between words and a word wider than
// the line is elided rather than split (the compact strip's narrow tiles).
QStringList wrap_lines(const QString& text, const QFont& font, int width, int max_lines,
                       int max_height, bool* elided, bool whole_words = false) {
  QStringList lines;
  *elided = false;
  const QFontMetrics metrics(font);
  const int line_height = metrics.lineSpacing();
  // Without a line count the height decides: 50 pixels at a spacing of 16 allow 3 lines. At least
  // one line is allowed even at height 0, so a title is never dropped for lack of room.
  int limit = max_lines > 0 ? max_lines : std::max(1, max_height / std::max(1, line_height));
  width = std::max(1, width);
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (int p = 0; p < paragraphs.size(); ++p) {
    QTextLayout layout(paragraphs[p], font);
    QTextOption option;
    option.setWrapMode(whole_words ? QTextOption::WordWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      // The width must be set before the line's length is read, because it decides how much text
      // the line takes.
      line.setLineWidth(width);
      QString piece = paragraphs[p].mid(line.textStart(), line.textLength());
      // Plain word wrap lets a single long word run past the width, so that word is cut here and
      // reported as elided.
      if (whole_words && metrics.horizontalAdvance(piece.trimmed()) > width) {
        piece = metrics.elidedText(piece.trimmed(), Qt::ElideRight, width);
        *elided = true;
      }
      if (lines.size() + 1 == limit) {
        // The last line we may show: elide whatever follows.
        const bool more = line.textStart() + line.textLength() < paragraphs[p].size() ||
                          p + 1 < paragraphs.size();
        if (more) {
          // The cut starts again from the beginning of this line, with the later paragraphs joined
          // on by spaces, so that elide_at_word can choose the last whole word itself.
          QString rest = paragraphs[p].mid(line.textStart());
          for (int q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
          lines << elide_at_word(rest.simplified(), metrics, width);
          *elided = true;
        } else {
          lines << piece.trimmed();
        }
        layout.endLayout();
        return lines;
      }
      lines << piece.trimmed();
    }
    layout.endLayout();
  }
  return lines;
}

QColor qcolor(const std::string& hex) { return QColor(to_qstring(hex)); }

// Presents the tile to assistive tools as a button. Its press action plays the cue through
// accessible_press, and the menu action is left to the base class.
class AudioTileAccessible : public QAccessibleWidget {
 public:
  explicit AudioTileAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
  QStringList actionNames() const override {
    return {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::showMenuAction()};
  }
  void doAction(const QString& name) override {
    // The cast holds because tile_accessible_factory creates this interface only after
    // qobject_cast has found an AudioTileWidget.
    auto* tile = static_cast<AudioTileWidget*>(widget());
    if (name == QAccessibleActionInterface::pressAction()) {
      tile->accessible_press();
    } else if (name == QAccessibleActionInterface::showMenuAction()) {
      QAccessibleWidget::doAction(name);
    }
  }
};

// Qt asks installed factories about other objects as well; null lets it go on to the next one.
QAccessibleInterface* tile_accessible_factory(const QString&, QObject* object) {
  if (auto* tile = qobject_cast<AudioTileWidget*>(object)) return new AudioTileAccessible(tile);
  return nullptr;
}

}  // namespace

AudioTileWidget::AudioTileWidget(QWidget* parent, AudioTileCallbacks callbacks)
    : QWidget(parent), callbacks_(std::move(callbacks)), palette_(start_palette()) {
  // The static makes the first tile built install the factory for the whole process.
  static const bool factory_installed = [] {
    QAccessible::installFactory(tile_accessible_factory);
    return true;
  }();
  (void)factory_installed;
  // Qt no longer clears the background with this set, so paintEvent has to fill the whole
  // rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Moves without a button held must arrive too, or _update_cursor could not follow the pointer.
  setMouseTracking(true);
  setAcceptDrops(DND_AVAILABLE);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  edit_button_ = new QPushButton(QStringLiteral("Edit"), this);
  edit_button_->setObjectName(QStringLiteral("TileEditButton"));
  edit_button_->setFont(display_font(9));
  edit_button_->setCursor(Qt::PointingHandCursor);
  edit_button_->setAutoDefault(false);
  connect(edit_button_, &QPushButton::clicked, this, [this] {
    // The index is read at the click, so a tile configured again reports its current index.
    if (callbacks_.on_edit) callbacks_.on_edit(tile_index_);
  });
  title_ = QString();
  icon_ = QString::fromUtf8("\u25B6");
  rules_ = tile_size_rules(START_WIDTH, START_HEIGHT, false);
  // The style goes before the layout because the button's padding is part of the size hint that
  // _lay_out reserves room for.
  _style_edit_button();
  _lay_out();
  _update_accessibility();
}

// Reports the size last given to apply_size, which is why apply_size calls updateGeometry when
// that size changes.
QSize AudioTileWidget::sizeHint() const { return {rules_.width, rules_.height}; }

QSize AudioTileWidget::minimumSizeHint() const {
  // The grid sets the real floor per layout; this only keeps a tile whole.
  return {24, 48};
}

// Stores the new content first and then lays it out through set_view_mode with the modes
// unchanged. The index counts from 0 and the shown number from 1: index 4 reads "T5" in the
// compact view and "CUE 05" otherwise, followed by the shortcut text as given.
void AudioTileWidget::configure_tile(int tile_index, const std::string& title_text,
                                     const std::string& footer_text, const std::string& color_key,
                                     TileState state, const std::string& shortcut_text) {
  tile_index_ = tile_index;
  state_ = state;
  color_key_ = color_key;
  palette_ = tile_palette(color_key, state);
  const int number = tile_index + 1;
  shortcut_ = to_qstring(shortcut_text);
  // Built here as well as in set_view_mode, which renews the header only when the compact mode
  // changes.
  header_text_ = compact_mode_ ? QStringLiteral("T%1").arg(number)
                               : QStringLiteral("CUE %1").arg(number, 2, 10, QLatin1Char('0')) + shortcut_;
  title_ = to_qstring(title_text);
  footer_ = to_qstring(footer_text);
  icon_ = to_qstring(cue_icon(title_text, state));
  // A tile that stops playing drops its fill, so the next play does not begin with the old one on
  // show.
  if (state != TileState::playing) progress_mark_ = 0.0;
  _style_edit_button();
  set_view_mode(operator_mode_, compact_mode_);
  _update_accessibility();
}

// Fonts and wrap limits follow the size requested here, while _lay_out places things by the
// widget's real width and height. The two can differ until the parent's layout has resized the
// tile.
void AudioTileWidget::apply_size(int width, int height) {
  const TileSizeRules rules = tile_size_rules(width, height, compact_mode_);
  // Compared before rules_ is overwritten; a repeated call with the same size then spares the
  // parent a new layout.
  const bool size_changed = rules.width != rules_.width || rules.height != rules_.height;
  rules_ = rules;
  header_font_ = display_font(rules_.header_font);
  icon_font_ = display_font(rules_.icon_font);
  title_font_ = display_font(rules_.title_font);
  number_font_ = display_font(rules_.number_font);
  status_font_ = display_font(std::max(rules_.status_font, 1));
  if (size_changed) updateGeometry();
  // The new height may change _tight(), and with it the button's padding, so the style has to be
  // settled before _lay_out measures the button.
  _style_edit_button();
  _lay_out();
  update();
}

void AudioTileWidget::set_view_mode(bool operator_mode, bool compact_mode) {
  const bool compact_changed = compact_mode != compact_mode_;
  operator_mode_ = operator_mode;
  compact_mode_ = compact_mode;
  if (compact_changed) {
    const int number = tile_index_ + 1;
    header_text_ = compact_mode_ ? QStringLiteral("T%1").arg(number)
                                 : QStringLiteral("CUE %1").arg(number, 2, 10, QLatin1Char('0')) + shortcut_;
  }
  const bool edit_shown = !compact_mode_ && !operator_mode_;
  // isVisibleTo asks about the button's own setting, so the test also works while the tile itself
  // is not yet on screen. It is settled before apply_size because _lay_out keeps footer room only
  // for a shown button.
  if (edit_button_->isVisibleTo(this) != edit_shown) edit_button_->setVisible(edit_shown);
  // Compact tiles keep their requested height; others fill their cell.
  const QSizePolicy policy(QSizePolicy::Expanding,
                           compact_mode_ ? QSizePolicy::Fixed : QSizePolicy::Expanding);
  if (sizePolicy() != policy) setSizePolicy(policy);
  // The size stays the same, but the compact view has other size rules, so fonts and layout are
  // worked out again.
  apply_size(rules_.width, rules_.height);
}

void AudioTileWidget::set_progress(double fraction) {
  // Only a playing tile has progress; a late poll after the state changed is stored as 0.
  fraction = state_ == TileState::playing ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  // The clock polls every 60 ms: a repaint only when the fill moves a pixel.
  const int before = static_cast<int>(track_rect_.width() * progress_mark_);
  progress_mark_ = fraction;
  // Whole pixels are compared, cut the same way as in paintEvent. On a track 172 wide, going from
  // 0.500 to 0.505 stays at 86 and paints nothing, while 0.510 gives 87 and repaints. In the
  // compact view the track is empty, so no repaint follows.
  if (static_cast<int>(track_rect_.width() * fraction) != before) update(track_rect_);
}

void AudioTileWidget::set_drag_state(DragRole role) {
  if (role == drag_role_) return;
  drag_role_ = role;
  update();
}

// A drag role outranks hovering, so the source and target of a move stay marked while the pointer
// crosses them.
QString AudioTileWidget::outline_color() const {
  switch (drag_role_) {
    case DragRole::source: return theme_qcolor_text("accent_hover");
    case DragRole::target: return theme_qcolor_text("success");
    case DragRole::none: break;
  }
  return to_qstring(hovered_ ? palette_.hover_border : palette_.border);
}

// Goes straight to on_play without counting presses, so repeated presses from an assistive tool do
// not turn into a stop.
void AudioTileWidget::accessible_press() {
  if (callbacks_.on_play) callbacks_.on_play(tile_index_);
}

namespace {

// The Edit button's look in the shared sheet: one per palette.
QString edit_look_name(std::string_view color_key, TileState state) {
  // Gives the editLook value that tile_edit_button_style_sheet writes its rules for. States other
  // than assigned share one look each; an unknown colour key takes the default preset's look, so
  // the button does not end up without a rule.
  if (state != TileState::assigned) return to_qstring(tile_state_name(state));
  const TileColorPreset* preset = find_tile_color_preset(color_key);
  return QStringLiteral("assigned-") + to_qstring(preset ? preset->key : DEFAULT_COLOR_KEY);
}

}  // namespace

QString tile_edit_button_style_sheet() {
  // Ghost look with each palette's colours; focus last, so it wins over the
  // palette's border.
  const QString button = QStringLiteral("QPushButton#TileEditButton");
  QString sheet = button + QStringLiteral(" { color: %1; border-radius: 0px; padding: 5px 12px; }")
                               .arg(theme_qcolor_text("text")) +
                  button + QStringLiteral("[tight=\"true\"] { padding: 2px 8px; }") + button +
                  QStringLiteral(":hover:enabled { background-color: %1; }").arg(theme_qcolor_text("card_alt"));
  // Adds the normal and pressed rules of one look. The pressed rule has more conditions than the
  // plain hover rule above and so outweighs it. A focus rule weighs the same as a plain look rule,
  // and between equals the later one wins.
  const auto add_look = [&](std::string_view color_key, TileState state) {
    const TilePalette palette = tile_palette(color_key, state);
    const QString look = button + QStringLiteral("[editLook=\"%1\"]").arg(edit_look_name(color_key, state));
    sheet += look + QStringLiteral(" { background-color: %1; border: 1px solid %2; }")
                        .arg(to_qstring(palette.edit), to_qstring(palette.button_border));
    sheet += look + QStringLiteral(":pressed:enabled { background-color: %1; }").arg(to_qstring(palette.active));
  };
  for (const TileColorPreset& preset : TILE_COLOR_PRESETS) add_look(preset.key, TileState::assigned);
  // These states ignore the colour key in both the palette and the look name, so an empty key will
  // do.
  for (const TileState state : {TileState::playing, TileState::missing, TileState::empty}) add_look("", state);
  sheet += button + QStringLiteral(":focus { border-color: %1; }").arg(theme_qcolor_text("border_bright"));
  return sheet;
}

// Depends on state_, color_key_, rules_ and compact_mode_, so it has to run after they are set.
// configure_tile calls it for a new look, and apply_size calls it again for a new height.
void AudioTileWidget::_style_edit_button() {
  // The grid's one sheet draws it; a tile only names its look. A changed
  // property takes a polish of the button, so only changes are made.
  const QString look = edit_look_name(color_key_, state_);
  const bool tight = _tight();
  if (look == edit_look_ && tight == edit_tight_) return;
  edit_look_ = look;
  edit_tight_ = tight;
  edit_button_->setProperty("editLook", look);
  edit_button_->setProperty("tight", tight);
  edit_button_->style()->unpolish(edit_button_);
  edit_button_->style()->polish(edit_button_);
}

void AudioTileWidget::_update_accessibility() {
  QString state_words;
  switch (state_) {
    case TileState::assigned: state_words = QStringLiteral("ready"); break;
    case TileState::playing: state_words = QStringLiteral("playing"); break;
    case TileState::missing: state_words = QStringLiteral("missing file"); break;
    case TileState::empty: state_words = QStringLiteral("no file assigned"); break;
  }
  const QString shortcut = shortcut_.trimmed();
  // A tile without a title is announced by its header, so it still has a name.
  const QString name = title_.isEmpty() ? header_text_ : title_;
  QString description = shortcut.isEmpty() ? state_words : shortcut + QStringLiteral(", ") + state_words;
  // The footer's summary (clip, fades, loop, follow-up) is what sets this
  // cue apart from the others; a listener needs it as much as a viewer.
  if (const qsizetype line_end = footer_.indexOf('\n'); line_end >= 0) {
    // The first footer line is left out. A footer of "0:12", a line break and "Loop  on" adds ",
    // Loop on" to the description.
    description += QStringLiteral(", ") + footer_.mid(line_end + 1).simplified();
  }
  // The setters notify assistive tools, so they are called only on a change; this method runs
  // after each layout.
  if (accessibleName() != name) setAccessibleName(name);
  if (accessibleDescription() != description) setAccessibleDescription(description);
  const QString edit_name = QStringLiteral("Edit tile %1").arg(tile_index_ + 1);
  if (edit_button_->accessibleName() != edit_name) edit_button_->setAccessibleName(edit_name);
  // Texts cut on the tile are one hover away, whole.
  QString tip;
  // The flags come from the last _lay_out, which is why it ends by calling this method. With
  // nothing cut the tip is empty, which removes an earlier one.
  if (title_elided_) tip = title_;
  if (footer_elided_) tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + footer_;
  if (toolTip() != tip) setToolTip(tip);
}

// Only positions, wrapping and the fitted title font are renewed; the base fonts stay as
// apply_size left them.
void AudioTileWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _lay_out();
}

// Looks at the requested height, not the current one, so spacing and fonts come from the same
// size.
bool AudioTileWidget::_tight() const { return !compact_mode_ && rules_.height < 150; }

// Places the accent bar and header from the top and the footer from the bottom, and gives the face
// what remains. The title is fitted last, since its room depends on the rest.
void AudioTileWidget::_lay_out() {
  const int w = width();
  const int h = height();
  // Low tiles (five rows of thirty) close up their spacing so the title
  // keeps a line of its own.
  const bool tight = _tight();
  const int pad = compact_mode_ ? 4 : tight ? 6 : 10;
  // A gap of 0 means that each place below uses its own wider spacing.
  const int gap = compact_mode_ || tight ? 4 : 0;
  const int inner_w = std::max(0, w - 2 * pad);
  accent_rect_ = QRect(pad, pad, inner_w, rules_.accent_height);
  const QFontMetrics header_metrics(header_font_);
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. In a full-size tile the
  // bar covers rows 10 to 13 and the header starts at 14 + 10 = 24.
  header_rect_ = QRect(pad, accent_rect_.bottom() + 1 + (gap ? gap : 10), inner_w, header_metrics.height());
  header_shown_ = header_metrics.elidedText(header_text_, Qt::ElideRight, inner_w);
  const int face_top = header_rect_.bottom() + 1 + (gap ? gap : 8);

  int face_bottom = h - pad;  // exclusive
  footer_rect_ = QRect();
  status_rect_ = QRect();
  status_lines_.clear();
  bool status_cut = false;
  if (!compact_mode_) {
    const QFontMetrics status_metrics(status_font_);
    const QSize button = edit_button_->isVisibleTo(this) ? edit_button_->sizeHint() : QSize(0, 0);
    const int status_rows = tight ? 1 : 2;
    // The footer is as high as the taller of its text rows and the button; a hidden button counts
    // as 0 by 0.
    const int footer_h = std::max(status_rows * status_metrics.lineSpacing(), button.height());
    footer_rect_ = QRect(pad, h - pad - footer_h, inner_w, footer_h);
    face_bottom = footer_rect_.top() - (gap ? gap : 10);
    if (button.width() > 0) {
      edit_button_->setGeometry(footer_rect_.right() + 1 - button.width(),
                                footer_rect_.center().y() - button.height() / 2 + 1, button.width(),
                                button.height());
    }
    // With a button 60 wide, an inner width of 180 leaves 180 - 68 = 112 for the text, 8 of those
    // 68 being the space between.
    const int status_w = std::max(0, inner_w - (button.width() > 0 ? button.width() + 8 : 0));
    status_rect_ = QRect(footer_rect_.left(), footer_rect_.top(), status_w, footer_h);
    status_lines_ = wrap_lines(footer_, status_font_, std::min(rules_.status_wrap, status_w),
                               status_rows, 0, &status_cut);
  }
  face_rect_ = QRect(pad, face_top, inner_w, std::max(0, face_bottom - face_top));

  const QRect face = face_rect_;
  // A null rectangle tells paintEvent to skip that part, so anything not placed below is not
  // drawn.
  icon_rect_ = number_rect_ = track_rect_ = QRect();
  int title_top = face.top() + (compact_mode_ || tight ? 2 : 8);
  int title_bottom = face.bottom() - (compact_mode_ ? 2 : 8);
  const int side = compact_mode_ ? 5 : tight ? 8 : 12;
  if (!compact_mode_) {
    const int track_gap = tight ? 4 : 8;
    track_rect_ = QRect(face.left() + 14, face.bottom() - track_gap - 2, std::max(0, face.width() - 28), 3);
    title_bottom = track_rect_.top() - (tight ? 2 : 8);
    if (rules_.icon_and_number_shown) {
      const QRect icon(face.left(), face.top() + 14, face.width(), QFontMetrics(icon_font_).height());
      const int number_height = QFontMetrics(number_font_).height();
      const QRect number(face.left(), track_rect_.top() - 8 - number_height, face.width(), number_height);
      // The title names the cue: on a face too short for the icon, a title
      // line and the number together, the marks give way to the title.
      if (number.top() - 2 - (icon.bottom() + 1 + 2) >= QFontMetrics(title_font_).lineSpacing()) {
        icon_rect_ = icon;
        number_rect_ = number;
        title_top = icon.bottom() + 1 + 2;
        title_bottom = number.top() - 2;
      }
    }
  }
  title_rect_ = QRect(face.left() + side, title_top, std::max(0, face.width() - 2 * side),
                      std::max(0, title_bottom - title_top));
  // On a face lower than a line of the title font the line would run over
  // the progress track: the title is drawn smaller there, never hidden.
  title_draw_font_ = title_font_;
  for (int points = rules_.title_font - 1;
       points >= MIN_DRAWN_TITLE_POINTS && QFontMetrics(title_draw_font_).lineSpacing() > title_rect_.height();
       --points) {
    // Each step is measured by the next loop test. The search ends at the first size whose line
    // fits the height, or at the floor of 7 even if that is still too high.
    title_draw_font_ = display_font(points);
  }
  const int title_width = std::min(rules_.title_wrap, title_rect_.width());
  title_lines_ = wrap_lines(title_, title_draw_font_, title_width, 0, title_rect_.height(), &title_elided_,
                            compact_mode_);
  // The strip's small squares: a smaller font before a word is cut, down
  // to a size still read from the desk; what is cut then ends at a word.
  // A single word wider than the square goes smaller still, to the
  // drawn floor, rather than lose its end.
  const auto words_fit = [&](const QFont& font) {
    const QFontMetrics metrics(font);
    for (const QString& word : title_.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      // With the space after it, as the line breaker measures it.
      if (metrics.horizontalAdvance(word + QLatin1Char(' ')) > title_width) return false;
    }
    return true;
  };
  // Narrow tiles of the other views likewise: a word too wide for the face,
  // or a title cut short, makes the title smaller (to the views' least
  // title size) rather than break inside a word or lose its end.
  for (int points = title_draw_font_.pointSize() - 1;
       !compact_mode_ && (title_elided_ || !words_fit(title_draw_font_)) && points >= MIN_GRID_TITLE_POINTS;
       --points) {
    // The loop test reads the font and flag set here, so it stops at the largest size that keeps
    // every word whole and cuts nothing, or at 11. A title the height has already brought to 11
    // points or less is left as it is.
    title_draw_font_ = display_font(points);
    title_lines_ = wrap_lines(title_, title_draw_font_, title_width, 0, title_rect_.height(), &title_elided_, false);
  }
  for (int points = title_draw_font_.pointSize() - 1;
       compact_mode_ && title_elided_ && points >= MIN_DRAWN_TITLE_POINTS; --points) {
    // Each trial is kept in locals and reaches the members only once accepted. Starting from a cut
    // title at 12 points, sizes 11 and 10 are taken only if nothing is cut. From 9 down a cut is
    // accepted when each single word fits the width, and 7 is accepted in any case.
    const QFont smaller = display_font(points);
    bool cut = false;
    const QStringList lines = wrap_lines(title_, smaller, title_width, 0, title_rect_.height(), &cut, true);
    const bool at_word = points <= MIN_COMPACT_TITLE_POINTS && words_fit(smaller);
    if (cut && !at_word && points > MIN_DRAWN_TITLE_POINTS) continue;
    title_draw_font_ = smaller;
    title_lines_ = lines;
    title_elided_ = cut;
    break;
  }
  // Must be set before the call below, which builds the tool tip from both elided flags.
  footer_elided_ = status_cut;
  _update_accessibility();
}

void AudioTileWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect all = rect();
  painter.fillRect(all, qcolor(palette_.frame));
  painter.setPen(QColor(outline_color()));
  // A one-pixel outline is drawn one pixel beyond the rectangle's width and height, so both are
  // reduced by 1 to keep it inside.
  painter.drawRect(all.adjusted(0, 0, -1, -1));
  painter.fillRect(accent_rect_, qcolor(palette_.accent_bar));

  painter.setFont(header_font_);
  painter.setPen(qcolor(palette_.header));
  painter.drawText(header_rect_, (compact_mode_ ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter,
                   header_shown_);

  if (face_rect_.height() > 0) {
    painter.fillRect(face_rect_, qcolor(palette_.button));
    painter.setPen(qcolor(palette_.button_border));
    painter.drawRect(face_rect_.adjusted(0, 0, -1, -1));
  }
  if (!icon_rect_.isNull()) {
    painter.setFont(icon_font_);
    painter.setPen(qcolor(palette_.icon));
    painter.drawText(icon_rect_, Qt::AlignCenter, icon_);
  }
  if (!title_lines_.isEmpty()) {
    painter.setFont(title_draw_font_);
    painter.setPen(qcolor(palette_.button_text));
    const QFontMetrics metrics(title_draw_font_);
    const int line_height = metrics.lineSpacing();
    const int block = line_height * static_cast<int>(title_lines_.size());
    // Centres the lines as a block; a block higher than its room starts at the top instead of
    // above it.
    int y = title_rect_.top() + std::max(0, (title_rect_.height() - block) / 2);
    painter.save();
    // Keeps a title that is too high off the face's border. The save and restore around it free
    // the number, track and footer from the clip.
    painter.setClipRect(face_rect_.adjusted(1, 1, -1, -1));
    for (const QString& line : title_lines_) {
      painter.drawText(QRect(title_rect_.left(), y, title_rect_.width(), line_height), Qt::AlignCenter, line);
      y += line_height;
    }
    painter.restore();
  }
  if (!number_rect_.isNull()) {
    painter.setFont(number_font_);
    painter.setPen(qcolor(palette_.index));
    painter.drawText(number_rect_, Qt::AlignCenter, QStringLiteral("%1").arg(tile_index_ + 1, 2, 10, QLatin1Char('0')));
  }
  if (!track_rect_.isNull()) {
    painter.fillRect(track_rect_, qcolor(palette_.progress_track));
    QRect fill = track_rect_;
    // Cut to whole pixels exactly as in set_progress; if the two differed, that method would skip
    // repaints that are needed.
    fill.setWidth(static_cast<int>(track_rect_.width() * progress_mark_));
    if (fill.width() > 0) painter.fillRect(fill, qcolor(palette_.progress));
  }
  if (!status_lines_.isEmpty()) {
    painter.setFont(status_font_);
    painter.setPen(qcolor(palette_.status));
    const int line_height = QFontMetrics(status_font_).lineSpacing();
    // Room for two rows is assumed even for one line, so the first line sits at the same height
    // either way. A footer of 30 with rows of 13 starts at 2, and one of 20 starts at 0.
    int y = status_rect_.top() + std::max(0, (status_rect_.height() - line_height * 2) / 2);
    for (const QString& line : status_lines_) {
      painter.drawText(QRect(status_rect_.left(), y, status_rect_.width(), line_height),
                       Qt::AlignLeft | Qt::AlignVCenter, line);
      y += line_height;
    }
  }
}

bool AudioTileWidget::_in_drag_zone(const QPoint& pos) const {
  // The accent bar, the header and the padding around them.
  return pos.y() >= 0 && pos.y() <= header_rect_.bottom() && pos.x() >= 0 && pos.x() < width();
}

void AudioTileWidget::_update_cursor(const QPoint& pos) {
  Qt::CursorShape shape = Qt::ArrowCursor;
  if (_in_drag_zone(pos)) {
    shape = Qt::SizeAllCursor;
  } else if (face_rect_.contains(pos)) {
    shape = Qt::PointingHandCursor;
  }
  // This runs on each plain mouse move, so the cursor is set only when its shape changes.
  if (shape != cursor_shape_) {
    cursor_shape_ = shape;
    setCursor(shape);
  }
}

void AudioTileWidget::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::RightButton) {
    // A right click breaks a burst of left presses, so the next left press counts as the first and
    // plays.
    press_count_ = 0;
    if (callbacks_.on_context_menu) {
      callbacks_.on_context_menu(tile_index_, event->globalPosition().toPoint());
    }
    return;
  }
  if (event->button() == Qt::LeftButton) _left_press(event);
}

// Qt sends a double-click event in place of the second press, so without this handler a fast
// triple press would count one too few.
void AudioTileWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a quick pair: counted like any other.
  mousePressEvent(event);
}

// Sorts a press by place: the header zone arms a drag, the face plays or stops, and anywhere else
// does nothing. Only presses on the face keep a burst going.
void AudioTileWidget::_left_press(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (_in_drag_zone(pos)) {
    press_count_ = 0;
    // Kept in global coordinates, the same ones mouseMoveEvent measures the movement in.
    drag_origin_ = event->globalPosition().toPoint();
    drag_active_ = false;
    return;
  }
  if (!face_rect_.contains(pos)) {
    press_count_ = 0;
    return;
  }
  const QStyleHints* hints = QGuiApplication::styleHints();
  const unsigned long now = event->timestamp();
  // Each press is compared with the one before it, not with the first. With an interval of 400 ms,
  // presses at 0, 300 and 600 count 1, 2, 3 and give play, play, stop; one at 900 stops again, and
  // one at 1400 starts over and plays.
  const bool quick = press_count_ > 0 &&
                     now - last_press_time_ <= static_cast<unsigned long>(hints->mouseDoubleClickInterval()) &&
                     (pos - last_press_pos_).manhattanLength() <= hints->mouseDoubleClickDistance();
  press_count_ = quick ? press_count_ + 1 : 1;
  last_press_time_ = now;
  last_press_pos_ = pos;
  // A third quick press stops (and so does every further one in the same
  // burst): an operator hammering the tile means stop, not play again.
  if (press_count_ >= 3) {
    if (callbacks_.on_stop_tile) {
      callbacks_.on_stop_tile(tile_index_);
    } else if (callbacks_.on_stop) {
      callbacks_.on_stop();
    }
  } else if (callbacks_.on_play) {
    callbacks_.on_play(tile_index_);
  }
}

void AudioTileWidget::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  const QPoint pos = event->position().toPoint();
  // No drag is armed, or the left button is no longer held, so the move only affects the cursor.
  if (!drag_origin_ || !(event->buttons() & Qt::LeftButton)) {
    _update_cursor(pos);
    return;
  }
  const QPoint global = event->globalPosition().toPoint();
  if (!drag_active_) {
    const QPoint moved = global - *drag_origin_;
    // The larger of the two axes counts, not the distance: a move of 3 by 4 measures 4. Below the
    // threshold the press stays a plain click on the header.
    if (std::max(std::abs(moved.x()), std::abs(moved.y())) < DRAG_THRESHOLD) return;
    drag_active_ = true;
    // Sent once per drag, and followed in the same event by the first on_drag_move. Moving back
    // near the origin does not undo the start.
    if (callbacks_.on_drag_start) callbacks_.on_drag_start(tile_index_);
  }
  if (callbacks_.on_drag_move) callbacks_.on_drag_move(tile_index_, global);
}

void AudioTileWidget::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  // The drag state is cleared before the callback, so the tile is already out of the drag when
  // on_drag_drop runs. A press that never passed the threshold reports no drop.
  const bool was_active = drag_active_;
  drag_origin_.reset();
  drag_active_ = false;
  if (was_active && callbacks_.on_drag_drop) {
    callbacks_.on_drag_drop(tile_index_, event->globalPosition().toPoint());
  }
}

void AudioTileWidget::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  // outline_color reads this flag, so the repaint is what makes the border change.
  hovered_ = true;
  update();
}

void AudioTileWidget::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hovered_ = false;
  update();
}

void AudioTileWidget::dragEnterEvent(QDragEnterEvent* event) {
  // Only asks whether the data may hold paths; the search for an audio file waits until the drop.
  if (mime_may_hold_paths(event->mimeData())) event->acceptProposedAction();
}

void AudioTileWidget::dragMoveEvent(QDragMoveEvent* event) {
  // The same test as on entry, so the answer stays the same while the pointer moves over the tile.
  if (mime_may_hold_paths(event->mimeData())) event->acceptProposedAction();
}

void AudioTileWidget::dropEvent(QDropEvent* event) {
  event->acceptProposedAction();
  const DropResult result = first_supported_audio_path(event->mimeData());
  // Both parts of the result are passed on without a check here, so judging them is the callback's
  // task.
  if (callbacks_.on_file_drop) callbacks_.on_file_drop(tile_index_, result.first, result.second);
}

}  // namespace vantrel
