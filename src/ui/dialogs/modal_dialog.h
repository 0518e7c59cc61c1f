#pragma once
// The base of every dialog: a fixed-width window owned by the main window that
// takes all input of the application while open, places itself over its
// parent and hands one result back.
//
// Calling protocol:
//   SomeDialog dialog(parent, ...);
//   dialog.wait_window();            // shows it, runs a nested event loop
//   if (auto value = dialog.value()) // empty: cancelled or closed
//
// No key is bound: Escape does not cancel and Return does not submit; only the
// buttons and the window's close button end a dialog.
#include <QDialog>
#include <any>
#include <functional>
#include <utility>
#include <string>
#include <vector>

class QFrame;
class QPushButton;
class QVBoxLayout;

namespace vantrel {

class ModalDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int DEFAULT_WIDTH = 560;
  // Closest a dialog comes to its parent's left edge, and its drop below the
  // parent's top edge.
  static constexpr int MIN_LEFT_OFFSET = 40;
  static constexpr int TOP_OFFSET = 60;

  ModalDialog(QWidget* parent, const QString& title, int width = DEFAULT_WIDTH);
  ~ModalDialog() override;

  // Shows the dialog and returns once it has closed. Application-modal,
  // unless its caller made it non-modal or it opens over a window that keeps
  // its own controls from the operator (LETS_SHOW_CONTROLS_THROUGH): then it
  // opens non-modal and that window holds everything but the show's Stop and
  // Fade All while it is open.
  void wait_window();

  // Set (true) on a window that, while a dialog opened over it is open,
  // lets through only the show's controls by itself.
  static constexpr const char* LETS_SHOW_CONTROLS_THROUGH = "vantrelLetsShowControlsThrough";
  // The non-modal dialogs now open over `window`, in the order they opened.
  static std::vector<ModalDialog*> open_over(const QWidget* window);

  // Empties the result and closes. Subclasses that run work of their own
  // override it to stop that work first.
  virtual void cancel();
  // Stores `value` as the result and closes.
  void finish(std::any value);

  const std::any& result() const { return result_; }
  bool has_result() const { return result_.has_value(); }
  int dialog_width() const { return dialog_width_; }
  // Content area: `panel` background, 20 px margin, 1 px `line` outline.
  QFrame* container() const { return container_; }
  QVBoxLayout* container_layout() const { return container_layout_; }

  // Fixes the size to width × requested height and places the dialog
  // horizontally centred over the parent (never closer than 40 px to its left
  // edge) and 60 px below its top edge. Runs when shown; dialogs whose
  // content changes call it again.
  void center_window();
  // The height part of center_window, where the dialog stands: for content
  // that grows after the dialog opened.
  void fit_height();

  // The top-left position center_window gives for a parent's client area at
  // (parent_x, parent_y) of `parent_width`.
  static QPoint centred_position(int parent_x, int parent_y, int parent_width, int dialog_width);

 protected:
  // Adds the right-aligned "Cancel" (secondary, calls cancel) and "Save"
  // (primary, calls `on_save`) row, 8 px apart, to the container. Returns
  // {cancel, save}.
  std::pair<QPushButton*, QPushButton*> add_cancel_save_row(std::function<void()> on_save);

  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // QDialog's own reject (Escape) is routed to cancel().
  void reject() override;

 private:
  QPoint _on_screen(QPoint at) const;
  std::any result_;
  int dialog_width_;
  QFrame* container_ = nullptr;
  QVBoxLayout* container_layout_ = nullptr;
  bool closing_ = false;
};

}  // namespace vantrel
