// Undo, recovery, backup and pre-show commands; they arrive with their
// dialogs.
#include "ui/app/vantrel_app.h"

namespace vantrel {

void VantrelApp::undo_project_change() {}
void VantrelApp::redo_project_change() {}
void VantrelApp::show_recovery_history() {}
void VantrelApp::export_project(const std::string&) {}
void VantrelApp::export_current_project() {}
void VantrelApp::import_project() {}
void VantrelApp::show_pre_show_check() {}

}  // namespace vantrel
