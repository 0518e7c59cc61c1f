// Window modes (fullscreen, operator, compact strip), the window's size rules
// and the keys of the main window.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <cmath>

#include "core/storage/project_manager.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/screens/project_manager_screen.h"

namespace vantrel {

namespace {

constexpr int COMPACT_MARGIN = 84;
constexpr int COMPACT_GAP = 4;

// Keeps a window of `size` (decorations included) whole on `area`, moving it
// as little as possible.
QPoint keep_on_area(QPoint position, QSize size, const QRect& area) {
  const int x = std::clamp(position.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  const int y = std::clamp(position.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  return {x, y};
}

}  // namespace

// ------------------------------------------------------- geometry rules

int compact_tile_size(int tile_count, int screen_width, double pixels_per_inch) {
  const int n = std::max(1, tile_count);
  const int sw = std::max(screen_width, 1200);
  const int base = std::max(72, static_cast<int>(pixels_per_inch));
  const int usable = std::max(static_cast<int>(std::floor(sw * 0.9)) - COMPACT_MARGIN -
                                  COMPACT_GAP * std::max(n - 1, 0),
                              1);
  return std::max(46, std::min(base, usable / n));
}

int compact_strip_inner_width(int tile_count, int screen_width, double pixels_per_inch) {
  const int n = std::max(1, tile_count);
  const int sw = std::max(screen_width, 1200);
  const int w = compact_tile_size(n, screen_width, pixels_per_inch);
  return std::max(520, std::min(sw - 80, COMPACT_MARGIN + w * n + COMPACT_GAP * std::max(n - 1, 0)));
}

QRect compact_strip_geometry(const CompactStripRequest& request, const ScreenMetrics& screen) {
  const int n = std::max(1, request.tile_count);
  const int sw = std::max(screen.width, 1200);
  const int sh = std::max(screen.height, 800);
  const int w = compact_tile_size(n, screen.width, screen.pixels_per_inch);
  int tw = compact_strip_inner_width(n, screen.width, screen.pixels_per_inch);
  const int client_height =
      std::max({request.content_height, request.cue_panel_height,
                request.tiles_frame_height + request.exit_hint_height + 12});
  const int title_height = std::max(40, request.client_top_offset);
  const int side_borders = std::max(16, 2 * request.client_left_offset);
  tw = std::min(sw - 80, std::max(520, tw + side_borders));
  const int th = std::max(170, std::min(300, std::max(client_height + title_height + 18, 96 + w)));
  const int x = std::max(request.window_x, 0);
  const int y = std::max(request.window_y, 0);
  const int tx = std::min(x, std::max(sw - tw - 20, 0));
  const int ty = std::min(y, std::max(sh - th - 60, 0));
  return {tx, ty, tw, th};
}

std::optional<QRect> manager_window_geometry(QSize requested, QRect window, const ScreenMetrics& screen) {
  const int sw = std::max(screen.width, 1280);
  const int sh = std::max(screen.height, 800);
  const int rw = std::max(1260, requested.width() + 48);
  const int rh = std::max(780, requested.height() + 36);
  const int cw = std::max(window.width(), 1);
  const int ch = std::max(window.height(), 1);
  const int tw = std::min(sw - 60, std::max(cw, rw));
  const int th = std::min(sh - 80, std::max(ch, rh));
  if (tw <= cw && th <= ch) return std::nullopt;
  const int x = std::max(window.x(), 0);
  const int y = std::max(window.y(), 0);
  const int tx = std::min(x, std::max(sw - tw - 20, 0));
  const int ty = std::min(y, std::max(sh - th - 40, 0));
  return QRect(tx, ty, tw, th);
}

QRect fit_window_to_screen(QRect geometry, QSize decorations, const QRect& available) {
  // Client size first: with its decorations the window fits the work area.
  const int width = std::max(1, std::min(geometry.width(), available.width() - decorations.width()));
  const int height = std::max(1, std::min(geometry.height(), available.height() - decorations.height()));
  const QPoint origin =
      keep_on_area(geometry.topLeft(), QSize(width, height) + decorations, available);
  return {origin, QSize(width, height)};
}

// -------------------------------------------------------------- screen

ScreenMetrics VantrelApp::_screen_metrics() const {
  if (screen_metrics) return screen_metrics();
  const QScreen* shown_on = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!shown_on) return {};
  return {shown_on->geometry().width(), shown_on->geometry().height(),
          shown_on->logicalDotsPerInch(), shown_on->availableGeometry()};
}

QSize VantrelApp::_decoration_size() const {
  return frameGeometry().size() - geometry().size();
}

void VantrelApp::_set_client_geometry(const QRect& geometry) {
  // Positions are of the frame, sizes of the client area, as the stored
  // geometry text has them; the result never leaves the screen's work area.
  const ScreenMetrics metrics = _screen_metrics();
  QRect target = geometry;
  if (metrics.available.isValid()) {
    target = fit_window_to_screen(target, _decoration_size(), metrics.available);
  }
  resize(target.size());
  move(target.topLeft());
}

// --------------------------------------------------------------- modes

void VantrelApp::_save_mode_settings() {
  try {
    project_manager->save_settings();
  } catch (const std::exception& exc) {
    // The view still follows the key: an operator mid-show needs the mode
    // more than the record of it, which is written again on close.
    if (report_callback_exception) report_callback_exception(std::string("view mode: ") + exc.what());
  }
}

void VantrelApp::toggle_fullscreen() {
  is_fullscreen = !is_fullscreen;
  setWindowState(is_fullscreen ? (windowState() | Qt::WindowFullScreen)
                               : (windowState() & ~Qt::WindowFullScreen));
  project_manager->settings.fullscreen = is_fullscreen;
  _save_mode_settings();
  _update_window_constraints();
  _restore_pre_compact_geometry();
  _schedule_compact_window_snap();
}

void VantrelApp::toggle_operator_mode() {
  operator_mode = !operator_mode;
  project_manager->settings.operator_mode = operator_mode;
  _save_mode_settings();
  _update_window_constraints();
  if (current_project) editor_screen->set_operator_mode(operator_mode);
}

void VantrelApp::toggle_compact_mode() {
  compact_mode = !compact_mode;
  project_manager->settings.compact_mode = compact_mode;
  _save_mode_settings();
  _update_window_constraints();
  if (current_project) editor_screen->set_compact_mode(compact_mode);
  _restore_pre_compact_geometry();
  _schedule_compact_window_snap();
}

void VantrelApp::_restore_pre_compact_geometry() {
  if (compact_mode || is_fullscreen || !pre_compact_geometry_) return;
  const QRect before = *pre_compact_geometry_;
  pre_compact_geometry_.reset();
  _set_client_geometry(before);
}

bool VantrelApp::_exit_views() {
  if (!compact_mode && !operator_mode && !is_fullscreen) return false;
  return_to_default_view();
  return true;
}

void VantrelApp::_update_window_constraints() {
  QSize minimum = compact_mode && !is_fullscreen ? QSize(420, 160) : QSize(820, 560);
  // Never more than the screen can show (a small display or a big scale).
  const ScreenMetrics metrics = _screen_metrics();
  if (metrics.available.isValid()) {
    minimum = minimum.boundedTo(metrics.available.size() - _decoration_size());
  }
  setMinimumSize(minimum);
}

void VantrelApp::_ensure_manager_window_size() {
  if (is_fullscreen) return;
  if (std::exchange(geometry_restored_, false)) {
    // The first list at start shows in the window as it was left; it is
    // only kept on this screen.
    if (!_screen_metrics().available.contains(frameGeometry())) {
      _set_client_geometry(QRect(frameGeometry().topLeft(), size()));
    }
    return;
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const ScreenMetrics metrics = _screen_metrics();
  const QRect window(frameGeometry().topLeft() - metrics.available.topLeft(), size());
  const auto target = manager_window_geometry(manager_screen->sizeHint(), window, metrics);
  if (target) {
    _set_client_geometry(target->translated(metrics.available.topLeft()));
  } else if (!metrics.available.contains(frameGeometry())) {
    // Never grown, but never left larger than the screen it is now on.
    _set_client_geometry(QRect(frameGeometry().topLeft(), size()));
  }
}

void VantrelApp::_schedule_compact_window_snap() {
  if (compact_snap_job) {
    compact_snap_job->stop();
    compact_snap_job->deleteLater();
    compact_snap_job = nullptr;
  }
  if (!compact_mode || is_fullscreen || !current_project) return;
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this, timer] {
    timer->deleteLater();
    run_guarded("compact view", [this] { _snap_window_to_compact_strip(); });
  });
  compact_snap_job = timer;
  timer->start(COMPACT_SNAP_DELAY_MS);
}

void VantrelApp::_snap_window_to_compact_strip() {
  compact_snap_job = nullptr;
  if (!compact_mode || is_fullscreen || !current_project) return;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const ScreenMetrics metrics = _screen_metrics();
  CompactStripRequest request;
  request.tile_count = current_project->tile_count;
  request.content_height = editor_screen->content_area()->sizeHint().height();
  request.cue_panel_height = editor_screen->cue_panel()->sizeHint().height();
  request.tiles_frame_height = editor_screen->tile_frame()->sizeHint().height();
  request.exit_hint_height = editor_screen->hint_row()->sizeHint().height();
  // The menu bar is part of the client area here; it belongs with the title.
  const QRect frame = frameGeometry();
  const QRect client = geometry();
  request.client_top_offset = client.y() - frame.y() + (menuBar()->isVisible() ? menuBar()->height() : 0);
  request.client_left_offset = client.x() - frame.x();
  request.window_x = frame.x() - metrics.available.x();
  request.window_y = frame.y() - metrics.available.y();
  if (!pre_compact_geometry_) pre_compact_geometry_ = QRect(frame.topLeft(), client.size());
  _set_client_geometry(compact_strip_geometry(request, metrics).translated(metrics.available.topLeft()));
}

// ---------------------------------------------------------------- keys

void VantrelApp::_bind_shortcuts() {
  // Alt+1 … Alt+9, Alt+0 play tiles 1 to 10 from anywhere in the program.
  // A modal dialog blocks the main window's shortcuts, so keys typed there
  // are caught by the filter below instead, and swallowed.
  for (int digit = 0; digit <= 9; ++digit) {
    const int index = digit == 0 ? 9 : digit - 1;
    auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | static_cast<Qt::Key>(Qt::Key_0 + digit)), this);
    shortcut->setContext(Qt::ApplicationShortcut);
    shortcut->setAutoRepeat(false);
    connect(shortcut, &QShortcut::activated, this,
            [this, index] { run_guarded("play tile", [&] { _play_tile_shortcut(index); }); });
  }
  qApp->installEventFilter(this);
}

std::optional<int> VantrelApp::_tile_shortcut_index(const QKeyEvent& key) {
  const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
  if (mods != Qt::AltModifier || key.key() < Qt::Key_0 || key.key() > Qt::Key_9) return std::nullopt;
  const int digit = key.key() - Qt::Key_0;
  return digit == 0 ? 9 : digit - 1;
}

bool VantrelApp::_is_show_control(const QWidget* widget) {
  const auto* button = qobject_cast<const QAbstractButton*>(widget);
  if (!button) return false;
  const QString name = button->accessibleName();
  return name == QLatin1String("Stop playback") || name == QLatin1String("Fade all live cues out");
}

bool VantrelApp::_held_by_dialog(QWidget* widget, QEvent* event) {
  if (widget->window() != this || ModalDialog::open_over(this).empty()) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
      return !_is_show_control(widget);
    case QEvent::ShortcutOverride:
      // Accepted, so no shortcut of the window (menus, Undo) fires.
      event->accept();
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

bool VantrelApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
    auto* target = qobject_cast<QWidget*>(watched);
    if (target && target->isWidgetType() && _held_by_dialog(target, event)) return true;
    return QMainWindow::eventFilter(watched, event);
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget) return QMainWindow::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);

  // Alt+number that reached a widget instead of the shortcut (a dialog holds
  // the grab): the cue plays and nothing is typed.
  if (_tile_shortcut_index(*key)) {
    if (event->type() == QEvent::KeyPress) {
      run_guarded("play tile", [&] { _play_tile_shortcut(*_tile_shortcut_index(*key)); });
      return true;
    }
    return QMainWindow::eventFilter(watched, event);
  }

  // The show's own keys act in every window, dialogs included: whatever is
  // open, the operator can always silence the room.
  if (event->type() == QEvent::KeyPress &&
      !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    if (key->key() == STOP_KEY) {
      run_guarded("stop", [this] { stop_audio(); });
      return true;
    }
    if (key->key() == Qt::Key_Escape && (key->modifiers() & Qt::ShiftModifier)) {
      run_guarded("fade all", [this] { fade_all(); });
      return true;
    }
  }

  if (_held_by_dialog(widget, event)) return true;

  // The view keys belong to the main window only.
  if (event->type() != QEvent::KeyPress || widget->window() != this) {
    return QMainWindow::eventFilter(watched, event);
  }
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    return QMainWindow::eventFilter(watched, event);
  }
  switch (key->key()) {
    case Qt::Key_F11: {
      // Not consumed, so it travels on up from the focused control: act at
      // that first stop only.
      QWidget* first = QApplication::focusWidget();
      if (first && first->window() != this) first = nullptr;
      if (widget != (first ? first : this)) return false;
      run_guarded("fullscreen", [this] { toggle_fullscreen(); });
      return false;
    }
    case Qt::Key_F10:
      // Consumed, so the menu bar never opens.
      run_guarded("operator mode", [this] { toggle_operator_mode(); });
      return true;
    case Qt::Key_F9:
      run_guarded("compact view", [this] { toggle_compact_mode(); });
      return true;
    case Qt::Key_Escape: {
      bool acted = false;
      run_guarded("default view", [&] { acted = _exit_views(); });
      return acted;
    }
    default:
      return QMainWindow::eventFilter(watched, event);
  }
}

}  // namespace vantrel
