// Tile actions. The reference resolver is real; the editing actions arrive
// with the tile grid and leave the project untouched until then.
#include "core/storage.h"
#include "ui/app/vantrel_app.h"

namespace vantrel {

std::optional<std::string> VantrelApp::resolve_audio_path(const std::string& file_path) const {
  const auto path = storage->resolve_audio_path(file_path);
  if (!path) return std::nullopt;
  return path->string();
}

void VantrelApp::edit_tile(int) {}
std::pair<bool, std::string> VantrelApp::assign_file_to_tile(int, const std::string&) {
  return {false, "Assigning files to tiles is not available in this build."};
}
void VantrelApp::copy_tile(int) {}
void VantrelApp::paste_tile(int) {}
void VantrelApp::clear_tile(int) {}
void VantrelApp::move_tile(int, int) {}

}  // namespace vantrel
