#include "ui/screens/tile_grid.h"

#include <QEvent>
#include <QGridLayout>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>

#include "core/model/models.h"
#include "ui/theme.h"

namespace vantrel {

int calculate_tile_columns(int tile_count, int available_width, bool operator_mode, bool compact_mode) {
  if (compact_mode) return std::max(1, tile_count);
  const int preferred = tile_count <= 4 ? std::max(1, tile_count)
                        : tile_count <= 16 ? 4
                        : tile_count <= 24 ? 5
                                           : 6;
  if (available_width <= 1) return preferred;
  int target = 0;
  if (tile_count <= 4) {
    target = operator_mode ? 150 : 130;
  } else if (tile_count <= 12) {
    target = operator_mode ? 230 : 215;
  } else if (tile_count <= 20) {
    target = operator_mode ? 205 : 185;
  } else {
    target = operator_mode ? 185 : 165;
  }
  const int width_limited = std::max(1, available_width / target);
  return std::max(1, std::min({preferred, width_limited, tile_count}));
}

int width_without_scroll_bar(const QAbstractScrollArea* area) {
  const QScrollBar* bar = area->verticalScrollBar();
  return area->viewport()->width() + (bar->isVisible() ? bar->width() : 0);
}

int calculate_tile_rows(int tile_count, int columns, bool compact_mode) {
  if (compact_mode) return 1;
  columns = std::max(1, columns);
  return std::max(0, tile_count - 1) / columns + 1;
}

namespace {

// A row's least size for a row count, outside the compact strip.
QSize row_minimum(int rows, bool operator_mode) {
  if (rows >= 5) return {108, 94};
  if (rows == 4) return {118, 110};
  return operator_mode ? QSize(150, 164) : QSize(136, 142);
}

// The height every row gets when `rows` rows share the frame.
int shared_row_height(int rows, int frame_height) { return (frame_height - 14 * rows) / std::max(1, rows); }

}  // namespace

int calculate_fitting_columns(int tile_count, int available_width, QSize frame, bool operator_mode) {
  const int columns = calculate_tile_columns(tile_count, available_width, operator_mode, false);
  if (available_width <= 1 || frame.width() <= 1 || frame.height() <= 1) return columns;
  const auto rows_fit = [&](int c) {
    const int rows = calculate_tile_rows(tile_count, c, false);
    return shared_row_height(rows, frame.height()) >=
           std::min(TILE_FIT_FLOOR_HEIGHT, row_minimum(rows, operator_mode).height());
  };
  if (rows_fit(columns)) return columns;
  // Fewer, wider rows where the width has room for them: twelve tiles in two
  // rows of six rather than a third row under the fold.
  for (int c = columns + 1; c <= tile_count; ++c) {
    const int rows = calculate_tile_rows(tile_count, c, false);
    if ((frame.width() - 14 * c) / c < row_minimum(rows, operator_mode).width()) break;
    if (rows_fit(c)) return c;
  }
  return columns;
}

TileSizing calculate_tile_sizing(const TileLayoutKey& key, QSize frame, bool operator_mode,
                                 int pixels_per_inch) {
  const int frame_w = std::max(1, frame.width());
  const int frame_h = std::max(1, frame.height());
  const int columns = std::max(1, key.columns);
  const int rows = std::max(1, key.rows);
  if (key.compact) {
    const int usable = std::max(frame_w - 4 * std::max(columns - 1, 0), 1);
    const int base = std::max(72, pixels_per_inch);
    const int side = std::max(24, std::min(base, usable / columns));
    return {QSize(side, side), QSize(side, side)};
  }
  QSize minimum = row_minimum(rows, operator_mode);
  // Rows a little lower than their comfortable least keep the whole grid in
  // view (every Edit button too) instead of a row scrolled away.
  const int shared = shared_row_height(rows, frame_h);
  if (frame.height() > 1 && shared < minimum.height() &&
      shared >= std::min(TILE_FIT_FLOOR_HEIGHT, minimum.height())) {
    minimum.setHeight(shared);
  }
  const int width = std::max(minimum.width(), (frame_w - 14 * columns) / columns);
  const int height = std::max(minimum.height(), (frame_h - 14 * rows) / rows);
  return {QSize(width, height), minimum};
}

TileGrid::TileGrid(QWidget* parent, Hooks hooks) : QScrollArea(parent), hooks_(std::move(hooks)) {
  setObjectName("EditorTileFrame");
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  frame_ = new QWidget();
  frame_->setObjectName("EditorTileFrameInner");
  fill_background(frame_, "panel");
  fill_background(viewport(), "panel");
  grid_ = new QGridLayout(frame_);
  grid_->setContentsMargins(7, 7, 7, 7);
  grid_->setSpacing(14);
  frame_->setStyleSheet(tile_edit_button_style_sheet());
  setWidget(frame_);
  viewport()->installEventFilter(this);
  pixels_per_inch = [this] {
    const QScreen* shown_on = screen();
    return shown_on ? static_cast<int>(shown_on->physicalDotsPerInchX()) : 96;
  };
  resize_timer_.setSingleShot(true);
  resize_timer_.setInterval(RESIZE_DELAY_MS);
  connect(&resize_timer_, &QTimer::timeout, this, [this] { _apply_tile_sizes(); });
  idle_timer_.setSingleShot(true);
  idle_timer_.setInterval(0);
  connect(&idle_timer_, &QTimer::timeout, this, [this] { _apply_tile_sizes(); });
}

QSize TileGrid::sizeHint() const {
  // Compact: exactly the strip. Otherwise modest: the window decides.
  if (compact_mode_) {
    const QSize inner = frame_->sizeHint();
    const int bar = horizontalScrollBar()->isVisible() ? horizontalScrollBar()->sizeHint().height() : 0;
    return {inner.width(), inner.height() + bar};
  }
  return {400, 300};
}

QSize TileGrid::minimumSizeHint() const {
  if (compact_mode_) return {24, sizeHint().height()};
  // At least one row of tiles (or as many as asked for) shows without
  // scrolling.
  // A row's least height for the layout the grid takes when it has room
  // (the fewest rows, so the tallest least height), not for the layout it
  // has now: what the page asks must not change with the grid's width, or
  // the page's parts give way and come back in turn.
  int row_height = minimum_row_height_;
  if (tile_count_ > 0) {
    const int columns = calculate_tile_columns(tile_count_, 0, operator_mode_, false);
    const TileLayoutKey widest{columns, calculate_tile_rows(tile_count_, columns, false), false};
    row_height = calculate_tile_sizing(widest, QSize(1, 1), operator_mode_, 96).minimum.height();
  }
  const int rows = std::max(1, rows_kept_whole_);
  return {60, rows * row_height + (rows - 1) * 14 + 14};
}

void TileGrid::set_rows_kept_whole(int rows) {
  if (rows == rows_kept_whole_) return;
  rows_kept_whole_ = rows;
  updateGeometry();
}

QSize TileGrid::_frame_size() const { return viewport()->size(); }

int TileGrid::_calculate_columns(int tile_count) const {
  // A grid that was never shown has no width yet.
  // As if the grid had no scroll bar: with one, fewer columns, more rows,
  // another least height, and the bar would come and go with the count.
  const int frame_width = isVisible() ? width_without_scroll_bar(this) : 0;
  const int panel = isVisible() && hooks_.panel_width ? hooks_.panel_width() - 48 : 0;
  const int available = std::max({frame_width, panel, 0});
  if (compact_mode_ || !isVisible()) {
    return calculate_tile_columns(tile_count, available, operator_mode_, compact_mode_);
  }
  // The height as if no horizontal scroll bar were shown, for the same reason.
  const QScrollBar* across = horizontalScrollBar();
  const QSize frame(frame_width, viewport()->height() + (across->isVisible() ? across->height() : 0));
  return calculate_fitting_columns(tile_count, available, frame, operator_mode_);
}

TileLayoutKey TileGrid::layout_key_for(int tile_count) const {
  const int columns = _calculate_columns(tile_count);
  return {columns, calculate_tile_rows(tile_count, columns, compact_mode_), compact_mode_};
}

bool TileGrid::ensure_tiles(int tile_count) {
  tile_count_ = tile_count;
  const TileLayoutKey key = layout_key_for(tile_count);
  if (static_cast<int>(tile_widgets_.size()) == tile_count && tile_layout_key_ == key) return false;
  if (_can_re_place(tile_count, key)) {
    _re_place_tiles(key.columns, key.rows);
    return false;
  }
  _rebuild_tile_grid(tile_count, key.columns, key.rows);
  return true;
}

bool TileGrid::_can_re_place(int tile_count, const TileLayoutKey& key) const {
  // Only the column count moved: the same tiles fit the new cells. A switch
  // to or from the compact strip changes spacing and margins: rebuilt.
  return static_cast<int>(tile_widgets_.size()) == tile_count && tile_layout_key_ &&
         tile_layout_key_->compact == key.compact;
}

void TileGrid::_set_up_cells(int columns, int rows) {
  tile_layout_key_ = TileLayoutKey{columns, rows, compact_mode_};
  for (int i = 0; i < MAX_TILE_COUNT; ++i) {
    grid_->setColumnStretch(i, i < columns ? 1 : 0);
    grid_->setRowStretch(i, i < rows && !compact_mode_ ? 1 : 0);
    grid_->setColumnMinimumWidth(i, 0);
    grid_->setRowMinimumHeight(i, 0);
  }
  const int margin = compact_mode_ ? 2 : 7;
  grid_->setContentsMargins(margin, margin, margin, margin);
  grid_->setSpacing(2 * margin);
  grid_->setAlignment(compact_mode_ ? Qt::AlignLeft | Qt::AlignTop : Qt::Alignment());
}

void TileGrid::_re_place_tiles(int columns, int rows) {
  ++stats_.re_placements;
  // Taken out first: a cell may only hold one tile while they move.
  for (AudioTileWidget* tile : tile_widgets_) grid_->removeWidget(tile);
  _set_up_cells(columns, rows);
  for (std::size_t i = 0; i < tile_widgets_.size(); ++i) {
    const int index = static_cast<int>(i);
    grid_->addWidget(tile_widgets_[i], index / columns, index % columns);
  }
}

void TileGrid::_rebuild_tile_grid(int tile_count, int columns, int rows) {
  ++stats_.rebuilds;
  drag_source_.reset();
  drag_target_.reset();
  // Later, not now: the old tiles may be inside their own event handler
  // (a click that led here).
  for (AudioTileWidget* tile : tile_widgets_) {
    grid_->removeWidget(tile);
    tile->hide();
    tile->deleteLater();
  }
  tile_widgets_.clear();
  _set_up_cells(columns, rows);

  AudioTileCallbacks callbacks = hooks_.tile_callbacks;
  callbacks.on_drag_start = [this](int index) { _begin_tile_drag(index); };
  callbacks.on_drag_move = [this](int index, QPoint at) { _update_tile_drag_target(index, at); };
  callbacks.on_drag_drop = [this](int index, QPoint at) { _finish_tile_drag(index, at); };
  tile_widgets_.reserve(static_cast<std::size_t>(tile_count));
  for (int i = 0; i < tile_count; ++i) {
    auto* tile = new AudioTileWidget(frame_, callbacks);
    tile->set_view_mode(operator_mode_, compact_mode_);
    grid_->addWidget(tile, i / columns, i % columns);
    tile_widgets_.push_back(tile);
  }
}

void TileGrid::set_view_modes(bool operator_mode, bool compact_mode) {
  operator_mode_ = operator_mode;
  compact_mode_ = compact_mode;
  setVerticalScrollBarPolicy(compact_mode ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Expanding, compact_mode ? QSizePolicy::Fixed : QSizePolicy::Expanding);
  for (AudioTileWidget* tile : tile_widgets_) tile->set_view_mode(operator_mode, compact_mode);
  updateGeometry();
  request_size_application();
}

void TileGrid::request_size_application() { idle_timer_.start(); }

void TileGrid::_schedule_tile_resize() { resize_timer_.start(); }

void TileGrid::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  // Sizes worked out while hidden had no width to go by.
  request_size_application();
}

bool TileGrid::eventFilter(QObject* watched, QEvent* event) {
  if (watched == viewport() && event->type() == QEvent::Resize) _schedule_tile_resize();
  return QScrollArea::eventFilter(watched, event);
}

void TileGrid::_apply_tile_sizes() {
  // A resize still pending runs once more and finds every tile at its size.
  if (tile_widgets_.empty() || !isVisible()) return;
  ++stats_.size_applications;
  const TileLayoutKey key = layout_key_for(tile_count_);
  if (tile_layout_key_ != key) {
    // The width now takes more or fewer columns: the same tiles, placed
    // anew, need nothing redrawn but their sizes.
    if (_can_re_place(tile_count_, key)) {
      const int rows = row_count();
      _re_place_tiles(key.columns, key.rows);
      if (row_count() != rows && hooks_.rows_changed) hooks_.rows_changed();
    } else {
      if (hooks_.rerender) hooks_.rerender();
      return;
    }
  }
  const TileSizing sizing = calculate_tile_sizing(key, _frame_size(), operator_mode_,
                                                  pixels_per_inch ? pixels_per_inch() : 96);
  compact_tile_size_ = key.compact ? sizing.tile.width() : 0;
  if (!key.compact && minimum_row_height_ != sizing.minimum.height()) {
    minimum_row_height_ = sizing.minimum.height();
    updateGeometry();
  }
  for (AudioTileWidget* tile : tile_widgets_) {
    if (tile->minimumSize() != sizing.minimum) tile->setMinimumSize(sizing.minimum);
    if (tile->current_width() != sizing.tile.width() || tile->current_height() != sizing.tile.height()) {
      tile->apply_size(sizing.tile.width(), sizing.tile.height());
      ++stats_.apply_size_calls;
    }
  }
  if (key.compact) updateGeometry();
}

std::optional<int> TileGrid::_tile_index_at_screen_position(QPoint screen_pos) const {
  // Tiles scrolled out of view are not under the pointer.
  const QRect view(viewport()->mapToGlobal(QPoint(0, 0)), viewport()->size());
  if (!view.contains(screen_pos)) return std::nullopt;
  for (std::size_t i = 0; i < tile_widgets_.size(); ++i) {
    const AudioTileWidget* tile = tile_widgets_[i];
    const QPoint top_left = tile->mapToGlobal(QPoint(0, 0));
    const int right = top_left.x() + tile->width();
    const int bottom = top_left.y() + tile->height();
    if (screen_pos.x() >= top_left.x() && screen_pos.x() <= right && screen_pos.y() >= top_left.y() &&
        screen_pos.y() <= bottom) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

void TileGrid::_begin_tile_drag(int tile_index) {
  drag_source_ = tile_index;
  drag_target_ = tile_index;
  _apply_drag_states();
}

void TileGrid::_update_tile_drag_target(int, QPoint screen_pos) {
  if (!drag_source_) return;
  drag_target_ = _tile_index_at_screen_position(screen_pos);
  _apply_drag_states();
}

void TileGrid::_finish_tile_drag(int tile_index, QPoint screen_pos) {
  const int source = drag_source_.value_or(tile_index);
  const std::optional<int> target = _tile_index_at_screen_position(screen_pos);
  drag_source_.reset();
  drag_target_.reset();
  _apply_drag_states();
  if (!target || *target == source) return;
  if (hooks_.move_tile) hooks_.move_tile(source, *target);
}

void TileGrid::_apply_drag_states() {
  for (std::size_t i = 0; i < tile_widgets_.size(); ++i) {
    const int index = static_cast<int>(i);
    DragRole role = DragRole::none;
    if (drag_source_ == index) {
      role = DragRole::source;
    } else if (drag_target_ == index) {
      role = DragRole::target;
    }
    tile_widgets_[i]->set_drag_state(role);
  }
}

}  // namespace vantrel
