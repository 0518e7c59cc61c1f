#pragma once
// The grid of cue tiles inside the editor's cue panel: how many columns, how
// large each tile is, when the tile widgets are rebuilt and when only
// resized, and reordering by dragging a tile's header. Size changes of the
// window are coalesced into one size application 140 ms after the last.
//
// The grid scrolls when the tiles' smallest readable size does not fit (30
// tiles in a short window): no tile is ever out of reach.
#include <QPointer>
#include <QScrollArea>
#include <QSize>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

#include "ui/components/audio_tile_widget.h"

class QGridLayout;

namespace vantrel {

struct TileLayoutKey {
  int columns = 1;
  int rows = 1;
  bool compact = false;
  bool operator==(const TileLayoutKey&) const = default;
};

// Columns for `tile_count` tiles in `available_width` pixels (<= 1: not laid
// out yet, the preferred count).
int calculate_tile_columns(int tile_count, int available_width, bool operator_mode, bool compact_mode);
int calculate_tile_rows(int tile_count, int columns, bool compact_mode);

// Outside the compact strip, rows may be made this low (no lower than the
// least of their row count) so that every row shows.
inline constexpr int TILE_FIT_FLOOR_HEIGHT = 110;
// The columns above, or more when the rows they give do not fit in `frame`
// (the grid's viewport) and more columns of tiles no narrower than their
// least width do.
int calculate_fitting_columns(int tile_count, int available_width, QSize frame, bool operator_mode);

// The viewport's width as if the vertical scroll bar were hidden, so that a
// layout decided from it does not flip as the bar comes and goes.
int width_without_scroll_bar(const QAbstractScrollArea* area);

// The size every tile is given for a frame of `frame` pixels.
struct TileSizing {
  QSize tile;     // requested size
  QSize minimum;  // the smallest a cell may get (the grid scrolls below it)
};
TileSizing calculate_tile_sizing(const TileLayoutKey& key, QSize frame, bool operator_mode,
                                 int pixels_per_inch);

class TileGrid : public QScrollArea {
  Q_OBJECT

 public:
  static constexpr int RESIZE_DELAY_MS = 140;

  struct Hooks {
    // Play, edit, stop, context menu and file drop; the drag callbacks are
    // the grid's own.
    AudioTileCallbacks tile_callbacks;
    std::function<void(int, int)> move_tile;
    // Redraws every tile (the screen's render_tiles with the playing tile).
    std::function<void()> rerender;
    // The cue panel's width, for the available width.
    std::function<int()> panel_width;
    // After the same tiles were placed in a new number of rows.
    std::function<void()> rows_changed;
  };

  TileGrid(QWidget* parent, Hooks hooks);

  // Makes sure there is one widget per tile for the current layout:
  // rebuilt when the count or the compact flag changed, the same widgets
  // placed anew when only the column count did. True when rebuilt.
  bool ensure_tiles(int tile_count);
  void set_view_modes(bool operator_mode, bool compact_mode);
  // How many rows of tiles the grid asks to show whole, at their least
  // height (1 at start); the rest scroll inside the grid.
  void set_rows_kept_whole(int rows);
  int rows_kept_whole() const { return rows_kept_whole_; }
  // The grid's row count in its current layout (0 before the first).
  int row_count() const { return tile_layout_key_ ? tile_layout_key_->rows : 0; }
  // The size application once the event loop is idle.
  void request_size_application();

  int _calculate_columns(int tile_count) const;
  TileLayoutKey layout_key_for(int tile_count) const;
  void _rebuild_tile_grid(int tile_count, int columns, int rows);
  // The existing tiles into the cells of a new column count.
  void _re_place_tiles(int columns, int rows);
  void _schedule_tile_resize();
  void _apply_tile_sizes();
  void _begin_tile_drag(int tile_index);
  void _update_tile_drag_target(int tile_index, QPoint screen_pos);
  void _finish_tile_drag(int tile_index, QPoint screen_pos);
  std::optional<int> _tile_index_at_screen_position(QPoint screen_pos) const;

  const std::vector<AudioTileWidget*>& tile_widgets() const { return tile_widgets_; }
  const std::optional<TileLayoutKey>& tile_layout_key() const { return tile_layout_key_; }
  bool tile_resize_pending() const { return resize_timer_.isActive(); }
  std::optional<int> drag_source_index() const { return drag_source_; }
  std::optional<int> drag_target_index() const { return drag_target_; }
  QWidget* tile_frame() const { return frame_; }
  // The compact tile's side as last applied (0 before).
  int compact_tile_size() const { return compact_tile_size_; }
  // Screen pixels in one inch; replaceable so sizes can be tested.
  std::function<int()> pixels_per_inch;

  // What a resize costs, for the benchmark.
  struct Stats {
    int rebuilds = 0;
    int re_placements = 0;
    int size_applications = 0;
    int apply_size_calls = 0;
  };
  const Stats& stats() const { return stats_; }
  void reset_stats() { stats_ = {}; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _apply_drag_states();
  bool _can_re_place(int tile_count, const TileLayoutKey& key) const;
  void _set_up_cells(int columns, int rows);
  QSize _frame_size() const;

  Hooks hooks_;
  QWidget* frame_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<AudioTileWidget*> tile_widgets_;
  std::optional<TileLayoutKey> tile_layout_key_;
  int tile_count_ = 0;
  bool operator_mode_ = false;
  bool compact_mode_ = false;
  std::optional<int> drag_source_;
  std::optional<int> drag_target_;
  int compact_tile_size_ = 0;
  int minimum_row_height_ = 94;
  int rows_kept_whole_ = 1;
  QTimer resize_timer_;
  QTimer idle_timer_;
  Stats stats_;
};

}  // namespace vantrel
