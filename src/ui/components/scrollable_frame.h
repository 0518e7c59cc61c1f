#pragma once
// A vertically scrolling container: callers put content in `interior()`,
// which always spans the visible width; only its height scrolls. The mouse
// wheel scrolls it from anywhere in its own window while it is shown, one
// step per full wheel notch.
#include <QFrame>

class QScrollArea;
class QScrollBar;
class QWheelEvent;

namespace vantrel {

class ScrollableFrame : public QFrame {
  Q_OBJECT
 public:
  // Pixels moved per wheel step.
  static constexpr int SCROLL_STEP_PIXELS = 48;

  explicit ScrollableFrame(QWidget* parent = nullptr);
  ~ScrollableFrame() override;

  QWidget* interior() const { return interior_; }
  QScrollBar* scrollbar() const;
  QScrollArea* scroll_area() const { return area_; }

  // Moves the view so the top of the content is at the top.
  void scroll_to_top();

  // Steps for a wheel delta: -delta / 120 truncated toward zero.
  static int wheel_steps(int angle_delta);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply_wheel(const QWheelEvent& event);

  QScrollArea* area_ = nullptr;
  QWidget* interior_ = nullptr;
};

}  // namespace vantrel
