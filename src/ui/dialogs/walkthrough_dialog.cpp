/*
 * Runs a modal, paged guide whose widgets are made once and refilled for each page. The
 * constructor copies the page texts and links, lays out a scrolling page above a fixed row of
 * buttons, and ends by rendering the first page. Back and Next move one page index and call the
 * same render step, which rewrites the labels, rebuilds the numbered bullets and shows the support
 * card on the last page only. A callback deferred to the event loop then fits the window to the
 * new content. Next on the last page ends the dialog through the same call as Close.
 */
#include "ui/dialogs/walkthrough_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/model/models.h"
#include "ui/components/clickable_label.h"
#include "ui/components/outlined_frame.h"
#include "ui/qt_text.h"

namespace vantrel {

// Each page brings four bullets, the size of the array in WalkthroughPage. A fifth does not
// compile, while a missing one becomes an empty string that still gets a numbered row in the
// dialog.
std::vector<WalkthroughPage> walkthrough_pages() {
  return {
      {"Welcome to Vantrel",
       "Vantrel is built to make live sound cue playback feel simple, calm, and dependable for "
       "churches, ministries, schools, and rehearsal teams.",
       {"Create a project for each service, event, rehearsal, or production.",
        "Choose only the number of cue tiles you need for that project.",
        "Assign sound effects, stingers, music beds, or spoken-word clips to each tile.",
        "Come back to this walkthrough any time from Help > Getting Started."}},
      {"Build Your Cue Project",
       "The project manager is your home base. From there you can create, duplicate, rename, "
       "export, and reopen projects quickly.",
       {"Choose New Project to start blank, or duplicate an existing setup to save time.",
        "Edit each tile to set the label, choose an audio file, and pick a tile color.",
        "Use the cue segment controls to trim a file, add fades, and preview the exact section "
        "before saving.",
        "Add project notes for reminders, volunteer instructions, cue order, or stage direction."}},
      {"Run It Live",
       "Vantrel is designed for quick mouse-first operation during a live moment, even for people "
       "who are not technical.",
       {"Before the show, open Project & Audio > Audio Outputs and choose the live output (what the "
        "audience hears) and the headphone output for previews.",
        "1 click plays a cue. Clicking another tile moves playback to the new cue right away.",
        "Triple-click a tile to stop it, or use the global Stop Playback button.",
        "Use Compact View, Operator Mode, or Fullscreen for a cleaner live-event layout; Esc "
        "returns to the default editor view."}},
      {"Created by Halberwick",
       "Vantrel is created by Halberwick and provided free to use as part of our nonprofit "
       "ministry work.",
       {"We want churches, schools, and ministry teams to have a dependable cue tool without a "
        "cost barrier.",
        "There is never any requirement to donate in order to use Vantrel.",
        "If Vantrel helps your team and you would like to support ongoing development, support, "
        "hosting, and ministry operations, donations are genuinely appreciated.",
        "You can visit " + short_website_text() +
            ", contact support, or open the donation page from this screen at any time."}},
  };
}

// links_ is the dialog's own object, because the button handlers read it long after the
// constructor's argument, which may be the temporary default, is gone.
WalkthroughDialog::WalkthroughDialog(QWidget* parent, const BrandingImages& branding,
                                     const HelpLinks& links)
    : ModalDialog(parent, QStringLiteral("Vantrel Getting Started"), WIDTH),
      pages_(walkthrough_pages()),
      links_(links.with_defaults()) {
  // The page scrolls on a short screen; the footer stays in view.
  HelpDialogBody page(branding, "startup_logo");
  QWidget* surface = page.surface;
  QVBoxLayout* body = page.column;
  // The step, title and intro labels start empty; _render_page fills them.
  step_label_ = make_text_label(QString(), display_font(10), "accent_hover", surface);
  body->addWidget(step_label_);
  body->addSpacing(4);
  title_label_ = make_text_label(QString(), display_font(20), "text", surface);
  body->addWidget(title_label_);
  body->addSpacing(6);
  intro_label_ = make_text_label(QString(), body_font(11), "muted", surface);
  intro_label_->setWordWrap(true);
  intro_label_->setMaximumWidth(660);
  body->addWidget(intro_label_);
  body->addSpacing(16);

  auto* bullets = new OutlinedFrame(surface, "panel_alt", "line", 18, 16);
  // The layout is stored but the frame is not: _render_page gets the frame back through
  // parentWidget() to use it as parent for new bullet labels.
  bullet_rows_ = new QVBoxLayout(bullets);
  bullet_rows_->setContentsMargins(0, 0, 0, 0);
  bullet_rows_->setSpacing(10);
  body->addWidget(bullets);

  // Built once and afterwards only shown or hidden, so its click handlers are connected a single
  // time.
  support_card_ = build_support_card(surface);
  body->addWidget(support_card_);
  // Kept because the deferred sizing in _render_page must also reset the size hints of the scroll
  // area and its content.
  scroll_area_ = page.place_in(*this);

  auto* footer = new QHBoxLayout();
  footer->setSpacing(0);
  QWidget* bottom = container();
  back_button_ = make_button(QStringLiteral("Back"), "secondary", false, bottom);
  footer->addWidget(back_button_);
  footer->addSpacing(12);
  QLabel* hint = make_text_label(QStringLiteral("Open this again anytime from Help > Getting Started"),
                                 body_font(9), "subtle", bottom);
  // Stretch 1 hands the spare width to the hint, which keeps Back at the left edge and Close and
  // Next at the right.
  footer->addWidget(hint, 1);
  close_button_ = make_button(QStringLiteral("Close"), "secondary", false, bottom);
  next_button_ = make_button(QStringLiteral("Next"), "primary", false, bottom);
  footer->addWidget(close_button_);
  footer->addSpacing(8);
  footer->addWidget(next_button_);
  container_layout()->addLayout(footer);

  connect(back_button_, &QPushButton::clicked, this, [this] { go_back(); });
  connect(next_button_, &QPushButton::clicked, this, [this] { go_next(); });
  connect(close_button_, &QPushButton::clicked, this, [this] { cancel(); });
  // Has to come last: it writes through the label, layout, card and button pointers set above,
  // which are null until then.
  _render_page();
}

// Offers the same three actions twice, as buttons and as captioned text links. Both sets go
// through links_, so a new action needs an entry in each. The outer holder is returned, not the
// coloured frame, so one setVisible call covers the whole block.
QWidget* WalkthroughDialog::build_support_card(QWidget* surface) {
  // The 14 px gap above the card goes with it when it hides.
  auto* holder = new QWidget(surface);
  auto* holder_column = new QVBoxLayout(holder);
  holder_column->setContentsMargins(0, 14, 0, 0);
  auto* card = new OutlinedFrame(holder, "accent_soft", "accent_deep", 16, 14);
  holder_column->addWidget(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QLabel* text = make_text_label(
      QStringLiteral("Halberwick is a nonprofit ministry. Vantrel is free to use, and donations "
                     "help support continued care for tools like this."),
      body_font(10), "text", card);
  text->setWordWrap(true);
  text->setMaximumWidth(640);
  column->addWidget(text);
  column->addSpacing(10);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  const QString website = to_qstring(short_website_text());
  QPushButton* visit = make_card_link_button(QStringLiteral("Visit ") + website, false, card);
  QPushButton* email = make_card_link_button(QStringLiteral("Email Support"), false, card);
  QPushButton* donate = make_card_link_button(QStringLiteral("Donate"), true, card);
  connect(visit, &QPushButton::clicked, this, [this] { links_.open_website(); });
  connect(email, &QPushButton::clicked, this, [this] { links_.contact_support(); });
  connect(donate, &QPushButton::clicked, this, [this] { links_.open_donate(); });
  buttons->addWidget(visit);
  buttons->addWidget(email);
  buttons->addWidget(donate);
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addSpacing(12);

  auto* rows = new QVBoxLayout();
  rows->setSpacing(2);
  // Captures locals by reference, which holds only because it is called inside this function. The
  // actions passed in run later, on a click, so they capture just this.
  auto add_row = [&](const char* caption, const QString& value, std::function<void()> action) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(make_text_label(QString::fromUtf8(caption), display_font(10), "muted", card));
    row->addWidget(ClickableLabel::text_link(value, std::move(action), card, "accent_soft"));
    row->addStretch(1);
    rows->addLayout(row);
  };
  add_row("Website:", website, [this] { links_.open_website(); });
  add_row("Support:", to_qstring(APP_SUPPORT_EMAIL), [this] { links_.contact_support(); });
  add_row("Donation page:", to_qstring(short_donate_text()), [this] { links_.open_donate(); });
  column->addLayout(rows);
  return holder;
}

void WalkthroughDialog::go_back() {
  // Back is disabled on the first page, but the method is public, so direct calls need this guard
  // to keep the index from going below 0.
  if (page_index_ == 0) return;
  --page_index_;
  _render_page();
}

void WalkthroughDialog::go_next() {
  // With four pages, index 3 is the last (3 >= 4 - 1), so the press that reads "Finish" closes the
  // dialog and leaves the index where it is.
  if (page_index_ >= page_count() - 1) {
    cancel();
    return;
  }
  ++page_index_;
  _render_page();
}

// Reads the labels rather than pages_, so the result is what the window holds now, in display
// order.
std::vector<std::string> WalkthroughDialog::bullet_texts() const {
  std::vector<std::string> texts;
  for (QLabel* label : bullet_labels_) texts.push_back(to_std_string(label->text()));
  return texts;
}

// Redraws everything that depends on page_index_, so callers change the index first. The index
// must lie in 0 to page_count() - 1; at() throws for anything else.
void WalkthroughDialog::_render_page() {
  const WalkthroughPage& page = pages_.at(static_cast<std::size_t>(page_index_));
  // The index counts from 0 and the text from 1: index 0 of four pages reads "Step 1 of 4".
  step_label_->setText(QStringLiteral("Step %1 of %2").arg(page_index_ + 1).arg(page_count()));
  title_label_->setText(to_qstring(page.title));
  intro_label_->setText(to_qstring(page.intro));

  // Deleting a layout does not delete the widgets it arranged: they belong to the card and would
  // stay on screen under the new bullets. So each row is emptied first. takeAt() passes ownership
  // to the caller and returns null once nothing is left, which ends both loops.
  while (QLayoutItem* item = bullet_rows_->takeAt(0)) {
    if (QLayout* row = item->layout()) {
      while (QLayoutItem* inner = row->takeAt(0)) {
        // The row's trailing stretch has no widget; widget() is null there and the delete does
        // nothing.
        delete inner->widget();
        delete inner;
      }
    }
    // A row layout is its own layout item, so this also frees the row.
    delete item;
  }
  // The labels listed here were just deleted; the list must be emptied before new ones are added.
  bullet_labels_.clear();
  QWidget* card = bullet_rows_->parentWidget();
  int number = 1;
  for (const std::string& bullet : page.bullets) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    QLabel* badge = make_label(QString::number(number++), display_font(9), "accent", card, "accent_soft");
    badge->setAlignment(Qt::AlignCenter);
    badge->setContentsMargins(4, 3, 4, 3);
    // Room for two digits plus the 4 + 4 pixels of side margin, the same for every badge, so the
    // bullet texts start at one left edge.
    badge->setFixedWidth(badge->fontMetrics().horizontalAdvance(QStringLiteral("00")) + 8);
    // Top alignment keeps the number beside the first line when the text wraps.
    row->addWidget(badge, 0, Qt::AlignLeft | Qt::AlignTop);
    QLabel* text = make_text_label(to_qstring(bullet), body_font(10), "text", card);
    text->setWordWrap(true);
    text->setMaximumWidth(610);
    row->addWidget(text, 1);
    row->addStretch(0);  // width beyond the wrap goes after the text
    bullet_rows_->addLayout(row);
    // Shown now, not when the layout gets round to it, so the new page's
    // height is known before the window is sized to it.
    badge->show();
    text->show();
    bullet_labels_.push_back(text);
  }

  // Also true for a guide of one page, where the first page is the last.
  const bool last = page_index_ == page_count() - 1;
  support_card_->setVisible(last);
  next_button_->setText(last ? QStringLiteral("Finish") : QStringLiteral("Next"));
  back_button_->setEnabled(page_index_ > 0);
  // Pages differ in height; size the window to the new one once laid out.
  QTimer::singleShot(0, this, [this] {
    // Size hints are cached at every level up to the dialog; drop them all
    // before asking.
    for (QWidget* level : std::initializer_list<QWidget*>{scroll_area_->widget(), scroll_area_, container()}) {
      // The timer is tied to this dialog, so the callback is dropped if the dialog is destroyed
      // first. The walk goes from the inside out, since each outer hint is computed from the inner
      // ones.
      if (level->layout()) level->layout()->invalidate();
      level->updateGeometry();
    }
    layout()->invalidate();
    // Must follow the resets above, or the window would be placed with the previous page's height.
    center_window();
  });
}

}  // namespace vantrel
