// Output routing and the headphone preview; the outputs dialog arrives with
// the routing work.
#include "ui/app/vantrel_app.h"

namespace vantrel {

void VantrelApp::show_audio_outputs() {}

}  // namespace vantrel
