#include "core/audio/audio_outputs.h"

#include <portaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <map>
#include <optional>

#include "core/audio/pulse_host.h"
#include "core/model/json_io.h"
#include "core/model/text.h"

namespace vantrel {
namespace {

const char* const UNAVAILABLE = "Audio routing is unavailable. Reinstall Vantrel with its audio components.";

struct PortAudioState {
  std::recursive_mutex lock;
  bool attempted = false;
  bool loaded = false;  // initialised successfully at first use
  bool without_outputs = false;  // loaded, but PortAudio was left alone (below)
  int reservations = 0;
  // PortAudio's initialisation started early on a worker; joined by the
  // first use. Guarded by `lock` (the worker itself never takes it).
  std::future<std::optional<PaError>> early;
};

PortAudioState& pa_state() {
  static PortAudioState state;
  return state;
}

// PortAudio 19.6's ALSA scan asserts, aborting the whole program, when every
// PCM it names opens and none is the "default" or "dmix" plug-in it keeps for
// a second pass: an empty ALSA configuration (no devices at all) does it.
bool alsa_scan_would_abort() {
#ifdef __linux__
  // A configuration ALSA cannot read is PortAudio's to report.
  if (snd_config_update() < 0 || snd_config == nullptr) return false;
  const char* ignore_plugins = std::getenv("PA_ALSA_IGNORE_ALL_PLUGINS");
  if (ignore_plugins && std::atoi(ignore_plugins) != 0) return true;
  snd_config_t* pcm = nullptr;
  snd_config_t* found = nullptr;
  if (snd_config_search(snd_config, "pcm", &pcm) < 0) return true;
  return snd_config_search(pcm, "default", &found) < 0 && snd_config_search(pcm, "dmix", &found) < 0;
#else
  return false;
#endif
}

// Pa_Initialize's result, or no value when it was not called because it would
// abort: the machine then counts as one without audio outputs (nothing to
// choose, every cue refused with its reason) instead of the program dying.
std::optional<PaError> start_portaudio() {
  if (alsa_scan_would_abort()) return std::nullopt;
  return Pa_Initialize();
}

// Call with the lock held.
bool ensure_loaded() {
  PortAudioState& s = pa_state();
  if (!s.attempted) {
    s.attempted = true;
    const std::optional<PaError> started = s.early.valid() ? s.early.get() : start_portaudio();
    s.loaded = !started || *started == paNoError;
    s.without_outputs = !started;
  }
  return s.loaded;
}

// The JSON writer's escaping of one string. A name that is not valid UTF-8
// (possible for ALSA cards) is hashed with U+FFFD in place of the bad bytes,
// so it still gets a stable identity instead of breaking the listing.
std::string json_string(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_encode(utf8_decode(text));
  return canonical_json(Json(valid));
}

// The last listing, and the worker that lists again when the sound server
// reports a change (its watch connects on the worker, so a hung server at
// start costs no caller anything).
struct KeptDevices {
  std::mutex lock;
  std::condition_variable wake;
  std::optional<std::vector<AudioOutput>> devices;
  // Listings are numbered as they start: one that asked the server earlier
  // never replaces a later one's answer.
  uint64_t started = 0;
  uint64_t stored = 0;
  bool stale = false;
  bool stopping = false;
  std::thread worker;

  // The hashing library cleans up at exit in the reverse order of its first
  // use: used once before this object exists, it outlives the worker, which
  // may be listing (and hashing identities) while the program ends.
  KeptDevices() { (void)detail::device_id("", ""); }
  void start() {
    std::lock_guard guard(lock);
    if (worker.joinable()) return;
    worker = std::thread([this] { run(); });
  }
  uint64_t begin_listing() {
    std::lock_guard guard(lock);
    return ++started;
  }
  void store(const std::vector<AudioOutput>& listed, uint64_t ticket) {
    std::lock_guard guard(lock);
    if (ticket < stored) return;
    stored = ticket;
    devices = listed;
  }
  void run() {
    const auto watch = std::make_unique<detail::PulseEvents>([this] {
      std::lock_guard guard(lock);
      stale = true;
      wake.notify_one();
    });
    std::unique_lock guard(lock);
    // What changed before the watch was up is seen by one listing now.
    stale = true;
    for (;;) {
      wake.wait(guard, [this] { return stale || stopping; });
      if (stopping) break;
      stale = false;
      guard.unlock();
      try {
        list_output_devices();
      } catch (const AudioOutputError&) {
        // The next caller without a list learns why.
      }
      guard.lock();
    }
  }
  ~KeptDevices() {
    {
      std::lock_guard guard(lock);
      stopping = true;
      wake.notify_one();
    }
    if (worker.joinable()) worker.join();
  }
};

KeptDevices& kept_devices() {
  static KeptDevices kept;
  return kept;
}

[[noreturn]] void listing_failed(const std::string& why) {
  throw AudioOutputError("Vantrel could not list audio outputs. " + why);
}

}  // namespace

namespace detail {

std::string route_identity_text(std::string_view hostapi, std::string_view name) {
  return "[" + json_string(hostapi) + ", " + json_string(name) + "]";
}

std::string device_id(std::string_view hostapi, std::string_view name) {
  return "audio-v1-" + sha256_hex(route_identity_text(hostapi, name)).substr(0, 32);
}

bool hostapi_offered([[maybe_unused]] std::string_view hostapi) {
#ifdef _WIN32
  return hostapi == "Windows WASAPI";
#else
  return true;
#endif
}

AudioOutput select_output_device(const std::vector<AudioOutput>& devices,
                                 const std::string& output_id, bool allow_default) {
  const AudioOutput* chosen = nullptr;
  if (output_id.empty()) {
    if (!allow_default) throw AudioOutputError("Choose a dedicated headphone output before previewing audio.");
    for (const AudioOutput& d : devices) {
      if (d.is_default) {
        chosen = &d;
        break;
      }
    }
    if (!chosen) throw AudioOutputError("No default audio output is available. Choose an output in Audio settings.");
  } else {
    for (const AudioOutput& d : devices) {
      if (d.id == output_id) {
        chosen = &d;
        break;
      }
    }
    if (!chosen) {
      throw AudioOutputError(
          "The selected audio output is unavailable. Reconnect it or choose another output in Audio settings.");
    }
  }
  int same = 0;
  for (const AudioOutput& d : devices) same += d.id == chosen->id ? 1 : 0;
  if (same != 1) {
    throw AudioOutputError(
        "Multiple audio outputs have the same name. Give them distinct names in Windows Sound settings before "
        "selecting one.");
  }
  return *chosen;
}

std::recursive_mutex& device_lock() { return pa_state().lock; }

int stream_reservations() {
  std::lock_guard guard(device_lock());
  return pa_state().reservations;
}

}  // namespace detail

void begin_audio_outputs_initialisation() {
  std::lock_guard guard(detail::device_lock());
  PortAudioState& s = pa_state();
  if (s.attempted || s.early.valid()) return;
  kept_devices().start();
  // Every other PortAudio call waits in ensure_loaded() until this is done.
  s.early = std::async(std::launch::async, [] { return start_portaudio(); });
}

bool audio_outputs_available() {
  std::lock_guard guard(detail::device_lock());
  return ensure_loaded();
}

std::vector<AudioOutput> list_output_devices() {
  if (!audio_outputs_available()) throw AudioOutputError(UNAVAILABLE);
  const uint64_t ticket = kept_devices().begin_listing();
  // Asked before taking the lock: a server that does not answer costs its
  // time limit here, not every other user of the lock.
  const detail::PulseServerView server = detail::query_pulse_server();
  std::vector<AudioOutput> devices;
  for (const detail::PulseSink& sink : server.sinks) {
    if (sink.channels < 1) continue;
    AudioOutput out;
    out.name = sink.name;
    out.hostapi = detail::PULSE_HOSTAPI;
    out.id = detail::device_id(out.hostapi, out.name);
    out.label = sink.description;
    out.max_output_channels = sink.channels;
    out.default_samplerate = sink.rate;
    out.server_default = sink.is_default;
    devices.push_back(std::move(out));
  }
  std::lock_guard guard(detail::device_lock());
  if (!ensure_loaded()) throw AudioOutputError(UNAVAILABLE);
  if (pa_state().without_outputs) {
    kept_devices().store(devices, ticket);
    return devices;
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) listing_failed(Pa_GetErrorText(count));
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) listing_failed("PortAudio gave no information for device " + std::to_string(i) + ".");
    if (info->maxOutputChannels < 1) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    if (!api) listing_failed("PortAudio gave no information for host API " + std::to_string(info->hostApi) + ".");
    const std::string api_name = api->name ? api->name : "";
    if (!detail::hostapi_offered(api_name)) continue;
    AudioOutput out;
    out.name = info->name ? info->name : "";
    out.hostapi = api_name;
    out.id = detail::device_id(out.hostapi, out.name);
    out.label = out.name + " (" + out.hostapi + ")";
    out.index = i;
    out.max_output_channels = info->maxOutputChannels;
    out.default_samplerate = info->defaultSampleRate;
    out.is_default = api->defaultOutputDevice == i;
    devices.push_back(std::move(out));
  }
  kept_devices().store(devices, ticket);
  return devices;
}

std::vector<AudioOutput> known_output_devices() {
  {
    KeptDevices& kept = kept_devices();
    kept.start();
    std::lock_guard guard(kept.lock);
    if (kept.devices) return *kept.devices;
  }
  return list_output_devices();
}

AudioOutput resolve_output_device(const std::string& output_id, bool allow_default) {
  return detail::select_output_device(list_output_devices(), output_id, allow_default);
}

AudioOutput resolve_known_output_device(const std::string& output_id, bool allow_default) {
  const std::vector<AudioOutput> known = known_output_devices();
  const bool listed = output_id.empty() || std::any_of(known.begin(), known.end(), [&](const AudioOutput& d) {
                        return d.id == output_id;
                      });
  // A device that came a moment ago may not be kept yet: only then is the
  // server asked on the caller.
  return detail::select_output_device(listed ? known : list_output_devices(), output_id, allow_default);
}

void reserve_output_stream() {
  std::lock_guard guard(detail::device_lock());
  ++pa_state().reservations;
}

void release_output_stream() {
  std::lock_guard guard(detail::device_lock());
  if (pa_state().reservations > 0) --pa_state().reservations;
}

namespace {
std::map<const void*, std::function<void()>>& idle_closers() {
  static std::map<const void*, std::function<void()>> closers;
  return closers;
}
}  // namespace

void detail::add_idle_stream_closer(const void* owner, std::function<void()> close) {
  std::lock_guard guard(device_lock());
  idle_closers()[owner] = std::move(close);
}

void detail::remove_idle_stream_closer(const void* owner) {
  std::lock_guard guard(device_lock());
  idle_closers().erase(owner);
}

AudioResult refresh_output_devices() {
  std::lock_guard guard(detail::device_lock());
  if (!ensure_loaded()) return {false, "Audio routing components are unavailable."};
  const auto closers = idle_closers();
  for (const auto& [owner, close] : closers) close();
  if (pa_state().reservations != 0) {
    return {false, "Stop live playback and preview before refreshing audio outputs."};
  }
  const std::string prefix = "Vantrel could not refresh audio outputs. ";
  PaError err = Pa_Terminate();
  // A library left uninitialised by an earlier failed refresh reports that
  // here; initialising again below is the way out of it.
  if (err != paNoError && err != paNotInitialized) return {false, prefix + Pa_GetErrorText(err)};
  const std::optional<PaError> started = start_portaudio();
  pa_state().without_outputs = !started;
  if (started && *started != paNoError) return {false, prefix + Pa_GetErrorText(*started)};
  try {
    list_output_devices();
  } catch (const AudioOutputError& e) {
    return {false, prefix + e.what()};
  }
  return {true, ""};
}

}  // namespace vantrel
