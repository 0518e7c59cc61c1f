// Output routing and the headphone preview; the outputs dialog arrives with
// the routing work.
#include "core/audio_outputs.h"
#include "core/routed_audio.h"
#include "ui/app/vantrel_app.h"

namespace vantrel {

void VantrelApp::show_audio_outputs() {}

std::string VantrelApp::_audio_route_description() const {
  std::string live_text;
  try {
    live_text = resolve_output_device(audio_manager->output_id(), true).label;
  } catch (const AudioOutputError& exc) {
    live_text = std::string("Unavailable — ") + exc.what();
  }
  std::string preview_text;
  if (preview_manager->output_id().empty()) {
    preview_text = "Off";
  } else {
    try {
      preview_text = resolve_output_device(preview_manager->output_id(), false).label;
    } catch (const AudioOutputError&) {
      preview_text = "Saved preview output is unavailable";
    }
  }
  return "Live output: " + live_text + "\nHeadphone preview: " + preview_text +
         "\nReadiness checks validate files and cue settings. Confirm the connected speakers and "
         "listening level before the show.";
}

}  // namespace vantrel
