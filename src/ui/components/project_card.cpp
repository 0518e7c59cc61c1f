/*
 * Builds a project's card in one pass inside the constructor, from plain strings and five
 * callbacks. The outer grid has the stripe on top, the icon panel down the left and header,
 * badges, notes and buttons stacked on its right. The details text is split into one badge per
 * part, and each button's click runs its own copy of a callback. After that only the outline
 * changes, as the pointer enters and leaves.
 */
#include "ui/components/project_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/components/elided_label.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

// Only exactly 1 is singular, so 0 gives "0 tiles".
std::string tile_count_text(int count) {
  return std::to_string(count) + (count == 1 ? " tile" : " tiles");
}

namespace {

// Widest line in pixels; the title and the subtitle share the first limit.
constexpr int TITLE_WRAP = 420;
constexpr int NOTES_WRAP = 470;

QLabel* wrapped_label(const QString& text, const QFont& font, std::string_view color, int wrap,
                      QWidget* parent) {
  QLabel* label = make_text_label(text, font, color, parent);
  // Project text is shown as typed, so a "<b>" in the notes stays visible instead of turning into
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setMaximumWidth(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QWidget* build_icon_panel(QWidget* parent) {
  auto* panel = new OutlinedFrame(parent, "bg_lift", "border");
  panel->setFixedSize(74, 92);
  auto* layout = new QVBoxLayout(panel);
  // These add to the panel's own 1-pixel contents margins, so the bottom gap is 12 pixels in all
  // and lifts the caption off the edge.
  layout->setContentsMargins(1, 1, 1, 11);
  layout->setSpacing(0);
  // Equal stretches above and below centre the play sign in the height left over by the caption.
  layout->addStretch(1);
  QLabel* play = make_text_label(QStringLiteral("\u25B6"), display_font(25), "accent_hover", panel);
  play->setAlignment(Qt::AlignCenter);
  layout->addWidget(play);
  layout->addStretch(1);
  QLabel* cues = make_text_label(QStringLiteral("CUES"), display_font(8), "subtle", panel);
  cues->setAlignment(Qt::AlignCenter);
  layout->addWidget(cues);
  return panel;
}

}  // namespace

// Scans left to right and resumes after each 7-character separator. In "6 tiles   |   Demo" the
// match is at 7, so "6 tiles" is stored and the search goes on from 14. Without a separator the
// whole text is one part; an empty text gives one empty part, and a trailing separator adds an
// empty last one.
std::vector<std::string> split_card_details(const std::string& details) {
  std::vector<std::string> parts;
  const std::string separator = ProjectCard::DETAILS_SEPARATOR;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = details.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(details.substr(start));
      return parts;
    }
    parts.push_back(details.substr(start, at - start));
    start = at + separator.size();
  }
}

ProjectCard::ProjectCard(QWidget* master, const std::string& title, const std::string& subtitle,
                         const std::string& details, const std::string& notes_preview,
                         Action on_open, Action on_duplicate, Action on_rename, Action on_delete,
                         Action on_export)
    : OutlinedFrame(master, "card", "line", 14, 12) {
  auto* grid = new QGridLayout(this);
  // The frame's contents margins already hold the padding, so the grid adds none.
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  grid->addWidget(make_accent_stripe(this), 0, 0, 1, 2);
  // Vertical spacing is 0, so gaps are made by empty rows with a minimum height, here and in the
  // header grid.
  grid->setRowMinimumHeight(1, 10);
  // Spans rows 2 to 5, next to the header, details, notes and buttons.
  grid->addWidget(build_icon_panel(this), 2, 0, 4, 1, Qt::AlignLeft | Qt::AlignTop);

  // Header: kicker, title and subtitle, with the "Live Ready" badge beside the
  // first two lines.
  auto* header = new QWidget(this);
  auto* header_grid = new QGridLayout(header);
  header_grid->setContentsMargins(0, 0, 0, 0);
  header_grid->setHorizontalSpacing(8);
  header_grid->setVerticalSpacing(0);
  header_grid->setColumnStretch(0, 1);
  header_grid->addWidget(make_text_label(QStringLiteral("PROJECT"), display_font(8), "accent", header),
                         0, 0, Qt::AlignLeft);
  // One line, shortened with the full name in its tooltip: a long name
  // never widens the card.
  title_ = make_elided_label(to_qstring(title), display_font(14), "text", header);
  title_->setMaximumWidth(TITLE_WRAP);
  header_grid->setRowMinimumHeight(1, 2);
  header_grid->addWidget(title_, 2, 0);
  // Spans rows 0 to 2, the kicker, the gap and the title, while the subtitle below runs under both
  // columns.
  header_grid->addWidget(make_badge(QStringLiteral("Live Ready"), BadgeTone::accent, 3, header), 0,
                         1, 3, 1, Qt::AlignRight | Qt::AlignTop);
  header_grid->setRowMinimumHeight(3, 3);
  QLabel* subtitle_label =
      wrapped_label(to_qstring(subtitle), body_font(9), "subtle", TITLE_WRAP, header);
  header_grid->addWidget(subtitle_label, 4, 0, 1, 2);
  header_grid->setRowMinimumHeight(5, 8);
  grid->addWidget(header, 2, 1);

  auto* details_row = new QWidget(this);
  auto* details_grid = new QGridLayout(details_row);
  details_grid->setContentsMargins(0, 0, 0, 0);
  details_grid->setHorizontalSpacing(8);
  details_grid->setVerticalSpacing(6);
  int index = 0;
  for (const std::string& part : split_card_details(details)) {
    QLabel* badge = make_badge(to_qstring(part), BadgeTone::neutral, 3, details_row);
    // Two badges to a row: index 2, the third badge, lands in row 1, column 0.
    details_grid->addWidget(badge, index / 2, index % 2, Qt::AlignLeft);
    badges_.push_back(badge);
    ++index;
  }
  // The empty third column takes the spare width, which keeps the badges packed to the left.
  details_grid->setColumnStretch(2, 1);
  grid->addWidget(details_row, 3, 1);

  const QString notes =
      notes_preview.empty() ? QStringLiteral("No notes yet.") : to_qstring(notes_preview);
  notes_ = wrapped_label(notes, body_font(10), "muted", NOTES_WRAP, this);
  // These margins stand in for gap rows above and below the notes.
  notes_->setContentsMargins(0, 8, 0, 10);
  grid->addWidget(notes_, 4, 1);

  auto* button_row = new QWidget(this);
  auto* buttons = new QHBoxLayout(button_row);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(6);
  const std::pair<const char*, std::string_view> button_kinds[] = {{"Open", "primary"},
                                                            {"Duplicate", "quiet"},
                                                            {"Rename", "quiet"},
                                                            {"Export", "quiet"},
                                                            {"Delete", "danger"}};
  // Must follow the order of button_kinds, since the loop pairs them by index. The constructor
  // takes delete before export, but the row shows Export before Delete.
  const Action actions[] = {std::move(on_open), std::move(on_duplicate), std::move(on_rename),
                            std::move(on_export), std::move(on_delete)};
  for (std::size_t i = 0; i < std::size(button_kinds); ++i) {
    QPushButton* button =
        make_marked_button(QString::fromUtf8(button_kinds[i].first), button_kinds[i].second,
                           ButtonSize::compact, button_row);
    // The lambda holds its own copy because the array ends with the constructor. An empty callback
    // makes the click do nothing.
    connect(button, &QPushButton::clicked, this, [action = actions[i]] {
      if (action) action();
    });
    buttons->addWidget(button);
    buttons_.push_back(button);
  }
  buttons->addStretch(1);
  grid->addWidget(button_row, 5, 1);
}

void ProjectCard::enterEvent(QEnterEvent* event) {
  // Qt keeps the card "entered" while the pointer is over any of its children,
  // so one pair of handlers covers the icon panel, header and rows.
  set_outline_color(theme_color("accent_deep"));
  OutlinedFrame::enterEvent(event);
}

void ProjectCard::leaveEvent(QEvent* event) {
  set_outline_color(theme_color("line"));
  OutlinedFrame::leaveEvent(event);
}

}  // namespace vantrel
