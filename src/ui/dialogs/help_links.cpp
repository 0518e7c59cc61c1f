/*
 * Opens web and mail links through the desktop, showing the address in a message when that fails,
 * and builds parts for help dialogs. Callbacks left empty in HelpLinks are filled by
 * with_defaults() with ones that end in open_link(). HelpDialogBody works in two steps: its
 * constructor makes a column, headed by a logo if there is one, and place_in() later wraps the
 * filled column in a scroll area fitted to dialog and screen.
 */
#include "ui/dialogs/help_links.h"

#include <QDesktopServices>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "core/model/models.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

std::string link_failure_text(const std::string& address) {
  constexpr std::string_view mailto = "mailto:";
  if (address.starts_with(mailto)) {
    // The scheme is cut off so that the user can paste the bare address into a mail program.
    return "No email program could be started. Write to this address:\n\n" +
           address.substr(mailto.size());
  }
  return "No web browser could be started. Open this address in a browser:\n\n" + address;
}

void open_link(QWidget* parent, const std::string& address) {
  if (QDesktopServices::openUrl(QUrl(to_qstring(address)))) return;
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Link Not Opened"),
                  to_qstring(link_failure_text(address)), QMessageBox::Ok, parent);
  // Selectable text lets the user copy the address, by mouse or by keyboard.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

namespace {
std::function<void()> browser_opens(const std::string& address) {
  // The address is captured by value because the callback outlives the argument. The active window
  // is looked up when the link is used, not when the callback is made.
  return [address] { open_link(QApplication::activeWindow(), address); };
}
}  // namespace

// Works on a copy: callbacks already set are kept, and the object itself stays unchanged.
HelpLinks HelpLinks::with_defaults() const {
  HelpLinks links = *this;
  if (!links.open_website) links.open_website = browser_opens(APP_WEBSITE);
  if (!links.contact_support) links.contact_support = browser_opens("mailto:" + APP_SUPPORT_EMAIL);
  if (!links.open_donate) links.open_donate = browser_opens(APP_DONATE_URL);
  return links;
}

std::string short_web_address(std::string address) {
  for (const std::string prefix : {"https://", "http://"}) {
    // The prefix counts only at the very start, and at most one is removed.
    if (address.rfind(prefix, 0) == 0) {
      address.erase(0, prefix.size());
      break;
    }
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string short_website_text() { return short_web_address(APP_WEBSITE); }

std::string short_donate_text() { return short_web_address(APP_DONATE_URL); }

QPushButton* make_card_link_button(const QString& text, bool accent, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(display_font(10));
  button->setFlat(true);
  // Otherwise Enter pressed elsewhere in a dialog could trigger the link.
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  const char* bg = accent ? "accent" : "panel";
  const char* pressed = accent ? "accent_hover" : "card";
  const QString fg = accent ? QStringLiteral("#11151C") : theme_qcolor_text("text");
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                       " padding: 7px 12px; }"
                                       "QPushButton:focus { border-color: %4; }"
                                       "QPushButton:pressed { background: %5; }")
                            .arg(theme_qcolor_text(bg), fg, theme_qcolor_text("border"),
                                 theme_qcolor_text("border_bright"), theme_qcolor_text(pressed)));
  return button;
}

ScreenFitScrollArea::ScreenFitScrollArea(QWidget* content, int width, QWidget* parent)
    : QScrollArea(parent), width_(width) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setWidget(content);
  viewport()->setAutoFillBackground(false);
  // Must follow setWidget(), which switches the content's background filling on.
  content->setAutoFillBackground(false);
}

QSize ScreenFitScrollArea::sizeHint() const {
  const QWidget* content = widget();
  // Wrapped labels guess their height at some narrower width; ask at ours.
  int height = content->hasHeightForWidth() ? content->heightForWidth(width_)
                                            : content->sizeHint().height();
  if (const QScreen* shown_on = screen()) {
    // Content taller than the screen allows is capped here and scrolls instead. The later maximum
    // keeps the height from going negative on a very small screen.
    height = std::min(height, shown_on->availableGeometry().height() - RESERVED_HEIGHT);
  }
  return {width_, std::max(height, 0)};
}

// A minimum height of zero lets a layout squeeze the area vertically while the width is held.
QSize ScreenFitScrollArea::minimumSizeHint() const { return {width_, 0}; }

// The column is built on the surface, so surface must be the member declared first. The surface
// has no parent until place_in() gives it to the scroll area.
HelpDialogBody::HelpDialogBody(const BrandingImages& branding, std::string_view logo_key)
    : surface(new QWidget()), column(new QVBoxLayout(surface)) {
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (const QPixmap* logo = branding_image(branding, logo_key)) {
    auto* image = new QLabel(surface);
    image->setPixmap(*logo);
    column->addWidget(image, 0, Qt::AlignLeft);
    column->addSpacing(12);
  }
}

// Call it once, after the column is filled: the stretch added first keeps the rows at the top, and
// later rows would land below it.
ScreenFitScrollArea* HelpDialogBody::place_in(ModalDialog& dialog) {
  column->addStretch(1);
  // The content area's 20 px margins and 1 px outline on both sides.
  auto* scroll = new ScreenFitScrollArea(surface, dialog.dialog_width() - 42, dialog.container());
  dialog.container_layout()->addWidget(scroll);
  dialog.container_layout()->addSpacing(18);
  return scroll;
}

}  // namespace vantrel
