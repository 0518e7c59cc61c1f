#pragma once
// About Vantrel: the product, its maker and version, the maker's links and an
// update check that leaves the dialog open. Always ends with an empty result.
#include <functional>

#include "ui/dialogs/help_links.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/theme.h"

class QPushButton;

namespace vantrel {

class AboutDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 620;

  AboutDialog(QWidget* parent, const BrandingImages& branding, const HelpLinks& links = {},
              std::function<void()> check_updates = {});

  QPushButton* check_updates_button() const { return check_updates_button_; }
  QPushButton* website_button() const { return website_button_; }
  QPushButton* donate_button() const { return donate_button_; }
  QPushButton* close_button() const { return close_button_; }
  // The "Created by" value: the maker's logo (a link) or the maker's name.
  QWidget* creator_value() const { return creator_value_; }

 private:
  HelpLinks links_;
  std::function<void()> check_updates_;
  QPushButton* check_updates_button_ = nullptr;
  QPushButton* website_button_ = nullptr;
  QPushButton* donate_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
  QWidget* creator_value_ = nullptr;
};

}  // namespace vantrel
