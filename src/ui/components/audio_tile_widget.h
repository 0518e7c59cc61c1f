#pragma once
// One cue tile of the editor's grid. Painted in one pass (thirty of them
// repaint together while the window is resized); only the Edit button is a
// child widget. It keeps no project data: the editor screen tells it what to
// show and receives every action through the callbacks.
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QPushButton;

namespace vantrel {

enum class TileState { empty, assigned, playing, missing };
enum class DragRole { none, source, target };

// "empty", "assigned", "playing", "missing".
std::string_view tile_state_name(TileState state);

// Colours of one tile, each "#RRGGBB".
struct TilePalette {
  std::string frame;           // tile background, header and status backgrounds
  std::string button;          // play surface
  std::string button_text;     // title
  std::string active;          // Edit button while pressed
  std::string border;          // outline at rest
  std::string hover_border;    // outline under the pointer
  std::string button_border;   // play surface and Edit button outline
  std::string accent_bar;
  std::string icon;
  std::string index;           // the number
  std::string progress;        // fill
  std::string progress_track;
  std::string header;          // header text
  std::string status;          // status text
  std::string edit;            // Edit button background
  bool operator==(const TilePalette&) const = default;
};

// Fixed palettes for playing, missing and empty; assigned tiles mix theirs
// from the colour preset (Slate for unknown keys).
TilePalette tile_palette(std::string_view color_key, TileState state);

// "+", "!" or an icon chosen by words in the title.
std::string cue_icon(std::string_view title, TileState state);

// Fonts (points) and wrap widths for a requested size.
struct TileSizeRules {
  int width = 0;
  int height = 0;
  int header_font = 0;
  int icon_font = 0;
  int title_font = 0;
  int title_wrap = 0;
  int number_font = 0;
  int status_font = 0;  // 0 in compact mode (no status text)
  int status_wrap = 0;
  int accent_height = 4;
  bool icon_and_number_shown = true;
  bool operator==(const TileSizeRules&) const = default;
};
TileSizeRules tile_size_rules(int width, int height, bool compact_mode);

// The style sheet of every tile's Edit button, one for all tiles: set once
// on the widget that holds the tiles. Each button picks its palette's look
// through its properties.
QString tile_edit_button_style_sheet();

struct AudioTileCallbacks {
  std::function<void(int)> on_play;
  std::function<void(int)> on_edit;
  std::function<void()> on_stop;
  // A triple click stops this tile alone (when set; else on_stop).
  std::function<void(int)> on_stop_tile;
  std::function<void(int, QPoint)> on_context_menu;
  std::function<void(int, const std::optional<std::string>&, const std::string&)> on_file_drop;
  std::function<void(int)> on_drag_start;
  std::function<void(int, QPoint)> on_drag_move;
  std::function<void(int, QPoint)> on_drag_drop;
};

class AudioTileWidget : public QWidget {
  Q_OBJECT

 public:
  static constexpr int DRAG_THRESHOLD = 8;
  static constexpr int START_WIDTH = 220;
  static constexpr int START_HEIGHT = 190;

  AudioTileWidget(QWidget* parent, AudioTileCallbacks callbacks);

  void configure_tile(int tile_index, const std::string& title_text, const std::string& footer_text,
                      const std::string& color_key, TileState state,
                      const std::string& shortcut_text = "");
  void apply_size(int width, int height);
  void set_view_mode(bool operator_mode, bool compact_mode);
  void set_drag_state(DragRole role);

  int current_width() const { return rules_.width; }
  int current_height() const { return rules_.height; }
  int tile_index() const { return tile_index_; }
  TileState state() const { return state_; }
  DragRole drag_role() const { return drag_role_; }
  const TilePalette& colors() const { return palette_; }
  const TileSizeRules& size_rules() const { return rules_; }
  QString header_text() const { return header_text_; }
  QString title_text() const { return title_; }
  QString footer_text() const { return footer_; }
  QString icon_text() const { return icon_; }
  // The outline as drawn now (rest, hover or drag colour).
  QString outline_color() const;
  // How far the live cue has played, 0 to 1: the fill of the tile's bar.
  // Only a playing tile has one; every other state shows an empty track.
  double progress_mark() const { return progress_mark_; }
  void set_progress(double fraction);
  bool title_elided() const { return title_elided_; }
  // The title as drawn, one entry per line.
  const QStringList& title_lines() const { return title_lines_; }
  QPushButton* edit_button() const { return edit_button_; }
  // Where the parts are, in widget coordinates (for the pointer and tests).
  QRect header_rect() const { return header_rect_; }
  QRect face_rect() const { return face_rect_; }
  QRect footer_rect() const { return footer_rect_; }
  // Null when the part is not drawn.
  QRect icon_rect() const { return icon_rect_; }
  QRect title_rect() const { return title_rect_; }
  QRect number_rect() const { return number_rect_; }
  QRect track_rect() const { return track_rect_; }
  QFont title_draw_font() const { return title_draw_font_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The press an assistive technology asks for: the same as a click.
  void accessible_press();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _left_press(QMouseEvent* event);
  void _lay_out();
  bool _tight() const;
  void _style_edit_button();
  void _update_accessibility();
  void _update_cursor(const QPoint& pos);
  bool _in_drag_zone(const QPoint& pos) const;

  AudioTileCallbacks callbacks_;
  int tile_index_ = 0;
  TileState state_ = TileState::empty;
  std::string color_key_;
  TilePalette palette_;
  TileSizeRules rules_;
  bool operator_mode_ = false;
  bool compact_mode_ = false;
  DragRole drag_role_ = DragRole::none;
  bool hovered_ = false;
  std::optional<QPoint> drag_origin_;
  bool drag_active_ = false;
  // Multi-click counting for the triple click.
  int press_count_ = 0;
  unsigned long last_press_time_ = 0;
  QPoint last_press_pos_;
  double progress_mark_ = 0.0;

  QString header_text_ = QStringLiteral("Tile 1");
  QString title_;
  QString footer_ = QStringLiteral("No audio assigned");
  QString shortcut_;
  QString icon_;
  QString edit_look_;
  bool edit_tight_ = false;
  QPushButton* edit_button_ = nullptr;

  // Laid out once per size or content change; painting only draws these.
  QFont header_font_, icon_font_, title_font_, number_font_, status_font_;
  QFont title_draw_font_;  // title_font_, or smaller where the face is too low for it
  QRect accent_rect_, header_rect_, face_rect_, icon_rect_, title_rect_, number_rect_,
      track_rect_, footer_rect_, status_rect_;
  QString header_shown_;
  QStringList title_lines_;
  QStringList status_lines_;
  bool title_elided_ = false;
  bool footer_elided_ = false;
  Qt::CursorShape cursor_shape_ = Qt::ArrowCursor;
};

}  // namespace vantrel
