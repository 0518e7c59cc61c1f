#pragma once
// Wall-clock helpers and the set-up shared by the window-level benchmarks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/model/json_io.h"

namespace vantrel::bench {

// The ALSA routes of the virtual outputs the window plays to.
struct WindowOutputs {
  std::string house;   // house_speakers, the live output
  std::string phones;  // operator_phones, the preview's
};

inline std::string alsa_output_named(const std::string& name) {
  for (const AudioOutput& d : list_output_devices()) {
    if (d.name == name && d.hostapi == "ALSA") return d.id;
  }
  return {};
}

// Makes `dir` afresh as the window's data folder (APPDATA), its settings
// sending the live output to house_speakers and the preview to
// operator_phones at full level, past the walkthrough. Nothing, with the
// reason on stderr, when the virtual outputs are not running.
inline std::optional<WindowOutputs> prepare_window(const std::filesystem::path& dir, const std::string& bench) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "appdata" / "Vantrel");
  ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
  const WindowOutputs outputs{alsa_output_named("house_speakers"), alsa_output_named("operator_phones")};
  if (outputs.phones.empty() || outputs.house.empty()) {
    std::cerr << bench << ": the virtual outputs are not running (use tools/run-benchmarks)\n";
    return std::nullopt;
  }
  std::ofstream settings(dir / "appdata" / "Vantrel" / "settings.json");
  settings << dump_json({{"walkthrough_version_seen", 1},
                         {"live_output_id", outputs.house},
                         {"preview_output_id", outputs.phones},
                         {"preview_volume", 1.0}});
  return outputs;
}

using Clock = std::chrono::steady_clock;

// NAN when there is none (every round failed).
inline double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace vantrel::bench
