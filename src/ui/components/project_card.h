#pragma once
// The card that shows one saved project on the manager screen: accent stripe,
// icon panel, title, subtitle, details badges, notes preview and five action
// buttons. The outline warms while the pointer is over the card.
#include <functional>
#include <string>
#include <vector>

#include "ui/components/outlined_frame.h"

class QLabel;
class QPushButton;

namespace vantrel {

// "1 tile", "6 tiles".
std::string tile_count_text(int count);

class ProjectCard : public OutlinedFrame {
  Q_OBJECT
 public:
  using Action = std::function<void()>;

  // `details` holds parts joined by DETAILS_SEPARATOR; each part becomes a badge.
  ProjectCard(QWidget* master, const std::string& title, const std::string& subtitle,
              const std::string& details, const std::string& notes_preview, Action on_open,
              Action on_duplicate, Action on_rename, Action on_delete, Action on_export);

  static constexpr const char* DETAILS_SEPARATOR = "   |   ";

  // outline_color() is `line` at rest and `accent_deep` while the pointer is
  // over the card or any of its parts.

  QLabel* title_label() const { return title_; }
  QLabel* notes_label() const { return notes_; }
  const std::vector<QLabel*>& detail_badges() const { return badges_; }
  // Open, Duplicate, Rename, Export, Delete, in that order.
  const std::vector<QPushButton*>& action_buttons() const { return buttons_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QLabel* title_ = nullptr;
  QLabel* notes_ = nullptr;
  std::vector<QLabel*> badges_;
  std::vector<QPushButton*> buttons_;
};

// Splits a details text at each DETAILS_SEPARATOR.
std::vector<std::string> split_card_details(const std::string& details);

}  // namespace vantrel
