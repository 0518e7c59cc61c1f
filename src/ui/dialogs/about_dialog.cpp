/*
 * Fills the About dialog in its constructor: a body with the description, a table of facts and
 * links and a donation note, then a row of buttons beneath. Content is first built on the page's
 * surface, and the page is placed in the dialog once complete. Links and buttons both go through
 * links_, so a website or donation click takes the same path from either place. The update check
 * is left to the callback the caller passes in.
 */
#include "ui/dialogs/about_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/model/models.h"
#include "ui/components/clickable_label.h"
#include "ui/components/outlined_frame.h"
#include "ui/qt_text.h"

namespace vantrel {

// links_ is the dialog's own completed set, taken from with_defaults(). The click handlers reach
// it through `this`, so they do not depend on the caller's `links` object.
AboutDialog::AboutDialog(QWidget* parent, const BrandingImages& branding, const HelpLinks& links,
                         std::function<void()> check_updates)
    : ModalDialog(parent, QStringLiteral("About Vantrel"), WIDTH),
      links_(links.with_defaults()),
      check_updates_(std::move(check_updates)) {
  // The body scrolls on a short screen; the buttons stay in view.
  HelpDialogBody page(branding, "about_logo");
  // Widgets for the body take this surface, or a frame on it, as parent; the buttons further down
  // belong to container() instead.
  QWidget* surface = page.surface;
  QVBoxLayout* body = page.column;
  body->addWidget(make_text_label(QStringLiteral("Vantrel"), display_font(18), "text", surface));
  body->addSpacing(8);
  QLabel* description = make_text_label(
      // One flowing paragraph: fixed breaks would wrap twice in a wider face.
      QStringLiteral("Vantrel is a dependable sound cue playback desktop program for live events. "
                     "It is designed for church services, worship cues, ministry events, school "
                     "theatre, rehearsals, and performances."),
      body_font(11), "muted", surface);
  // Without wrapping, the paragraph would ask for the width of a single long line.
  description->setWordWrap(true);
  body->addWidget(description);
  body->addSpacing(14);

  auto* details = new OutlinedFrame(surface, "panel_alt", "line", 14, 14);
  auto* grid = new QGridLayout(details);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  grid->setColumnStretch(1, 1);
  int row = 0;
  // Puts a caption and its value side by side in the grid. The caption call reads `row` and the
  // value call then advances it, so the two must stay in this order. Capturing by reference is
  // fine as the lambda is used only within this constructor.
  auto add_row = [&](const char* caption, QWidget* value) {
    grid->addWidget(make_text_label(QString::fromUtf8(caption), display_font(10), "muted", details),
                    row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(value, row++, 1, Qt::AlignLeft | Qt::AlignVCenter);
  };
  // Tries the large logo, then the ordinary one, and falls back to the creator's name as text when
  // neither image is there. A logo also opens the website when clicked; the text does not.
  const QPixmap* creator_logo = branding_image(branding, "creator_logo_large");
  if (!creator_logo) creator_logo = branding_image(branding, "creator_logo");
  if (creator_logo) {
    creator_value_ = ClickableLabel::image_link(*creator_logo, [this] { links_.open_website(); }, details);
  } else {
    creator_value_ = make_text_label(to_qstring(APP_CREATOR), body_font(10), "text", details);
  }
  // creator_value_ holds whichever widget was chosen, so the row is built the same way for image
  // and text.
  add_row("Created by", creator_value_);
  add_row("Version", make_text_label(to_qstring(APP_VERSION), body_font(10), "text", details));
  add_row("Website", ClickableLabel::text_link(to_qstring(short_website_text()),
                                               [this] { links_.open_website(); }, details, "panel_alt"));
  add_row("Support", ClickableLabel::text_link(to_qstring(APP_SUPPORT_EMAIL),
                                               [this] { links_.contact_support(); }, details, "panel_alt"));
  add_row("Donate", ClickableLabel::text_link(to_qstring(short_donate_text()),
                                              [this] { links_.open_donate(); }, details, "panel_alt"));
  body->addWidget(details);

  body->addSpacing(14);
  auto* nonprofit = new OutlinedFrame(surface, "accent_soft", "accent_deep", 14, 14);
  auto* nonprofit_column = new QVBoxLayout(nonprofit);
  nonprofit_column->setContentsMargins(0, 0, 0, 0);
  nonprofit_column->setSpacing(0);
  QLabel* appeal = make_text_label(
      QStringLiteral("If Vantrel helps your team and you would like to support ongoing "
                     "development, support, hosting, and ministry operations, donations are "
                     "appreciated but never required."),
      body_font(10), "text", nonprofit);
  appeal->setWordWrap(true);
  // Caps the line length at 520 pixels; the text wraps inside the frame even where the dialog
  // offers more room.
  appeal->setMaximumWidth(520);
  nonprofit_column->addWidget(appeal);
  body->addWidget(nonprofit);
  // Called once the column holds all its content, and before the button row joins the container's
  // layout.
  page.place_in(*this);

  QWidget* bottom = container();
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  // The leading stretch takes the spare width and pushes the buttons to the right end.
  buttons->addStretch(1);
  check_updates_button_ = make_button(QStringLiteral("Check for Updates"), "secondary", false, bottom);
  website_button_ = make_button(QStringLiteral("Visit Website"), "secondary", false, bottom);
  donate_button_ = make_button(QStringLiteral("Donate"), "secondary", false, bottom);
  close_button_ = make_button(QStringLiteral("Close"), "primary", false, bottom);
  // The list order is the order on screen, from left to right.
  for (QPushButton* button : {check_updates_button_, website_button_, donate_button_, close_button_}) {
    buttons->addWidget(button);
  }
  container_layout()->addLayout(buttons);

  connect(check_updates_button_, &QPushButton::clicked, this, [this] {
    // With no callback given, the button stays in place and a click does nothing.
    if (check_updates_) check_updates_();
  });
  connect(website_button_, &QPushButton::clicked, this, [this] { links_.open_website(); });
  connect(donate_button_, &QPushButton::clicked, this, [this] { links_.open_donate(); });
  // Close leaves by way of cancel() and runs no other action.
  connect(close_button_, &QPushButton::clicked, this, [this] { cancel(); });
}

}  // namespace vantrel
