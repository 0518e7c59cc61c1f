/*
 * Builds the start screen's widgets once, then refills the recent-project buttons and the card
 * list on each `render`. A click goes straight out through the stored callbacks, and the caller is
 * expected to answer a change with another `render`. `render` copies the card texts into
 * `pending_` and builds a first batch; scrolling or a layout change then asks `schedule_fill` for
 * a deferred pass that builds more cards near the view. `cards_`, `cells_` and `pending_` share
 * one index, so a card's grid place follows from its index and `columns_`. `fit_to_width` changes
 * the column counts on resize and places the existing cells again.
 */
#include "ui/screens/project_manager_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

#include "ui/components/clickable_label.h"
#include "ui/components/elided_label.h"
#include "ui/components/outlined_frame.h"
#include "ui/components/project_card.h"
#include "ui/components/scrollable_frame.h"
#include "ui/dialogs/help_links.h"
#include "ui/qt_text.h"

namespace vantrel {

namespace {

constexpr int SIDE_MARGIN = 18;
constexpr int ROW_GAP = 14;
// Height of a card row plus the gap, until a built row shows the real one.
constexpr int DEFAULT_ROW_PITCH = 240;
// Widest a recent-project button asks to be; it shortens below that. Four
// of them leave room to spare on a full-HD window, so a short name there is
// never shortened to make room for long ones.
constexpr int RECENT_BUTTON_WIDEST = 240;

// Keeps the last two decimal digits, so 7 gives "07" and 123 gives "23". The value must not be
// negative, or the characters would fall below '0'.
std::string two_digits(int value) {
  return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
         static_cast<char>('0' + value % 10);
}

// Wraps `widget` with outer margins, for rows that keep a distance from the
// screen's edges.
QWidget* with_margins(QWidget* widget, int left, int top, int right, int bottom) {
  // The holder has no parent until the caller adds it to a layout. `addWidget` makes `widget` its
  // child, so deleting the holder deletes the widget as well.
  auto* holder = new QWidget();
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  layout->addWidget(widget);
  return holder;
}

// Compact header button with the header's extra inner padding.
QPushButton* header_button(const QString& text, std::string_view variant, QWidget* parent) {
  QPushButton* button = make_marked_button(text, variant, ButtonSize::header, parent);
  // Expanding sideways lets the button fill its grid column, so buttons with short and long texts
  // come out equally wide.
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

// A dashboard panel (`panel` with a `line` outline) and its column layout,
// headed by `heading`.
QVBoxLayout* dashboard_panel(QWidget* parent, const QString& heading, std::string_view color,
                             OutlinedFrame** panel_out) {
  auto* panel = new OutlinedFrame(parent, "panel", "line", 16, 12);
  QVBoxLayout* column = flat_column(panel);
  column->addWidget(make_text_label(heading, display_font(13), color, panel));
  *panel_out = panel;
  return column;
}

void delete_later(QWidget* widget) {
  // Detaching takes the widget out of its parent's layout at once, so new content can use the
  // place before the deferred delete has run. `clear_content` relies on this for the cells, which
  // it does not remove from the grid itself.
  widget->hide();
  widget->setParent(nullptr);
  // Deferred: render may run from a click on the very widget being replaced.
  widget->deleteLater();
}

}  // namespace

std::string friendly_timestamp(const std::string& value) {
  // Text that parses to the sentinel instant ends here as "Not yet", and so does a time that
  // `localtime_r` cannot convert.
  const UtcInstant instant = parse_iso_timestamp(Json(value));
  if (is_sentinel_instant(instant)) return "Not yet";
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds(instant));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "Not yet";
  // English month names whatever the process locale says.
  static constexpr std::array<const char*, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int year = local.tm_year + 1900;
  std::string year_text = std::to_string(year);
  // Pads a short year with zeros to four digits, so 987 becomes "0987".
  if (year_text.size() < 4) year_text.insert(0, 4 - year_text.size(), '0');
  // Turns the 24-hour value into a 12-hour one: 19 becomes 7, while 0 and 12 both leave a
  // remainder of 0 and are shown as 12. The AM or PM below is taken from the unreduced `tm_hour`.
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  return std::string(months.at(static_cast<std::size_t>(local.tm_mon))) + " " +
         two_digits(local.tm_mday) + ", " + year_text + "  " + two_digits(hour) + ":" +
         two_digits(local.tm_min) + " " + (local.tm_hour < 12 ? "AM" : "PM");
}

ProjectManagerScreen::ProjectManagerScreen(QWidget* master, ProjectManagerCallbacks callbacks,
                                           BrandingImages branding)
    : QFrame(master), callbacks_(std::move(callbacks)), branding_(std::move(branding)) {
  // Checked before a single widget is built, because the click handlers call these functions
  // without testing them, and calling an empty std::function throws. A callback added to the
  // struct needs a row here too.
  const std::pair<const char*, bool> required[] = {
      {"new_project", bool(callbacks_.new_project)},
      {"import_project", bool(callbacks_.import_project)},
      {"open_last_project", bool(callbacks_.open_last_project)},
      {"show_walkthrough", bool(callbacks_.show_walkthrough)},
      {"check_updates", bool(callbacks_.check_updates)},
      {"show_about", bool(callbacks_.show_about)},
      {"open_project", bool(callbacks_.open_project)},
      {"duplicate_project", bool(callbacks_.duplicate_project)},
      {"rename_project", bool(callbacks_.rename_project)},
      {"delete_project", bool(callbacks_.delete_project)},
      {"export_project", bool(callbacks_.export_project)},
      {"open_website", bool(callbacks_.open_website)},
      {"contact_support", bool(callbacks_.contact_support)},
      {"open_donate", bool(callbacks_.open_donate)},
  };
  for (const auto& [name, present] : required) {
    if (!present) {
      throw std::invalid_argument(std::string("Project manager callback missing: ") + name);
    }
  }

  setFrameShape(QFrame::NoFrame);
  fill_background(this, "bg");
  // The header buttons and the cards rearrange for a narrow window (see
  // fit_to_width), so the widest arrangement must not set the minimum.
  setMinimumWidth(1);
  // One sheet for all buttons and badges of the screen, parsed once however
  // many project cards the list holds.
  setStyleSheet(shared_look_style_sheet());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(with_margins(build_header(), SIDE_MARGIN, 12, SIDE_MARGIN, 8));
  column->addWidget(with_margins(build_badge_row(), SIDE_MARGIN, 0, SIDE_MARGIN, 8));

  banner_ = make_label(
      QStringLiteral("Some project files could not be loaded. Check backups if needed."),
      body_font(10), "#F7E3A2", this, "#41341E");
  // Appends to the sheet the label already has; setting the padding alone would replace what
  // `make_label` put there.
  banner_->setStyleSheet(banner_->styleSheet() + QStringLiteral(" padding: 8px 24px;"));
  banner_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A hidden widget takes no room in the layout, so the header and the content close up until
  // `render` reports load errors.
  banner_->hide();
  column->addWidget(banner_);

  // The content area takes whatever height the window leaves it and passes no
  // size up: the window grows to fit the header rows only.
  auto* content = new QWidget(this);
  content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(SIDE_MARGIN, 0, SIDE_MARGIN, 0);
  content_layout->setSpacing(0);
  content_layout->addWidget(build_dashboard());
  content_layout->addSpacing(12);

  auto* section = new QHBoxLayout();
  section->setContentsMargins(0, 0, 0, 0);
  section->addWidget(make_text_label(QStringLiteral("Projects"), display_font(18), "text", content));
  section->addStretch(1);
  count_label_ = make_text_label(QStringLiteral("No saved projects"), body_font(10), "subtle", content);
  section->addWidget(count_label_, 0, Qt::AlignVCenter);
  content_layout->addLayout(section);
  content_layout->addSpacing(10);

  list_ = new ScrollableFrame(content);
  list_grid_ = new QGridLayout(list_->interior());
  list_grid_->setContentsMargins(0, 0, 0, 0);
  list_grid_->setHorizontalSpacing(0);
  list_grid_->setVerticalSpacing(ROW_GAP);
  // Equal stretch splits the width in half. `fit_to_width` sets the second column's stretch to 0
  // while cards stand in one column.
  list_grid_->setColumnStretch(0, 1);
  list_grid_->setColumnStretch(1, 1);
  content_layout->addWidget(list_, 1);
  // Scrolling moves the value; a resize or newly placed cards move the range. Either can bring
  // unbuilt rows near the view, and `schedule_fill` folds a burst of these signals into one pass.
  connect(list_->scrollbar(), &QScrollBar::valueChanged, this, [this] { schedule_fill(); });
  connect(list_->scrollbar(), &QScrollBar::rangeChanged, this, [this] { schedule_fill(); });
  content_layout->addSpacing(8);
  content_layout->addWidget(build_footer());
  column->addWidget(content, 1);
}

ProjectManagerScreen::~ProjectManagerScreen() = default;

QWidget* ProjectManagerScreen::build_header() {
  auto* header = new OutlinedFrame(this, "panel", "line", 16, 12);
  QVBoxLayout* column = flat_column(header, 10);

  auto* row = new QHBoxLayout();
  row->setSpacing(24);
  // The brand block is a widget of its own, not just a layout, so that `fit_to_width` can ask how
  // narrow it may get.
  brand_ = new QWidget(header);
  auto* brand = new QVBoxLayout(brand_);
  brand->setContentsMargins(0, 0, 0, 0);
  brand->setSpacing(0);
  // Without a logo image the name and subtitle are shown as text instead.
  if (const QPixmap* logo = branding_image(branding_, "startup_logo")) {
    auto* image = new QLabel(header);
    image->setPixmap(*logo);
    brand->addWidget(image, 0, Qt::AlignLeft);
  } else {
    brand->addWidget(make_text_label(to_qstring(APP_NAME), display_font(30), "text", header));
    brand->addWidget(make_text_label(to_qstring(APP_SUBTITLE), body_font(12), "muted", header));
  }
  brand->addSpacing(3);
  brand->addWidget(make_text_label(to_qstring(APP_BRAND), body_font(9), "accent_hover", header));
  brand->addSpacing(3);
  brand->addWidget(make_elided_label(QStringLiteral("Simple sound cue playback for church services, live "
                                                    "ministry events, and school theatre programs"),
                                     body_font(9), "subtle", header));
  brand->addStretch(1);
  row->addWidget(brand_, 0);

  auto* actions = new QGridLayout();
  actions_grid_ = actions;
  actions->setHorizontalSpacing(8);
  actions->setVerticalSpacing(8);
  // The table lives only during this method, but its callback pointers lead to members of
  // `callbacks_`. Each click handler copies the pointer out of the table, and that stays valid for
  // as long as the screen exists.
  const struct {
    const char* text;
    std::string_view variant;
    std::function<void()>* callback;
  } button_kinds[] = {
      {"+  New Project", "primary", &callbacks_.new_project},
      {"\u21E7  Import Backup", "secondary", &callbacks_.import_project},
      {"\u21BA  Reopen Last", "secondary", &callbacks_.open_last_project},
      {"?  Getting Started", "secondary", &callbacks_.show_walkthrough},
      {"\u21BB  Check Updates", "secondary", &callbacks_.check_updates},
      {"i  About", "secondary", &callbacks_.show_about},
  };
  for (int i = 0; i < 6; ++i) {
    QPushButton* button = header_button(QString::fromUtf8(button_kinds[i].text), button_kinds[i].variant, header);
    std::function<void()>* callback = button_kinds[i].callback;
    connect(button, &QPushButton::clicked, this, [callback] { (*callback)(); });
    // Fills row by row: button 4 goes to row 1, column 1. This matches the initial
    // `header_columns_` of 3, so `fit_to_width` has nothing to move until the window is too
    // narrow.
    actions->addWidget(button, i / 3, i % 3);
    header_buttons_.push_back(button);
  }
  for (int c = 0; c < 3; ++c) actions->setColumnStretch(c, 1);
  // Index 2 is "Reopen Last" in the table above. Reordering the table without changing this index
  // would make `render` enable and disable a different button.
  reopen_button_ = header_buttons_[2];
  auto* action_holder = new QVBoxLayout();
  action_holder->addLayout(actions);
  // The stretch keeps the buttons at the top when the brand block is taller than they are.
  action_holder->addStretch(1);
  row->addLayout(action_holder, 1);
  column->addLayout(row);
  return header;
}

QWidget* ProjectManagerScreen::build_badge_row() {
  auto* row_widget = new QWidget(this);
  auto* row = new QHBoxLayout(row_widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  for (const char* text : {"1-30 cue tiles", "Local project library", "Live-event focused"}) {
    row->addWidget(make_badge(QString::fromUtf8(text), BadgeTone::accent, 4, row_widget));
  }
  // Takes up the spare width, so the badges stay together at the left.
  row->addStretch(1);
  return row_widget;
}

QWidget* ProjectManagerScreen::build_dashboard() {
  // Created without a parent; the constructor's `addWidget` adopts it.
  auto* row_widget = new QWidget();
  auto* row = new QHBoxLayout(row_widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);

  OutlinedFrame* recent = nullptr;
  QVBoxLayout* recent_column =
      dashboard_panel(row_widget, QStringLiteral("Recently opened"), "text", &recent);
  recent_column->addSpacing(10);
  recent_area_ = new QWidget(recent);
  recent_layout_ = new QHBoxLayout(recent_area_);
  recent_layout_->setContentsMargins(0, 0, 0, 0);
  recent_layout_->setSpacing(8);
  // A placeholder until the first `render`, which clears this layout, stretch included, and adds a
  // new stretch after the buttons.
  recent_layout_->addStretch(1);
  recent_column->addWidget(recent_area_);
  recent_column->addStretch(1);

  OutlinedFrame* quick = nullptr;
  QVBoxLayout* quick_column =
      dashboard_panel(row_widget, QStringLiteral("Start Fast"), "accent_hover", &quick);
  quick_column->addSpacing(6);
  QLabel* pitch = make_text_label(QStringLiteral("Create a blank cue board or import a backup when you "
                                            "are preparing a new service, rehearsal, or show."),
                             body_font(10), "muted", quick);
  pitch->setWordWrap(true);
  pitch->setMaximumWidth(460);
  quick_column->addWidget(pitch);
  quick_column->addSpacing(10);
  auto* quick_buttons = new QHBoxLayout();
  quick_buttons->setSpacing(8);
  QPushButton* new_button = make_marked_button(QStringLiteral("New Project"), "primary", ButtonSize::compact, quick);
  QPushButton* import_button =
      make_marked_button(QStringLiteral("Import Backup"), "secondary", ButtonSize::compact, quick);
  connect(new_button, &QPushButton::clicked, this, [this] { callbacks_.new_project(); });
  connect(import_button, &QPushButton::clicked, this, [this] { callbacks_.import_project(); });
  quick_buttons->addWidget(new_button);
  quick_buttons->addWidget(import_button);
  quick_buttons->addStretch(1);
  quick_column->addLayout(quick_buttons);
  quick_column->addStretch(1);

  // Spare width is shared 3 to 2 in favour of the recent projects.
  row->addWidget(recent, 3);
  row->addWidget(quick, 2);
  return row_widget;
}

QWidget* ProjectManagerScreen::build_footer() {
  auto* footer = new OutlinedFrame(nullptr, "panel", "line", 18, 10);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addSpacing(8);
  row->addWidget(make_text_label(QStringLiteral("Created by:"), body_font(10), "muted", footer));
  row->addSpacing(10);
  // The creator logo and the plain text link both open the website; only the look and the gap
  // after them differ.
  if (const QPixmap* logo = branding_image(branding_, "creator_logo")) {
    row->addWidget(
        ClickableLabel::image_link(*logo, [this] { callbacks_.open_website(); }, footer));
    row->addSpacing(26);
  } else {
    row->addWidget(ClickableLabel::text_link(to_qstring(short_website_text()),
                                             [this] { callbacks_.open_website(); }, footer));
    row->addSpacing(12);
  }
  row->addWidget(ClickableLabel::text_link(to_qstring(APP_SUPPORT_EMAIL),
                                           [this] { callbacks_.contact_support(); }, footer));
  row->addSpacing(30);
  row->addWidget(ClickableLabel::text_link(QStringLiteral("Donate"),
                                           [this] { callbacks_.open_donate(); }, footer));
  row->addSpacing(30);
  QLabel* free_text = make_text_label(QStringLiteral("Vantrel is provided free of charge. Donations help "
                                                "support continued development, support, and "
                                                "ministry tools."),
                                 body_font(9), "subtle", footer);
  free_text->setWordWrap(true);
  row->addWidget(free_text, 1);
  return footer;
}

void ProjectManagerScreen::clear_content() {
  // `takeAt` hands over ownership of the layout item, so the item is deleted here and its widget
  // separately. The trailing stretch is an item without a widget.
  while (QLayoutItem* item = recent_layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete_later(widget);
    delete item;
  }
  // Each card is a child of its cell and goes with it, so `cards_` only needs to be emptied.
  for (QWidget* cell : cells_) delete_later(cell);
  cells_.clear();
  cards_.clear();
  pending_.clear();
  if (unbuilt_space_ != nullptr) {
    delete_later(unbuilt_space_);
    unbuilt_space_ = nullptr;
  }
  if (empty_state_ != nullptr) {
    delete_later(empty_state_);
    empty_state_ = nullptr;
  }
  // Remove the trailing stretch row of the previous render.
  for (int row = 0; row < list_grid_->rowCount(); ++row) list_grid_->setRowStretch(row, 0);
}

void ProjectManagerScreen::render(const std::vector<Project>& projects,
                                  const std::vector<Project>& recent_projects,
                                  bool has_last_opened,
                                  const std::vector<std::string>& load_errors) {
  reopen_button_->setEnabled(has_last_opened);
  count_label_->setText(projects.empty()
                            ? QStringLiteral("No saved projects")
                            : QStringLiteral("%1 saved").arg(static_cast<qlonglong>(projects.size())));
  banner_->setVisible(!load_errors.empty());

  // The old widgets and `pending_` must go before anything is added, since `build_cards_up_to`
  // continues from `cards_.size()` and would otherwise skip the new projects.
  clear_content();
  for (const Project& project : recent_projects) {
    // Long names shorten (full name in the tooltip) instead of widening
    // the window.
    auto* button = new ElidedButton(to_qstring(project.name), recent_area_, RECENT_BUTTON_WIDEST);
    button->setFont(display_font(10));
    mark_button(button, "ghost", ButtonSize::compact);
    connect(button, &QPushButton::clicked, this,
            [this, id = project.project_id] { callbacks_.open_project(id); });
    recent_layout_->addWidget(button);
  }
  if (recent_projects.empty()) {
    recent_layout_->addWidget(make_text_label(
        QStringLiteral("No recent projects yet. Open a project and it will appear here."),
        body_font(10), "subtle", recent_area_));
  }
  recent_layout_->addStretch(1);

  QWidget* interior = list_->interior();
  if (projects.empty()) {
    auto* empty = new OutlinedFrame(interior, "card", "line", 24, 24);
    QVBoxLayout* column = flat_column(empty, 14);
    column->addWidget(make_text_label(QStringLiteral("No projects yet"), display_font(18), "text", empty));
    column->addSpacing(8);
    QLabel* hint = make_text_label(QStringLiteral("Create a blank project, import a backup, or "
                                             "duplicate an existing setup when you are ready."),
                              body_font(10), "muted", empty);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addSpacing(16);
    QPushButton* create = make_marked_button(QStringLiteral("New Project"), "primary", ButtonSize::compact, empty);
    connect(create, &QPushButton::clicked, this, [this] { callbacks_.new_project(); });
    column->addWidget(create, 0, Qt::AlignLeft);
    // The empty-state card spans both columns, and the stretch on row 1 keeps it at the top at its
    // natural height.
    list_grid_->addWidget(empty, 0, 0, 1, 2, Qt::AlignTop);
    list_grid_->setRowStretch(1, 1);
    empty_state_ = empty;
  } else {
    // Texts are prepared for every project, since building a card later needs nothing but its
    // `pending_` entry. The costlier widgets are made for the first batch only.
    for (const Project& project : projects) {
      pending_.push_back(
          {project.project_id, project.name,
           tile_count_text(project.tile_count) + ProjectCard::DETAILS_SEPARATOR +
               "Last modified: " + friendly_timestamp(project.last_modified) +
               ProjectCard::DETAILS_SEPARATOR +
               "Last opened: " + friendly_timestamp(project.last_opened),
           project.summary_notes()});
    }
    build_cards_up_to(INITIAL_CARDS);
    // Has to follow the first batch, because the column choice measures built cards. Without cards
    // it would settle on two columns.
    fit_to_width();
    schedule_fill();
  }
  list_grid_->setContentsMargins(0, 0, 0, ROW_GAP);
  list_->scroll_to_top();
  // Scrolls up a second time once the event loop runs, when the new content may have been laid out
  // and the scroll range changed. With `list_` as context, the call is dropped if the list is
  // destroyed first.
  QTimer::singleShot(0, list_, [list = list_] { list->scroll_to_top(); });
}

// `count` is a total, not a number to add. It is cut to the number of projects, so asking for 16
// with 5 projects builds 5, and asking for no more than is already built does nothing.
void ProjectManagerScreen::build_cards_up_to(std::size_t count) {
  count = std::min(count, pending_.size());
  if (cards_.size() >= count) return;
  // The trailing stretch row (below the last row, or below the unbuilt
  // space) moves down with the new rows.
  const int built_rows = rows_for(cards_.size());
  // The stretch is on `built_rows` when no space widget exists and one row lower when it does.
  // With 16 cards in two columns that is row 8 or row 9, so both are cleared before new cells
  // arrive there.
  list_grid_->setRowStretch(built_rows, 0);
  list_grid_->setRowStretch(built_rows + 1, 0);
  QWidget* interior = list_->interior();
  for (std::size_t index = cards_.size(); index < count; ++index) {
    const PendingCard& pending = pending_[index];
    // Each lambda below copies the string, not the reference. That matters when a click leads to
    // `render`, which clears `pending_` while the handler is still running.
    const std::string& id = pending.id;
    auto* card = new ProjectCard(
        interior, pending.name, "Ready for live playback", pending.details, pending.notes,
        [this, id] { callbacks_.open_project(id); },
        [this, id] { callbacks_.duplicate_project(id); },
        [this, id] { callbacks_.rename_project(id); },
        [this, id, name = pending.name] { callbacks_.delete_project(id, name); },
        [this, id] { callbacks_.export_project(id); });
    QWidget* cell = with_margins(card, 0, 0, 0, 0);
    place_cell(cell, index);
    // Shown now, not at the next polish, when the list is already on screen.
    cell->show();
    cells_.push_back(cell);
    cards_.push_back(card);
  }
  // The space widget still sits in the row where the first new cell went; this moves it below the
  // new rows, or removes it when no rows remain.
  place_unbuilt_space();
}

int ProjectManagerScreen::rows_for(std::size_t cards) const {
  // Rounds up so that a part-filled row counts: 5 cards in two columns give (5 + 1) / 2 = 3 rows,
  // and no cards give 0.
  return static_cast<int>((cards + columns_ - 1) / columns_);
}

void ProjectManagerScreen::place_cell(QWidget* cell, std::size_t index) {
  // Each column keeps its half of the width even when the other is empty:
  // the 8-pixel gaps are margins of the cell, not grid spacing.
  const bool two = columns_ == 2;
  // In two columns index 5 lands in row 2, column 1, on the right. In one column every index
  // counts as left, which is why the margins also test `two`.
  const bool left = index % columns_ == 0;
  cell->layout()->setContentsMargins(two && !left ? 8 : 0, 0, two && left ? 8 : 0, 0);
  list_grid_->addWidget(cell, static_cast<int>(index / columns_), static_cast<int>(index % columns_));
}

void ProjectManagerScreen::fit_to_width() {
  // Header buttons: three columns when they fit beside the brand, else two.
  int widest_button = 0;
  // The grid columns share their width equally, so the widest button decides for all of them.
  for (QPushButton* button : header_buttons_) {
    widest_button = std::max(widest_button, button->minimumSizeHint().width());
  }
  // The width inside the header panel: at 1000 pixels, 1000 - 36 - 32 - 2 = 930. The 24 and the
  // two 8s below repeat spacings set in `build_header` and must change with them. A 300-pixel
  // brand with 150-pixel buttons needs 300 + 24 + 450 + 16 = 790, so three columns fit.
  const int header_room = width() - 2 * SIDE_MARGIN - 2 * 16 - 2;
  const int header_columns =
      brand_->minimumSizeHint().width() + 24 + 3 * widest_button + 2 * 8 <= header_room ? 3 : 2;
  // Resizing calls this constantly, so the grid is touched only when the count really changes.
  if (header_columns != header_columns_) {
    header_columns_ = header_columns;
    for (QPushButton* button : header_buttons_) actions_grid_->removeWidget(button);
    for (int i = 0; i < static_cast<int>(header_buttons_.size()); ++i) {
      actions_grid_->addWidget(header_buttons_[static_cast<std::size_t>(i)], i / header_columns,
                               i % header_columns);
    }
    // An unused third column gets no stretch, or it would keep a share of the width while empty.
    for (int c = 0; c < 3; ++c) actions_grid_->setColumnStretch(c, c < header_columns ? 1 : 0);
  }

  // Project cards: two columns when two cards fit side by side, else one.
  int widest_card = 0;
  for (const ProjectCard* card : cards_) widest_card = std::max(widest_card, card->minimumSizeHint().width());
  const int list_room = list_->scroll_area()->viewport()->width();
  // The 16 is the two 8-pixel inner margins from `place_cell`: cards 400 pixels wide need 816 for
  // two columns. With no cards built, two is the default.
  const int columns = widest_card == 0 || 2 * widest_card + 16 <= list_room ? 2 : 1;
  if (columns == columns_) return;
  // Set before the cells are placed again, because `place_cell` and `rows_for` both read it.
  columns_ = columns;
  for (QWidget* cell : cells_) list_grid_->removeWidget(cell);
  if (unbuilt_space_ != nullptr) list_grid_->removeWidget(unbuilt_space_);
  // The row count changes with the columns: 16 cards go from 8 rows to 16. The old stretch row
  // would then lie among the cards, so the stretch is cleared here and set anew by
  // `place_unbuilt_space`.
  for (int row = 0; row < list_grid_->rowCount(); ++row) list_grid_->setRowStretch(row, 0);
  for (std::size_t index = 0; index < cells_.size(); ++index) place_cell(cells_[index], index);
  list_grid_->setColumnStretch(1, columns_ == 2 ? 1 : 0);
  place_unbuilt_space();
  // The new arrangement changes how many cards the view covers, and perhaps the height of a row.
  schedule_fill();
}

void ProjectManagerScreen::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  fit_to_width();
}

int ProjectManagerScreen::row_pitch() const {
  // A row's real height is known once the layout has placed the first card.
  if (!cells_.empty() && cells_.front()->testAttribute(Qt::WA_Resized) &&
      cells_.front()->height() > 2 * ROW_GAP) {
    return cells_.front()->height() + ROW_GAP;
  }
  return DEFAULT_ROW_PITCH;
}

void ProjectManagerScreen::place_unbuilt_space() {
  const int built_rows = rows_for(cards_.size());
  // Counted as the difference of two row totals, so cards missing from a part-filled last row do
  // not count as a row of their own.
  const int remaining_rows = rows_for(pending_.size()) - built_rows;
  if (remaining_rows <= 0) {
    if (unbuilt_space_ != nullptr) {
      list_grid_->removeWidget(unbuilt_space_);
      delete_later(unbuilt_space_);
      unbuilt_space_ = nullptr;
    }
    // Rows keep their natural height; spare room collects below the last row.
    list_grid_->setRowStretch(built_rows, 1);
    return;
  }
  if (unbuilt_space_ == nullptr) {
    unbuilt_space_ = new QWidget(list_->interior());
    unbuilt_space_->show();
  } else {
    list_grid_->removeWidget(unbuilt_space_);
  }
  // Standing in for the rows still to come keeps the scroll bar's range close
  // to the full list's, so the thumb does not jump as cards arrive.
  unbuilt_space_->setFixedHeight(remaining_rows * row_pitch() - ROW_GAP);
  list_grid_->addWidget(unbuilt_space_, built_rows, 0, 1, 2);
  // The stretch goes to the empty row below, leaving the space widget at its fixed height.
  list_grid_->setRowStretch(built_rows + 1, 1);
}

void ProjectManagerScreen::schedule_fill() {
  // Nothing to do while a pass is already waiting or when every card is built.
  if (fill_scheduled_ || unbuilt_space_ == nullptr) return;
  fill_scheduled_ = true;
  // After the layout has settled, so the rows' real height is known.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the fill, because building cards can move the scroll range and ask for
    // another pass. With the flag still set, that request would be lost.
    fill_scheduled_ = false;
    fill_toward_view();
  });
}

void ProjectManagerScreen::fill_toward_view() {
  // Asked again because a `render` or another build may have removed the space between the request
  // and this call.
  if (unbuilt_space_ == nullptr) return;
  const int pitch = row_pitch();
  // At least one row high, so a view that is tiny or not yet laid out still makes progress.
  const int view = std::max(list_->scroll_area()->viewport()->height(), pitch);
  // Cards are built a screenful ahead of the view, so scrolling never meets
  // the empty space.
  const int reach = list_->scrollbar()->value() + 2 * view;
  // Rounds down and adds one, so the row that `reach` cuts through is included. Scrolled to 1000
  // with a 600-pixel view and a pitch of 240, `reach` is 2200, which gives 9 + 1 = 10 rows, or 20
  // cards in two columns. Asking beyond the end of the list is fine, since `build_cards_up_to`
  // cuts the count.
  const auto rows = static_cast<std::size_t>(reach / pitch + 1);
  if (rows * columns_ > cards_.size()) {
    build_cards_up_to(rows * columns_);
  } else {
    place_unbuilt_space();  // keeps the space's height in step with the real rows
  }
}

}  // namespace vantrel
