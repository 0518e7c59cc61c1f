#pragma once
// A label that acts on a left click: text links and the maker's logo in the
// screens' footers.
#include <QLabel>
#include <functional>

namespace vantrel {

class ClickableLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ClickableLabel(QWidget* parent = nullptr);

  // A text link: body face 10 underlined, `accent_hover` on `background`.
  static ClickableLabel* text_link(const QString& text, std::function<void()> action,
                                   QWidget* parent, std::string_view background = "panel");
  // An image link.
  static ClickableLabel* image_link(const QPixmap& image, std::function<void()> action,
                                    QWidget* parent);

  void set_action(std::function<void()> action) { action_ = std::move(action); }

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> action_;
  bool pressed_ = false;
};

}  // namespace vantrel
