// Help, updates and links; the walkthrough, About and update check arrive with
// their dialogs.
#include "ui/app/vantrel_app.h"

namespace vantrel {

void VantrelApp::show_walkthrough() {}
void VantrelApp::show_about() {}
void VantrelApp::check_for_updates() {}
void VantrelApp::open_website() {}
void VantrelApp::contact_support() {}
void VantrelApp::open_donate() {}

}  // namespace vantrel
