#pragma once
// The four-page getting-started guide, shown at first start and from
// Help > Getting Started. Its last page introduces the maker and offers the
// website, support and donation links. Always ends with an empty result.
#include <array>
#include <string>
#include <vector>

#include "ui/dialogs/help_links.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/theme.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vantrel {

struct WalkthroughPage {
  std::string title;
  std::string intro;
  std::array<std::string, 4> bullets;
};

// The pages in order; the last bullet of the last page names the maker's
// short web address.
std::vector<WalkthroughPage> walkthrough_pages();

class WalkthroughDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 760;

  WalkthroughDialog(QWidget* parent, const BrandingImages& branding, const HelpLinks& links = {});

  void go_back();
  void go_next();

  int page_index() const { return page_index_; }
  int page_count() const { return static_cast<int>(pages_.size()); }
  QLabel* step_label() const { return step_label_; }
  QLabel* title_label() const { return title_label_; }
  QLabel* intro_label() const { return intro_label_; }
  QWidget* support_card() const { return support_card_; }
  ScreenFitScrollArea* scroll_area() const { return scroll_area_; }
  QPushButton* back_button() const { return back_button_; }
  QPushButton* close_button() const { return close_button_; }
  QPushButton* next_button() const { return next_button_; }
  // The bullet texts shown now.
  std::vector<std::string> bullet_texts() const;

 private:
  QWidget* build_support_card(QWidget* surface);
  void _render_page();

  std::vector<WalkthroughPage> pages_;
  HelpLinks links_;
  int page_index_ = 0;
  QLabel* step_label_ = nullptr;
  QLabel* title_label_ = nullptr;
  QLabel* intro_label_ = nullptr;
  QVBoxLayout* bullet_rows_ = nullptr;
  std::vector<QLabel*> bullet_labels_;
  QWidget* support_card_ = nullptr;
  ScreenFitScrollArea* scroll_area_ = nullptr;
  QPushButton* back_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
  QPushButton* next_button_ = nullptr;
};

}  // namespace vantrel
