// Output routing and the headphone preview: the rule that keeps every
// preview off the live output, the preview operations the tile editor calls,
// the route description and the audio outputs dialog with its save.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/audio/audio_file_gate.h"
#include "core/audio/audio_outputs.h"
#include "core/audio/pulse_host.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "core/show/show_controller.h"
#include "ui/app/vantrel_app.h"
#include "ui/workflow_dialogs/audio_outputs_dialog.h"

namespace vantrel {

namespace {

// Keeps the headphone preview off the live output and changes both outputs together. Starting,
// resuming and rechecking a preview all ask _preview_route_allowed, which compares the configured
// outputs, the device the live cue plays on and the sink the sound server reports. When a running
// preview no longer passes, _recheck_preview_route closes it and leaves the reason in
// preview_stop_reason_. save_audio_outputs validates the pair, saves it, then switches the
// engines, and rolls back if a switch fails. This id marks what the preview engine plays as a
// preview.
constexpr const char* PREVIEW_TILE_ID = "preview";
constexpr const char* SAME_OUTPUT_MESSAGE =
    "Headphone preview must use a different output from the live cue. Choose it in Project & "
    "Audio → Audio Outputs.";
constexpr const char* FILE_NOT_FOUND = "The selected audio file could not be found.";
constexpr const char* PREVIEW_REROUTED =
    "Preview stopped because the desktop sound server now sends it to the live output.";

// Without a sound server to ask: these ALSA names and each host API's
// default device count as one output, the system default.
bool is_system_default_alias(const AudioOutput& device) {
#ifdef __linux__
  if (device.is_default) return true;
  constexpr std::array<std::string_view, 4> ALIASES = {"default", "sysdefault", "pulse", "pipewire"};
  return device.hostapi == "ALSA" &&
         std::find(ALIASES.begin(), ALIASES.end(), device.name) != ALIASES.end();
#else
  (void)device;
  // On other platforms no device is an alias, so without a known default sink only equal ids make
  // two outputs the same.
  return false;
#endif
}

// The server's default sink as the listing saw it; empty without a server.
std::string default_sink_of(const std::vector<AudioOutput>& devices) {
  for (const AudioOutput& d : devices) {
    if (d.server_default) return d.name;
  }
  return {};
}

// Different identities can be the same loudspeakers: with a sound server,
// two routes are one output when they reach the same sink through it.
bool same_output(const AudioOutput& a, const AudioOutput& b, const std::string& default_sink) {
  if (a.id == b.id) return true;
  if (default_sink.empty()) return is_system_default_alias(a) && is_system_default_alias(b);
  const std::optional<std::string> sink_a = detail::sink_reached(a, default_sink);
  // A route whose sink is unknown matches nothing. Without the first test, two unknown sinks would
  // compare equal and refuse a preview for no reason.
  return sink_a && sink_a == detail::sink_reached(b, default_sink);
}

// Lets a message be followed by more text: "Disk full. " becomes "Disk full", and the caller adds
// its own full stop.
std::string without_final_period(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Gives false and a message when the preview would reach the live output or when an output cannot
// be resolved. The checks go from configuration to what is really playing, and the first conflict
// found ends them. With on_go set, it works from the known devices and the remembered sink instead
// of listing devices and asking for the preview's sink again.
std::pair<bool, std::string> VantrelApp::_preview_route_allowed(bool on_go) const {
  try {
    // One listing serves every check: each asks PortAudio for all devices.
    const std::vector<AudioOutput> devices = on_go ? known_output_devices() : list_output_devices();
    const AudioOutput preview = detail::select_output_device(devices, preview_manager->output_id(), false);
    const AudioOutput configured_live = detail::select_output_device(devices, audio_manager->output_id(), true);
    const std::string default_sink = default_sink_of(devices);
    bool conflict = same_output(preview, configured_live, default_sink);
    // A loaded live cue may be on another device than the configured one, so both are checked
    // against the preview.
    if (!conflict && !audio_manager->current_file_path().empty()) {
      // The device the live cue really plays on.
      const std::string in_use = audio_manager->resolved_output_id();
      conflict = in_use == preview.id;
      if (!conflict) {
        // The engine gives only an id, while same_output needs the whole device entry, so the
        // entry is looked up in the listing. An id no longer listed adds no conflict here.
        for (const AudioOutput& device : devices) {
          if (device.id == in_use && same_output(device, preview, default_sink)) conflict = true;
        }
      }
    }
    if (!conflict) {
      // Where the server really has the preview, whatever ALSA's
      // configuration says: a server may have moved a stream it plays.
      if (!on_go) preview_server_sink_ = preview_manager->server_sink();
      // Without an open stream the remembered sink is ignored, since it could belong to an earlier
      // preview.
      if (const std::optional<std::string> actual = preview_manager->stream_open() ? preview_server_sink_
                                                                                   : std::nullopt) {
        const std::optional<std::string> live_sink = detail::sink_reached(configured_live, default_sink);
        // The preview's sink is known at this point, so a live route whose sink is unknown cannot
        // match it by both being empty.
        conflict = actual == live_sink || actual == audio_manager->server_sink();
      }
    }
    if (conflict) return {false, SAME_OUTPUT_MESSAGE};
  } catch (const AudioOutputError& exc) {
    return {false, std::string("Preview is unavailable. Choose connected headphones in Audio "
                               "Outputs. ") +
                       exc.what()};
  }
  return {true, ""};
}

std::pair<bool, std::string> VantrelApp::preview_tile_audio(const std::string& file_path,
                                                            double clip_start,
                                                            std::optional<double> clip_end,
                                                            double fade_in, double fade_out,
                                                            bool loop_playback, double gain_db) {
  // A reason left by an earlier preview must not be taken for one about this preview.
  preview_stop_reason_.clear();
  auto allowed = _preview_route_allowed();
  if (!allowed.first) return allowed;
  const std::optional<std::string> path = resolve_audio_path(file_path);
  // The route was checked first, so when both the route and the file are wrong the operator reads
  // about the route.
  if (!path || !is_usable_audio_file(*path)) return {false, FILE_NOT_FOUND};
  const AudioResult result = preview_manager->play(PREVIEW_TILE_ID, *path, clip_start, clip_end,
                                                   fade_in, fade_out, loop_playback, gain_db);
  // Asked now, so a GO meanwhile has where the new stream plays.
  if (result.ok) preview_server_sink_ = preview_manager->server_sink();
  return {result.ok, result.message};
}

void VantrelApp::stop_preview_audio() {
  // A stop that was asked for needs no explanation, so any earlier reason goes too.
  preview_stop_reason_.clear();
  preview_manager->stop();
}

void VantrelApp::_recheck_preview_route() {
  if (preview_manager->current_tile_id() != PREVIEW_TILE_ID) return;
  const std::string mode = preview_manager->get_playback_mode();
  // A paused preview is checked as well, because resuming it would sound on whatever output its
  // stream has now.
  if (mode != "playing" && mode != "paused") return;
  const auto allowed = _preview_route_allowed();
  if (allowed.first) return;
  // Closed, not ramped: a preview stream the server may have moved onto the
  // live sink must not play out what it still holds.
  preview_manager->stop_and_close();
  // A route conflict gets the text about the sound server, since the preview had been allowed when
  // it started. Other refusals, such as an output that cannot be resolved, keep their own text.
  preview_stop_reason_ = allowed.second == SAME_OUTPUT_MESSAGE ? PREVIEW_REROUTED : allowed.second;
}

std::pair<bool, std::string> VantrelApp::pause_preview_audio() {
  if (preview_manager->current_tile_id() != PREVIEW_TILE_ID) {
    return {false, "Start a preview before trying to pause it."};
  }
  const AudioResult result = preview_manager->pause();
  return {result.ok, result.message};
}

std::pair<bool, std::string> VantrelApp::resume_preview_audio() {
  if (preview_manager->current_tile_id() != PREVIEW_TILE_ID) {
    return {false, "Start a preview before trying to resume it."};
  }
  // The route may have changed during the pause, so it is checked again. A refusal stops the
  // preview instead of leaving it paused on an output it may not use.
  auto allowed = _preview_route_allowed();
  if (!allowed.first) {
    preview_manager->stop();
    return allowed;
  }
  const AudioResult result = preview_manager->resume();
  return {result.ok, result.message};
}

std::optional<double> VantrelApp::get_preview_playback_position() const {
  if (preview_manager->current_tile_id() != PREVIEW_TILE_ID) return std::nullopt;
  return preview_manager->get_playback_position();
}

std::string VantrelApp::get_preview_playback_mode() const {
  // The error comes before the tile check, so a failed preview reads as "error" even if the engine
  // no longer names its tile.
  if (!preview_manager->last_playback_error().empty()) return "error";
  if (preview_manager->current_tile_id() != PREVIEW_TILE_ID) return "stopped";
  return preview_manager->get_playback_mode();
}

std::pair<std::optional<double>, std::string> VantrelApp::get_audio_media_length(
    const std::string& file_path) const {
  const std::optional<std::string> path = resolve_audio_path(file_path);
  std::error_code ec;
  // With an error code, exists does not throw; a path that cannot be examined counts as not found.
  if (!path || !std::filesystem::exists(*path, ec)) return {std::nullopt, FILE_NOT_FOUND};
  MediaProbeResult probe = RoutedAudioManager::get_media_length(*path);
  return {probe.seconds, std::move(probe.message)};
}

std::string VantrelApp::_audio_route_description() const {
  std::string live_text;
  try {
    live_text = resolve_output_device(audio_manager->output_id(), true).label;
  } catch (const AudioOutputError& exc) {
    live_text = std::string("Unavailable — ") + exc.what();
  }
  std::string preview_text = "Off";
  // An empty preview id means that no headphone preview is set up, which is different from a saved
  // output that cannot be resolved.
  if (!preview_manager->output_id().empty()) {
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

void VantrelApp::show_audio_outputs() {
  // Refreshing re-initialises PortAudio, which would pull the device list
  // from under a playing stream.
  if (audio_manager->current_file_path().empty() && preview_manager->current_file_path().empty()) {
    const AudioResult refreshed = refresh_output_devices();
    if (!refreshed.ok) {
      _show_error("Audio Outputs Unavailable", refreshed.message);
      return;
    }
  }
  AudioOutputsOptions options;
  try {
    options.devices = list_output_devices();
  } catch (const AudioOutputError& exc) {
    _show_error("Audio Outputs Unavailable", exc.what());
    return;
  }
  options.live_id = audio_manager->output_id();
  options.preview_id = preview_manager->output_id();
  options.preview_volume = preview_manager->volume();
  options.save = [this](const std::string& live_id, const std::string& preview_id, double volume) {
    return save_audio_outputs(live_id, preview_id, volume);
  };
  options.fade_all_seconds = project_manager->settings.fade_all_seconds;
  options.save_fade_all = [this](double seconds) { return save_fade_all_seconds(seconds); };
  AudioOutputsDialog dialog(this, std::move(options));
  dialog.wait_window();
}

std::pair<bool, std::string> VantrelApp::save_audio_outputs(const std::string& live_id,
                                                            const std::string& preview_id,
                                                            double preview_volume) {
  // Both engines must be idle, because the switch below would otherwise change the output under a
  // playing or paused file.
  if (!audio_manager->current_file_path().empty() || !preview_manager->current_file_path().empty()) {
    return {false, "Stop live playback and preview before changing outputs."};
  }
  try {
    const std::vector<AudioOutput> devices = list_output_devices();
    const AudioOutput live = detail::select_output_device(devices, live_id, true);
    // With the preview off there is nothing to compare, but the live output has been resolved
    // above, so an unusable one is refused in either case.
    if (!preview_id.empty() &&
        same_output(live, detail::select_output_device(devices, preview_id, false), default_sink_of(devices))) {
      return {false, "Live and headphone preview must use different outputs."};
    }
  } catch (const AudioOutputError& exc) {
    return {false, exc.what()};
  }

  Settings& settings = project_manager->settings;
  // The whole settings are copied so that one assignment undoes all three changes. The engines'
  // ids are kept separately, as the rollback needs what each engine really used.
  const Settings previous_settings = settings;
  const std::string previous_live = audio_manager->output_id();
  const std::string previous_preview = preview_manager->output_id();

  settings.live_output_id = live_id;
  settings.preview_output_id = preview_id;
  settings.preview_volume = preview_volume;
  try {
    // Saved before the engines are touched: if this fails, only the settings in memory have to be
    // put back and the routing has not changed.
    project_manager->save_settings();
  } catch (const std::runtime_error& exc) {
    settings = previous_settings;
    return {false, std::string("Audio settings could not be saved. ") + exc.what()};
  }

  const auto set_output = [this](RoutedAudioManager& engine, const std::string& id) {
    // When this hook is set it stands in for the real switch. The rollback below calls the engines
    // directly.
    if (set_engine_output) return set_engine_output(engine, id);
    const AudioResult result = engine.set_output_device(id);
    return std::pair<bool, std::string>{result.ok, result.message};
  };
  auto outcome = set_output(*audio_manager, live_id);
  // The preview is switched only after the live output succeeded; a failure of either one takes
  // both back.
  if (outcome.first) outcome = set_output(*preview_manager, preview_id);
  if (!outcome.first) {
    audio_manager->set_output_device(previous_live);
    preview_manager->set_output_device(previous_preview);
    settings = previous_settings;
    try {
      project_manager->save_settings();
    } catch (const std::runtime_error& exc) {
      // The first failure leads the message, followed by the failed restore, because the file on
      // disk may still hold the new choice while the engines were told to go back.
      return {false, outcome.second + " Previous audio settings could not be restored on disk: " +
                         without_final_period(exc.what()) + ". Reopen Audio Outputs before playback."};
    }
    return outcome;
  }
  // The volume comes last, once both switches have worked, so the rollback never has to restore
  // it.
  preview_manager->set_volume(preview_volume);
  return {true, ""};
}

std::pair<bool, std::string> VantrelApp::save_fade_all_seconds(double seconds) {
  // Clamping does not help with a NaN, which would pass through unchanged, so values that are not
  // finite are refused. A finite value out of range is moved to the nearest limit and saved.
  if (!std::isfinite(seconds)) return {false, "Choose a Fade All time between 0.1 and 10 seconds."};
  Settings& settings = project_manager->settings;
  const double before = settings.fade_all_seconds;
  settings.fade_all_seconds = std::clamp(seconds, MIN_FADE_ALL_SECONDS, MAX_FADE_ALL_SECONDS);
  try {
    project_manager->save_settings();
  } catch (const std::exception& exc) {
    settings.fade_all_seconds = before;
    return {false, std::string("Audio settings could not be saved. ") + exc.what()};
  }
  // The controller gets the clamped value, and only after the save, so a failed save leaves the
  // running show's fade time as it was.
  show_controller->set_fade_all_seconds(settings.fade_all_seconds);
  return {true, ""};
}

}  // namespace vantrel
