#include "core/audio/routed_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/audio/audio_file_gate.h"
#include "core/model/file_io.h"
#include "core/model/models.h"
#include "core/audio/routed_audio_session.h"

namespace vantrel {
namespace {

const std::string COMPONENTS_UNAVAILABLE = "Vantrel audio components are unavailable. Please reinstall the app.";
const std::string NO_ERROR;
const std::string MSG_NOT_RESPONDING =
    "The selected audio output stopped responding. Reconnect it and choose the output again.";

double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

int64_t frames_to_ms(int64_t frames, int rate) {
  return static_cast<int64_t>(std::llround(static_cast<double>(frames) * 1000.0 / rate));
}

float clean_volume(double value, float fallback) {
  if (!std::isfinite(value)) return fallback;
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Opens a file through the gate and checks its header; raises
// AudioFileRefused, or runtime_error with libsndfile's text or the header
// check's sentence. libsndfile trims a WAV whose data chunk claims more bytes
// than the file holds, which would hide a cut-off file from the probes, so
// `declared_wav_frames` receives what the header declares.
SNDFILE* open_checked(const std::string& path, SF_INFO& info,
                      std::optional<int64_t>* declared_wav_frames = nullptr) {
  SNDFILE* file = open_audio_sndfile(path, info, declared_wav_frames);
  try {
    detail::validate_header(info);
  } catch (...) {
    sf_close(file);
    throw;
  }
  return file;
}

struct SndfileCloser {
  SNDFILE* file;
  ~SndfileCloser() {
    if (file) sf_close(file);
  }
};

}  // namespace

// Integer sample formats cannot hold a NaN or an infinity, so their samples
// need no finiteness check (which would cost a fifth of a WAV's decoding).
bool detail::may_hold_non_finite(const SF_INFO& info) {
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return false;
    default:
      return true;
  }
}

SNDFILE* detail::open_media(const std::string& path, SF_INFO& info, std::optional<int64_t>* declared_frames) {
  return open_checked(path, info, declared_frames);
}

RoutedAudioManager::RoutedAudioManager(double initial_volume, std::string output_device_id,
                                       bool allow_default_output)
    : output_device_id_(std::move(output_device_id)),
      allow_default_output_(allow_default_output),
      volume_(std::make_shared<std::atomic<float>>(clean_volume(initial_volume, 0.8f))),
      finish_notifier_(std::make_shared<detail::FinishNotifier>()) {
  begin_audio_outputs_initialisation();
}

bool RoutedAudioManager::available() const { return audio_outputs_available(); }

const std::string& RoutedAudioManager::initialization_error() const {
  return available() ? NO_ERROR : COMPONENTS_UNAVAILABLE;
}

RoutedAudioManager::~RoutedAudioManager() { shutdown(); }

double RoutedAudioManager::volume() const { return volume_->load(std::memory_order_relaxed); }

void RoutedAudioManager::set_volume(double volume) {
  volume_->store(clean_volume(volume, volume_->load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

std::string RoutedAudioManager::resolved_output_id() const {
  if (session_) return active_output_id_;
  if (output_device_id_.empty() && !allow_default_output_) return "";
  try {
    return resolve_output_device(output_device_id_, allow_default_output_).id;
  } catch (const AudioOutputError&) {
    return "";
  }
}

AudioResult RoutedAudioManager::set_output_device(const std::string& output_id) {
  if (session_) return {false, "Stop this player's audio before changing its output."};
  if (!output_id.empty() || allow_default_output_) {
    try {
      resolve_output_device(output_id, allow_default_output_);
    } catch (const AudioOutputError& e) {
      return {false, e.what()};
    }
  }
  output_device_id_ = output_id;
  return {true, ""};
}

void RoutedAudioManager::_clear_idle_state() {
  active_output_id_.clear();
  current_tile_id_.clear();
  current_file_path_.clear();
  segment_start_ms_ = segment_end_ms_ = fade_in_ms_ = fade_out_ms_ = 0;
  loop_enabled_ = false;
}

AudioResult RoutedAudioManager::play(const std::string& tile_id, const std::string& file_path, double start_seconds,
                                     std::optional<double> end_seconds, double fade_in_seconds,
                                     double fade_out_seconds, bool loop_playback, double gain_db) {
  if (!available()) return {false, initialization_error()};
  {
    if (is_blank(file_path) || !is_usable_audio_file(file_path)) {
      return {false, "The selected audio file could not be found."};
    }
  }
  bool reserved = false;
  bool installed = false;
  SNDFILE* file = nullptr;
  std::shared_ptr<detail::PlaybackSession> session;
  try {
    const bool finite = std::isfinite(start_seconds) && (!end_seconds || std::isfinite(*end_seconds)) &&
                        std::isfinite(fade_in_seconds) && std::isfinite(fade_out_seconds);
    if (!finite) throw std::runtime_error("Cue times and fades must be finite numbers.");
    start_seconds = std::max(0.0, start_seconds);
    if (end_seconds) end_seconds = std::max(0.0, *end_seconds);
    fade_in_seconds = std::min(std::max(0.0, fade_in_seconds), FADE_LIMIT_SECONDS);
    fade_out_seconds = std::min(std::max(0.0, fade_out_seconds), FADE_LIMIT_SECONDS);

    reserve_output_stream();
    reserved = true;
    const AudioOutput device = resolve_output_device(output_device_id_, allow_default_output_);

    SF_INFO info;
    file = open_checked(file_path, info);
    const int rate = info.samplerate;
    const double duration = static_cast<double>(info.frames) / rate;
    if (start_seconds >= duration) throw std::runtime_error("The cue start time is beyond the end of the file.");
    const int64_t start = std::min<int64_t>(static_cast<int64_t>(std::floor(start_seconds * rate)), info.frames);
    int64_t end = info.frames;
    if (end_seconds && *end_seconds < duration) {
      end = std::min<int64_t>(static_cast<int64_t>(std::floor(*end_seconds * rate)), info.frames);
    }
    if (end <= start) throw std::runtime_error("The cue end time must be after the start time.");
    const int64_t length = end - start;
    int64_t fade_in = std::min<int64_t>(static_cast<int64_t>(std::floor(fade_in_seconds * rate)), length);
    int64_t fade_out = std::min<int64_t>(static_cast<int64_t>(std::floor(fade_out_seconds * rate)), length);
    if (fade_in + fade_out > length) {
      const int64_t both = fade_in + fade_out;
      fade_in = fade_in * length / both;
      fade_out = fade_out * length / both;
    }
    if (sf_seek(file, start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(file));

    detail::SessionParams params;
    params.source = file;
    params.file_channels = info.channels;
    params.start = start;
    params.end = end;
    params.rate = rate;
    params.channels = std::min(detail::MAX_OUTPUT_CHANNELS, device.max_output_channels);
    params.fade_in = fade_in;
    params.fade_out = fade_out;
    params.loop = loop_playback;
    params.volume = volume_;
    params.gain = static_cast<float>(gain_factor(gain_db));
    params.finish_notifier = finish_notifier_;
    session = std::make_shared<detail::PlaybackSession>(std::move(params));
    file = nullptr;  // the session owns it now
    detail::PlaybackSession::start_decoder(session);

    // The stream opens while the decoder fills its first blocks, so a cue
    // costs the longer of the two rather than their sum; it starts only once
    // both are done.
    std::optional<std::string> open_error;
    try {
      session->open_stream(device);
    } catch (const std::exception& e) {
      open_error = e.what();
    }
    if (!session->wait_ready(START_WAIT_SECONDS)) {
      throw std::runtime_error(
          "The audio file is taking too long to read. Copy it to this computer and try again.");
    }
    if (session->has_error()) throw std::runtime_error(session->error());
    if (open_error) {
      // A device that takes one stream at a time (ALSA hw: devices) refuses
      // the new cue while our previous one holds it: stop that one, then
      // open once more.
      if (!session_ || active_output_id_ != device.id) throw std::runtime_error(*open_error);
      stop();
      session->open_stream(device);
    }

    stop();  // the previous cue sounded until now
    session_ = session;
    installed = true;
    active_output_id_ = device.id;
    current_tile_id_ = tile_id;
    current_file_path_ = file_path;
    segment_start_ms_ = frames_to_ms(start, rate);
    segment_end_ms_ = frames_to_ms(end, rate);
    fade_in_ms_ = frames_to_ms(fade_in, rate);
    fade_out_ms_ = frames_to_ms(fade_out, rate);
    loop_enabled_ = loop_playback;
    session->start_stream();
    return {true, ""};
  } catch (const std::exception& e) {
    if (installed) {
      session_.reset();
      _clear_idle_state();
    }
    if (session) {
      session->dispose();
    } else if (file) {
      sf_close(file);
    }
    if (reserved) release_output_stream();
    return {false, std::string("Vantrel could not play that audio. ") + e.what()};
  }
}

void RoutedAudioManager::stop() {
  std::shared_ptr<detail::PlaybackSession> session = std::move(session_);
  session_.reset();
  if (session) {
    session->dispose();
    release_output_stream();
  }
  _clear_idle_state();
  last_playback_error_.clear();
}

void RoutedAudioManager::shutdown() {
  stop();
  finish_notifier_->stop();
}

void RoutedAudioManager::set_finished_listener(std::function<void()> listener) {
  finish_notifier_->set_listener(std::move(listener));
}

RoutedAudioManager::PlaybackHealth RoutedAudioManager::playback_health() const {
  if (!session_) return {};
  return {session_->underrun_flags_total(), session_->starved_frames_total()};
}

std::string RoutedAudioManager::get_playback_mode() const {
  if (!session_) return "stopped";
  if (session_->has_error()) return "error";
  if (session_->finished()) return "stopped";
  return session_->paused() ? "paused" : "playing";
}

bool RoutedAudioManager::is_playing() const { return get_playback_mode() == "playing"; }
bool RoutedAudioManager::is_paused() const { return get_playback_mode() == "paused"; }

AudioResult RoutedAudioManager::pause() {
  if (get_playback_mode() != "playing") return {false, "No audio is playing right now."};
  session_->set_paused(true);
  return {true, ""};
}

AudioResult RoutedAudioManager::resume() {
  if (get_playback_mode() != "paused") return {false, "No paused audio is available to resume."};
  session_->set_paused(false);
  return {true, ""};
}

std::optional<double> RoutedAudioManager::get_playback_position() const {
  if (!session_) return std::nullopt;
  return round_ms(static_cast<double>(session_->position()) / session_->params().rate);
}

std::optional<double> RoutedAudioManager::get_segment_elapsed() const {
  if (!session_) return std::nullopt;
  const auto& p = session_->params();
  return round_ms(static_cast<double>(std::max<int64_t>(0, session_->position() - p.start)) / p.rate);
}

std::optional<double> RoutedAudioManager::get_segment_remaining() const {
  if (!session_) return std::nullopt;
  const auto& p = session_->params();
  return round_ms(static_cast<double>(std::max<int64_t>(0, p.end - session_->position())) / p.rate);
}

std::optional<double> RoutedAudioManager::get_segment_duration() const {
  if (!session_) return std::nullopt;
  const auto& p = session_->params();
  return round_ms(static_cast<double>(p.end - p.start) / p.rate);
}

bool RoutedAudioManager::refresh_playback_state() {
  if (!session_) return false;
  const bool active = session_->stream_active();
  if (!active && !session_->ended() && !session_->has_error()) session_->set_error_if_empty(&MSG_NOT_RESPONDING);
  if (!session_->has_error() && !session_->finished() && active) return false;
  const std::string error = session_->error();
  stop();
  last_playback_error_ = error;
  return true;
}

// ------------------------------------------------------------------ probes

MediaProbeResult RoutedAudioManager::get_media_length(const std::string& file_path) {
  SF_INFO info;
  std::optional<int64_t> declared;
  try {
    SndfileCloser closer{open_checked(file_path, info, &declared)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Vantrel could not read that audio file. ") + e.what()};
  }
  const int64_t frames = std::max<int64_t>(info.frames, declared.value_or(0));
  return {round_ms(static_cast<double>(frames) / info.samplerate), ""};
}

MediaProbeResult RoutedAudioManager::validate_media(const std::string& file_path,
                                                    const std::function<bool()>& cancelled) {
  try {
    SF_INFO info;
    std::optional<int64_t> declared;
    SndfileCloser closer{open_checked(file_path, info, &declared)};
    const sf_count_t expected = std::max<int64_t>(info.frames, declared.value_or(0));
    sf_count_t frames_read = 0;
    const bool check_finite = detail::may_hold_non_finite(info);
    std::vector<float> buffer(static_cast<std::size_t>(VALIDATE_BLOCK_FRAMES) * info.channels);
    for (;;) {
      if (cancelled && cancelled()) return {std::nullopt, "Audio check cancelled."};
      const sf_count_t got = sf_readf_float(closer.file, buffer.data(), VALIDATE_BLOCK_FRAMES);
      if (got <= 0) break;
      if (check_finite && !detail::all_finite(buffer.data(), static_cast<std::size_t>(got) * info.channels)) {
        return {std::nullopt, "The audio file contains invalid samples."};
      }
      frames_read += got;
    }
    if (frames_read < expected) return {std::nullopt, "The audio file ended unexpectedly and may be damaged."};
    return {round_ms(static_cast<double>(frames_read) / info.samplerate), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Vantrel could not decode that audio file. ") + e.what()};
  }
}

}  // namespace vantrel
