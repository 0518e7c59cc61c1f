#pragma once
// The maker's three links as the walkthrough and About dialogs offer them:
// actions handed in by the controller, or the system's browser as a
// fall-back when a dialog is opened on its own.
#include <QScrollArea>
#include <QString>

#include <functional>
#include <string>

#include "ui/theme.h"

class QPushButton;
class QVBoxLayout;
class QWidget;

namespace vantrel {

class ModalDialog;
class ScreenFitScrollArea;

struct HelpLinks {
  std::function<void()> open_website;
  std::function<void()> contact_support;
  std::function<void()> open_donate;

  // Missing actions open the build's addresses through QDesktopServices.
  HelpLinks with_defaults() const;
};

// Opens a web or mailto address with the system's browser or mail program.
// When none can be started, says so over `parent` and shows the address
// (selectable, to copy), instead of doing nothing visible.
void open_link(QWidget* parent, const std::string& address);
// The sentence shown when no program could take `address`.
std::string link_failure_text(const std::string& address);

// A web address as link captions show it: without its scheme and trailing
// slashes.
std::string short_web_address(std::string address);

// The maker's short web address (APP_WEBSITE), shown by the dialogs and the
// project list's footer.
std::string short_website_text();

// "host/donate.html": the donation page's short address (APP_DONATE_URL).
std::string short_donate_text();

// A link button of the dialogs' accent cards: flat on `panel` (or `accent`
// for the accent one) with a 1 px outline that brightens with focus.
QPushButton* make_card_link_button(const QString& text, bool accent, QWidget* parent);

// Holds a dialog's body and asks for its full height only when the screen
// has room for it; on a short screen (down to 560 px) the body scrolls while
// the dialog's buttons stay in view.
class ScreenFitScrollArea : public QScrollArea {
  Q_OBJECT
 public:
  // Height left over on the screen for the rest of the dialog and the
  // window frame.
  static constexpr int RESERVED_HEIGHT = 150;

  ScreenFitScrollArea(QWidget* content, int width, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int width_;
};

// The body both help dialogs are built in: a column that starts with the
// branding image `logo_key`, when there is one, 12 px above what follows.
struct HelpDialogBody {
  HelpDialogBody(const BrandingImages& branding, std::string_view logo_key);

  // Ends the column and puts it into `dialog`'s content area in a scroll area
  // that fits the screen, 18 px above the footer that follows.
  ScreenFitScrollArea* place_in(ModalDialog& dialog);

  QWidget* surface;
  QVBoxLayout* column;
};

}  // namespace vantrel
