// Window modes and keyboard shortcuts. The plain windowed view is complete;
// fullscreen, operator and compact views arrive with the mode switching.
#include "ui/app/vantrel_app.h"

namespace vantrel {

void VantrelApp::toggle_fullscreen() {}
void VantrelApp::toggle_operator_mode() {}
void VantrelApp::toggle_compact_mode() {}
void VantrelApp::_bind_shortcuts() {}
void VantrelApp::_update_window_constraints() {}
void VantrelApp::_ensure_manager_window_size() {}
void VantrelApp::_schedule_compact_window_snap() {}

}  // namespace vantrel
