#pragma once
// The project list: header with the main actions, recently opened projects,
// and every saved project as a card. It owns no data: the controller hands it
// lists through `render` and receives every click through named callbacks.
#include <QFrame>
#include <functional>
#include <string>
#include <vector>

#include "core/model/models.h"
#include "ui/theme.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace vantrel {

class ProjectCard;
class ScrollableFrame;

// The controller's operations the screen calls; every one must be set.
struct ProjectManagerCallbacks {
  std::function<void()> new_project;
  std::function<void()> import_project;
  std::function<void()> open_last_project;
  std::function<void()> show_walkthrough;
  std::function<void()> check_updates;
  std::function<void()> show_about;
  std::function<void(const std::string& project_id)> open_project;
  std::function<void(const std::string& project_id)> duplicate_project;
  std::function<void(const std::string& project_id)> rename_project;
  std::function<void(const std::string& project_id, const std::string& project_name)>
      delete_project;
  std::function<void(const std::string& project_id)> export_project;
  std::function<void()> open_website;
  std::function<void()> contact_support;
  std::function<void()> open_donate;
};

// A stored timestamp for people: "Mar 05, 2025  07:07 PM" in the computer's
// local time zone (English month names whatever the locale), or "Not yet" for
// empty or unreadable text.
std::string friendly_timestamp(const std::string& value);

class ProjectManagerScreen : public QFrame {
  Q_OBJECT
 public:
  // Throws std::invalid_argument naming the first callback that is not set.
  ProjectManagerScreen(QWidget* master, ProjectManagerCallbacks callbacks,
                       BrandingImages branding = {});
  ~ProjectManagerScreen() override;

  void render(const std::vector<Project>& projects, const std::vector<Project>& recent_projects,
              bool has_last_opened, const std::vector<std::string>& load_errors);

  // The widgets `render` changes, for the controller's layout and for tests.
  QPushButton* reopen_last_button() const { return reopen_button_; }
  QLabel* project_count_label() const { return count_label_; }
  QLabel* load_error_banner() const { return banner_; }
  QWidget* recent_area() const { return recent_area_; }
  ScrollableFrame* project_list() const { return list_; }
  // Cards of the last render built so far, in list order. The first
  // INITIAL_CARDS are built by `render`; later ones as the list scrolls
  // toward them (a screenful ahead), so a long list costs only what is seen.
  const std::vector<ProjectCard*>& cards() const { return cards_; }
  static constexpr int INITIAL_CARDS = 16;
  // The space standing for the cards not built yet, or nullptr when all are.
  QWidget* unbuilt_space() const { return unbuilt_space_; }
  // The empty-state card of the last render, or nullptr while cards show.
  QWidget* empty_state() const { return empty_state_; }
  // The six header buttons, row by row.
  const std::vector<QPushButton*>& header_buttons() const { return header_buttons_; }
  // Columns in use: header buttons (3, or 2 on a narrow window) and project
  // cards (2, or 1 when two cards do not fit side by side).
  int header_columns() const { return header_columns_; }
  int card_columns() const { return columns_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* build_header();
  QWidget* build_badge_row();
  QWidget* build_dashboard();
  QWidget* build_footer();
  void clear_content();
  // What a card not built yet needs, kept from `render`.
  struct PendingCard {
    std::string id;
    std::string name;
    std::string details;
    std::string notes;
  };
  void build_cards_up_to(std::size_t count);
  int rows_for(std::size_t cards) const;
  void place_cell(QWidget* cell, std::size_t index);
  void fit_to_width();
  void place_unbuilt_space();
  int row_pitch() const;
  void schedule_fill();
  void fill_toward_view();

  ProjectManagerCallbacks callbacks_;
  BrandingImages branding_;
  QPushButton* reopen_button_ = nullptr;
  QLabel* count_label_ = nullptr;
  QLabel* banner_ = nullptr;
  QWidget* recent_area_ = nullptr;
  QHBoxLayout* recent_layout_ = nullptr;
  ScrollableFrame* list_ = nullptr;
  QGridLayout* list_grid_ = nullptr;
  std::vector<ProjectCard*> cards_;
  std::vector<QWidget*> cells_;  // the grid cells holding the cards
  std::vector<PendingCard> pending_;  // every card of the last render, by index
  QWidget* unbuilt_space_ = nullptr;
  bool fill_scheduled_ = false;
  QWidget* empty_state_ = nullptr;
  std::vector<QPushButton*> header_buttons_;
  QWidget* brand_ = nullptr;
  QGridLayout* actions_grid_ = nullptr;
  int header_columns_ = 3;
  int columns_ = 2;
};

}  // namespace vantrel
