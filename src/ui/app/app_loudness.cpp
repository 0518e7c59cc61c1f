// Even loudness: the measurements the show plays with and the pre-show check
// reads, kept in the peak cache and filled by one worker.
#include <utility>
#include <vector>

#include "core/storage/peak_cache.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/workflow_dialogs/background_task_dialog.h"

namespace vantrel {

namespace {
ClipSpan clip_of(const AudioTile& tile) { return ClipSpan{tile.clip_start, tile.clip_end}; }
}  // namespace

std::optional<LoudnessMeasurement> VantrelApp::tile_loudness(const AudioTile& tile, const std::string& path) const {
  if (!storage) return std::nullopt;
  return PeakCache(PeakCache::folder_in(storage->runtime_root)).load_loudness(path, clip_of(tile));
}

void VantrelApp::measure_project_loudness() {
  if (!storage || !current_project) return;
  std::vector<std::pair<std::string, ClipSpan>> clips;
  for (const AudioTile& tile : current_project->tiles) {
    if (tile.file_path.empty()) continue;
    if (const std::optional<std::string> path = resolve_audio_path(tile.file_path)) {
      clips.emplace_back(*path, clip_of(tile));
    }
  }
  // The job owns copies only: it may outlive this project but never the window.
  loudness_worker_->start([cache = PeakCache(PeakCache::folder_in(storage->runtime_root)),
                           clips = std::move(clips)](const std::function<bool()>& cancelled) {
    // Measuring is slow (libebur128's true peak): it must never starve a live cue.
    lower_worker_priority();
    for (const auto& [path, clip] : clips) {
      if (cancelled()) break;
      if (!cache.load_loudness(path, clip)) cache.load_or_compute(path, cancelled, clip);
    }
    return PeaksResult{};
  });
}

}  // namespace vantrel
