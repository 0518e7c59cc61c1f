// Output routing and the headphone preview; the outputs dialog arrives with
// the routing work.
#include "ui/app/vantrel_app.h"

namespace vantrel {

void VantrelApp::show_audio_outputs() {}

std::pair<bool, std::string> VantrelApp::_preview_route_allowed() const {
  // Until the routing rules land, a preview never shares the air with a
  // live cue: starting a live cue stops any preview.
  return {false, ""};
}

}  // namespace vantrel
