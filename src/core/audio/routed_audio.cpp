/*
 * Plays one current cue, a chain of follow-ups armed behind it and a limited number of layers
 * through a single output stream. A cue becomes a voice with its own decoded audio and joins the
 * stream's mixer inside a Change scope. Stopping requests a ramp and drops the manager's own
 * reference, while the mixer still holds the voice until it is done. Control comes back by
 * polling: refresh_playback_state finds stalled or dead outputs, follows hand-overs and turns
 * finished voices into events, which take_events collects.
 */
#include "core/audio/routed_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/audio_file_gate.h"
#include "core/model/file_io.h"
#include "core/model/models.h"
#include "core/audio/preroll.h"
#include "core/audio/pulse_host.h"
#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"

namespace vantrel {
namespace {

const std::string COMPONENTS_UNAVAILABLE = "Vantrel audio components are unavailable. Please reinstall the app.";
const std::string NO_ERROR;
const std::string MSG_NOT_RESPONDING =
    "The selected audio output stopped responding. Reconnect it and choose the output again.";

// Rounds to whole milliseconds but stays in seconds: 1.23456 becomes 1.235.
double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// `rate` is the rate the frames are counted at and must not be 0: 66150 frames at 44100 are 1500
// ms.
int64_t frames_to_ms(int64_t frames, int rate) {
  return static_cast<int64_t>(std::llround(static_cast<double>(frames) * 1000.0 / rate));
}

// A NaN or an infinity gives the fallback, anything else is limited to 0..1, so 1.5 becomes 1.0.
// The check comes first because clamping would let a NaN through.
float clean_volume(double value, float fallback) {
  if (!std::isfinite(value)) return fallback;
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

// Empty text counts as blank too. The characters are taken as unsigned because isspace is
// undefined for negative values, which UTF-8 bytes would have as plain char.
bool is_blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

using detail::open_checked;

// Closes the file on each way out, exceptions included. Setting `file` to null hands the file on;
// a null one from the start is fine.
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
    // Float formats and everything not listed get the check, so an unknown format costs time and
    // lets no bad sample pass unchecked.
    default:
      return true;
  }
}

// The volume and the notifier are shared pointers handed to each stream opened later, so the level
// and the listener outlast a change of output.
RoutedAudioManager::RoutedAudioManager(double initial_volume, std::string output_device_id,
                                       bool allow_default_output)
    : output_device_id_(std::move(output_device_id)),
      allow_default_output_(allow_default_output),
      volume_(std::make_shared<std::atomic<float>>(clean_volume(initial_volume, 0.8f))),
      finish_notifier_(std::make_shared<detail::FinishNotifier>()),
      preroll_(std::make_unique<detail::PrerollCache>()) {
  begin_audio_outputs_initialisation();
  // Lets code outside this object ask for an idle stream to be closed. It captures `this`, so the
  // destructor has to unregister it.
  detail::add_idle_stream_closer(this, [this] {
    if (current_ || !layers_.empty() || !stream_) return;
    // A stopped cue's ramp ends within a buffer or two.
    for (int i = 0; i < 100 && stream_->mixer().any_sounding() && stream_->active(); ++i) {
      // At most 100 rounds of 1 ms, so a voice that does not finish costs about a tenth of a
      // second and then gets cut.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _close_stream();
  });
}

bool RoutedAudioManager::available() const { return audio_outputs_available(); }

const std::string& RoutedAudioManager::initialization_error() const {
  return available() ? NO_ERROR : COMPONENTS_UNAVAILABLE;
}

RoutedAudioManager::~RoutedAudioManager() {
  // Unregistered before the teardown, so the closer is not called on an object that is half gone.
  detail::remove_idle_stream_closer(this);
  shutdown();
}

double RoutedAudioManager::volume() const { return volume_->load(std::memory_order_relaxed); }

// A value that is not finite keeps the present level. With a stream open, the store happens inside
// a Change, like other edits to what sounds; without one there is nothing to open a Change on.
void RoutedAudioManager::set_volume(double volume) {
  if (!stream_) {
    volume_->store(clean_volume(volume, volume_->load(std::memory_order_relaxed)), std::memory_order_relaxed);
    return;
  }
  detail::OutputStream::Change change(*stream_);
  volume_->store(clean_volume(volume, volume_->load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

// One tile can turn up in several roles, listed as current, follow-ups, layers. `index` points
// into follows_ or layers_ and holds only until that list changes; for the current cue it has no
// meaning.
std::vector<RoutedAudioManager::TileVoice> RoutedAudioManager::_voices_of(const std::string& tile_id) const {
  std::vector<TileVoice> found;
  if (current_ && current_tile_id_ == tile_id) found.push_back({TileVoice::Role::Current, current_, 0});
  for (std::size_t i = 0; i < follows_.size(); ++i) {
    if (follows_[i].cue.tile_id == tile_id) found.push_back({TileVoice::Role::FollowUp, follows_[i].voice, i});
  }
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (layers_[i].cue.tile_id == tile_id) found.push_back({TileVoice::Role::Layer, layers_[i].voice, i});
  }
  return found;
}

AudioResult RoutedAudioManager::set_cue_gain(const std::string& tile_id, double gain_db) {
  const std::vector<TileVoice> of_tile = _voices_of(tile_id);
  std::vector<std::shared_ptr<detail::Voice>> voices;
  for (const TileVoice& t : of_tile) {
    // An armed follow-up not yet begun is still to be heard at this level.
    if (t.role == TileVoice::Role::FollowUp || !t.voice->done()) voices.push_back(t.voice);
  }
  if (!stream_ || voices.empty()) return {false, "No audio is playing right now."};
  // Ignored but not reported as a failure: the cue plays on at its old level.
  if (!std::isfinite(gain_db)) return {true, ""};
  const double db = std::clamp(gain_db, GAIN_DB_MIN, GAIN_DB_MAX);
  // Decibels to a factor: 0 dB gives 1.0 and -6 dB about 0.501.
  const auto gain = static_cast<float>(std::pow(10.0, db / 20.0));
  const auto ramp = static_cast<int64_t>(std::ceil(detail::VOLUME_RAMP_SECONDS * stream_->mixer().rate()));
  detail::OutputStream::Change change(*stream_);
  for (const auto& v : voices) v->request_gain(gain, ramp);
  stream_->mixer().mark_change();
  if (current_tile_id_ == tile_id) gain_db_ = db;
  // What a hand-over reports as the level of the cue taking over.
  for (const TileVoice& t : of_tile) {
    if (t.role == TileVoice::Role::FollowUp) follows_[t.index].cue.gain_db = db;
    if (t.role == TileVoice::Role::Layer) layers_[t.index].cue.gain_db = db;
  }
  return {true, ""};
}

std::string RoutedAudioManager::resolved_output_id() const {
  // While something plays, the stream's own device is the answer, since the setting may resolve to
  // another one by now.
  if ((current_ || !layers_.empty()) && stream_) return stream_->device().id;
  // An empty setting without leave to use the default means that no output is chosen.
  if (output_device_id_.empty() && !allow_default_output_) return "";
  try {
    return resolve_known_output_device(output_device_id_, allow_default_output_).id;
  } catch (const AudioOutputError&) {
    return "";
  }
}

std::optional<std::string> RoutedAudioManager::server_sink() const {
  if (!stream_) return std::nullopt;
  return stream_->server_sink();
}

AudioResult RoutedAudioManager::set_output_device(const std::string& output_id) {
  if (current_ || !layers_.empty()) return {false, "Stop this player's audio before changing its output."};
  if (!output_id.empty() || allow_default_output_) {
    try {
      // Called for its exception alone: an output that cannot be resolved is refused before
      // anything changes. An empty id without leave to use the default skips this and simply
      // clears the route.
      resolve_output_device(output_id, allow_default_output_);
    } catch (const AudioOutputError& e) {
      return {false, e.what()};
    }
  }
  // A route change closes the stream (voices still ramping out are cut;
  // none is the cue the operator hears).
  if (output_id != output_device_id_) _close_stream();
  output_device_id_ = output_id;
  return {true, ""};
}

void RoutedAudioManager::_clear_idle_state() {
  current_tile_id_.clear();
  current_file_path_.clear();
  segment_start_ms_ = segment_end_ms_ = fade_in_ms_ = fade_out_ms_ = 0;
  loop_enabled_ = false;
  gain_db_ = 0.0;
}

// The times come from the voice, not from the request, so what is reported is what plays, with
// limits and shortened fades applied. They are file frames at the file's rate.
void RoutedAudioManager::_set_current(const std::shared_ptr<detail::Voice>& voice, const CueRequest& cue) {
  const auto& p = voice->params();
  current_ = voice;
  current_tile_id_ = cue.tile_id;
  current_file_path_ = cue.file_path;
  segment_start_ms_ = frames_to_ms(p.start, p.rate);
  segment_end_ms_ = frames_to_ms(p.end, p.rate);
  fade_in_ms_ = frames_to_ms(p.fade_in, p.rate);
  fade_out_ms_ = frames_to_ms(p.fade_out, p.rate);
  loop_enabled_ = p.loop;
  gain_db_ = std::isfinite(cue.gain_db) ? std::clamp(cue.gain_db, GAIN_DB_MIN, GAIN_DB_MAX) : 0.0;
}

// Counted in output frames at the mixer's rate. Without a stream there is nothing to ramp, and
// 48000 just keeps the result defined.
int64_t RoutedAudioManager::_ramp_frames() const {
  const int rate = stream_ ? stream_->mixer().rate() : 48000;
  return static_cast<int64_t>(std::ceil(STOP_RAMP_SECONDS * rate));
}

AudioOutput RoutedAudioManager::_route_device() const {
  // The kept list: a GO never waits on a server its route does not use.
  if (!pin_to_sink_) return resolve_known_output_device(output_device_id_, allow_default_output_);
  // A pinned route is replaced by the default sink's own entry if it would end there anyway. With
  // `usb` as the default sink, ALSA's `pulse` becomes the entry for `usb`, while a hardware route
  // stays as it is.
  const AudioOutput device = resolve_known_output_device(output_device_id_, allow_default_output_);
  const std::vector<AudioOutput> devices = known_output_devices();
  const auto default_sink =
      std::find_if(devices.begin(), devices.end(), [](const AudioOutput& d) { return d.server_default; });
  if (default_sink == devices.end() || device.hostapi == detail::PULSE_HOSTAPI) return device;
  // sink_reached gives nothing for a route that does not go through the server, and nothing equals
  // no name, so those return unchanged.
  if (detail::sink_reached(device, default_sink->name) != default_sink->name) return device;
  return *default_sink;
}

void RoutedAudioManager::_close_stream() {
  if (!stream_) return;
  // What the callback mixed last (a ramp's end) is still in the device's
  // buffer; closing drops it, so let it play out first. A sound-server
  // stream reports a voice done only once the server has played its end,
  // so what is left of its queue is silence: it closes at once.
  if (stream_->active() && !stream_->mixer().any_sounding() && !stream_->mixer().rewritable()) {
    // A little more than the latency, but at most a quarter second: 0.05 s waits 0.06 s, a latency
    // of 1 s waits 0.25 s.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.25, stream_->output_latency() + 0.01)));
  }
  // Copied before the reset, since the mixer goes away with the stream.
  const auto voices = stream_->mixer().voices();
  stream_.reset();
  // Whatever the stream still had is over; the decoders stop here, not on
  // the callback's thread.
  for (const auto& v : voices) v->dispose();
}

// Must use the same conditions as _ensure_stream: the voice is converted to this rate before the
// stream is settled, so both have to agree on whether the open stream is kept.
int RoutedAudioManager::_output_rate(const AudioOutput& device) const {
  // One rate per output, whatever the files': every cue is converted to it
  // on its decoder thread, so a change of file rate never reopens the stream
  // (a gap in a chain, a slow GO). The device's own rate (the server's for a
  // sink) means the one conversion is ours, never a second by the server.
  if (stream_ && stream_->device().id == device.id && stream_->active() && !stream_->default_moved()) {
    return stream_->mixer().rate();
  }
  // 48000 is used for a device that names no rate.
  return static_cast<int>(std::lround(device.default_samplerate > 0 ? device.default_samplerate : 48000.0));
}

void RoutedAudioManager::_ensure_stream(const AudioOutput& device, int rate) {
  // A route that follows the default sink plays where the default is at the
  // cue's start.
  if (stream_ && stream_->mixer().rate() == rate && stream_->device().id == device.id && stream_->active() &&
      !stream_->default_moved()) {
    return;
  }
  if (stream_ && stream_->mixer().any_sounding()) {
    // Another device needs another stream: what sounds ramps out first.
    {
      detail::OutputStream::Change change(*stream_);
      // Opened in a scope of its own, so that the Change is over before the wait starts.
      for (const auto& v : stream_->mixer().voices()) v->request_ramp(_ramp_frames());
    }
    for (int i = 0; i < 100 && stream_->mixer().any_sounding() && stream_->active(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  _close_stream();
  const int channels = std::min(detail::MAX_OUTPUT_CHANNELS, device.max_output_channels);
  stream_ = std::make_unique<detail::OutputStream>(device, rate, channels, volume_, finish_notifier_);
  // The idle time counts from the opening. An older value could let the next refresh close the new
  // stream right away.
  idle_since_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

AudioResult RoutedAudioManager::open_stream() {
  if (!available()) return {false, initialization_error()};
  // An open stream counts as success without a look at its state; a dead one is found by
  // _drop_dead_stream at the next cue.
  if (stream_) return {true, ""};
  try {
    const AudioOutput device = _route_device();
    _ensure_stream(device, _output_rate(device));
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("Vantrel could not open the audio output. ") + e.what()};
  }
}

bool RoutedAudioManager::stream_open() const { return stream_ != nullptr; }

// Checks the cue, takes its audio from a pre-rolled head or from the file, and returns a voice
// ready to be mixed; what goes wrong is thrown with a text for the operator. Positions and fades
// are counted in frames of the file's rate, and out_rate is just passed on for the conversion.
// `device` sets no more than the channel count here.
std::shared_ptr<detail::Voice> RoutedAudioManager::_make_voice(const CueRequest& cue, const AudioOutput& device,
                                                               int out_rate) {
  double start_seconds = cue.start_seconds;
  std::optional<double> end_seconds = cue.end_seconds;
  double fade_in_seconds = cue.fade_in_seconds;
  double fade_out_seconds = cue.fade_out_seconds;
  // Tested before the limits below, because a NaN can slip through min and max, and turning it
  // into an integer is undefined.
  const bool finite = std::isfinite(start_seconds) && (!end_seconds || std::isfinite(*end_seconds)) &&
                      std::isfinite(fade_in_seconds) && std::isfinite(fade_out_seconds);
  if (!finite) throw std::runtime_error("Cue times and fades must be finite numbers.");
  start_seconds = std::max(0.0, start_seconds);
  if (end_seconds) end_seconds = std::max(0.0, *end_seconds);
  fade_in_seconds = std::min(std::max(0.0, fade_in_seconds), FADE_LIMIT_SECONDS);
  fade_out_seconds = std::min(std::max(0.0, fade_out_seconds), FADE_LIMIT_SECONDS);

  // Looked up with the start as it was requested, not the limited one, because preroll() files its
  // keys under the unlimited value.
  std::shared_ptr<const detail::Head> head = preroll_->find(cue.file_path, cue.start_seconds);
  SNDFILE* file = nullptr;
  int64_t file_frames;
  int rate;
  int file_channels;
  // With a head the file is not opened here at all: its length, rate and channels were stored when
  // it was decoded, and the voice gets a null source.
  if (head) {
    file_frames = head->file_frames;
    rate = head->rate;
    file_channels = head->channels;
  } else {
    SF_INFO info;
    file = open_checked(cue.file_path, info);
    file_frames = info.frames;
    rate = info.samplerate;
    file_channels = info.channels;
  }
  SndfileCloser closer{file};
  const double duration = static_cast<double>(file_frames) / rate;
  if (start_seconds >= duration) throw std::runtime_error("The cue start time is beyond the end of the file.");
  // Rounded down to a whole frame: 1.5 s at 44100 is frame 66150.
  const int64_t start = std::min<int64_t>(static_cast<int64_t>(std::floor(start_seconds * rate)), file_frames);
  int64_t end = file_frames;
  // A missing end, or one at or past the end of the file, means the whole rest of the file.
  if (end_seconds && *end_seconds < duration) {
    end = std::min<int64_t>(static_cast<int64_t>(std::floor(*end_seconds * rate)), file_frames);
  }
  // Compares frames, not seconds: 1.00001 s and 1.00002 s at 44100 both become frame 44100 and are
  // refused.
  if (end <= start) throw std::runtime_error("The cue end time must be after the start time.");
  const int64_t length = end - start;
  int64_t fade_in = std::min<int64_t>(static_cast<int64_t>(std::floor(fade_in_seconds * rate)), length);
  int64_t fade_out = std::min<int64_t>(static_cast<int64_t>(std::floor(fade_out_seconds * rate)), length);
  if (fade_in + fade_out > length) {
    // Fades that overlap shrink in proportion. With 1000 frames and fades of 800 and 400, they
    // become 666 and 333; rounding down keeps their sum within the length. The sum is stored
    // first, as fade_in changes before fade_out is worked out.
    const int64_t both = fade_in + fade_out;
    fade_in = fade_in * length / both;
    fade_out = fade_out * length / both;
  }
  // A freshly opened file is at frame 0 already; seeking there anyway moves
  // an MP3's decoder off its gapless start.
  if (file && start > 0 && sf_seek(file, start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(file));
  // A gain that is not finite plays at 0 dB, unlike in set_cue_gain, where it leaves the level
  // alone.
  const double db = std::isfinite(cue.gain_db) ? std::clamp(cue.gain_db, GAIN_DB_MIN, GAIN_DB_MAX) : 0.0;

  detail::VoiceParams params;
  params.path = cue.file_path;
  params.source = file;
  params.file_channels = file_channels;
  params.start = start;
  params.end = end;
  params.rate = rate;
  params.out_rate = out_rate;
  params.channels = std::min(detail::MAX_OUTPUT_CHANNELS, device.max_output_channels);
  params.fade_in = fade_in;
  params.fade_out = fade_out;
  params.loop = cue.loop;
  params.gain = static_cast<float>(std::pow(10.0, db / 20.0));  // db is clamped above
  params.head = head;
  params.finish_notifier = finish_notifier_;
  auto voice = std::make_shared<detail::Voice>(std::move(params));
  closer.file = nullptr;  // the voice owns it now
  // When this succeeds no decoder thread is started for the voice.
  if (head && voice->prime_from_head()) return voice;
  detail::Voice::start_decoder(voice);
  // Without a head there is no audio yet, so the caller waits for the decoder's first part. With
  // one, the beginning is in memory already and the cue can start while the decoder works on the
  // rest.
  if (!head) {
    if (!voice->wait_ready(START_WAIT_SECONDS)) {
      // The decoder is already working on this voice, so the voice is disposed of before the
      // exception leaves.
      voice->dispose();
      throw std::runtime_error("The audio file is taking too long to read. Copy it to this computer and try again.");
    }
    if (voice->has_error()) {
      voice->dispose();
      throw std::runtime_error(voice->error());
    }
  }
  return voice;
}

void RoutedAudioManager::_drop_dead_stream() {
  // A stream that died while idle is found here rather than by a cue that
  // never sounds; the layers it carried end with it, told as failures.
  if (!stream_ || stream_->active()) return;
  // Marked before the stream closes, so that _collect_layers reports these layers as failed and
  // not as ended.
  for (const auto& l : layers_) l.voice->set_error_if_empty(&MSG_NOT_RESPONDING);
  _close_stream();
}

std::shared_ptr<detail::Voice> RoutedAudioManager::_voice_on_stream(const CueRequest& cue, bool others_sound) {
  if (others_sound && stream_ && stream_->active()) {
    // Another stream would cut the cues that play on: the new cue joins theirs.
    return _make_voice(cue, stream_->device(), stream_->mixer().rate());
  }
  // A pinned route is looked up afresh: the default sink may have moved
  // since its stream opened.
  const AudioOutput device = stream_ && !pin_to_sink_ ? stream_->device() : _route_device();
  const int out_rate = _output_rate(device);
  // Made before the stream is touched: a file that cannot be read then fails without closing or
  // reopening the output.
  auto voice = _make_voice(cue, device, out_rate);
  try {
    _ensure_stream(device, out_rate);
  } catch (...) {
    voice->dispose();
    throw;
  }
  return voice;
}

template <class Change>
void RoutedAudioManager::_add_to_mix(const std::shared_ptr<detail::Voice>& voice, std::optional<Change>& change,
                                     bool keep_current) {
  if (stream_->mixer().add(voice)) return;
  // Every slot still sounds (clicks faster than the ramps end): what is no
  // longer meant to be heard is cut to make room.
  const auto kept = [&](const std::shared_ptr<detail::Voice>& v) {
    // With play() keep_current is false: the current cue and its follow-ups are about to be
    // replaced, so they may be cut. Layers are kept in both cases.
    if (keep_current && v == current_) return true;
    if (keep_current && std::any_of(follows_.begin(), follows_.end(), [&](const auto& f) { return f.voice == v; })) {
      return true;
    }
    return std::any_of(layers_.begin(), layers_.end(), [&](const auto& l) { return l.voice == v; });
  };
  const auto cut = [&] {
    const auto all = stream_->mixer().voices();
    return std::any_of(all.begin(), all.end(), [&](const auto& v) { return !kept(v) && !v->done(); });
  };
  for (const auto& v : stream_->mixer().voices()) {
    // A ramp of 0 frames ends the voice at once.
    if (!kept(v)) v->request_ramp(0);
  }
  // The Change is given up for the wait and taken again before the second add, so the caller holds
  // one on return, as it did on entry. That is why it is passed as an optional.
  change.reset();
  for (int i = 0; i < 100 && cut(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stream_->mixer().retire_done();
  change.emplace(*stream_);
  if (!stream_->mixer().add(voice)) throw std::runtime_error(Pa_GetErrorText(paInsufficientMemory));
}

AudioResult RoutedAudioManager::play(const std::string& tile_id, const std::string& file_path, double start_seconds,
                                     std::optional<double> end_seconds, double fade_in_seconds,
                                     double fade_out_seconds, bool loop_playback, double gain_db) {
  return play(CueRequest{tile_id, file_path, start_seconds, end_seconds, fade_in_seconds, fade_out_seconds,
                         loop_playback, gain_db});
}

// Checked before a stream or voice is touched, so a refused cue leaves what is playing as it is.
AudioResult RoutedAudioManager::_refuse_cue(const CueRequest& cue) const {
  if (!available()) return {false, initialization_error()};
  if (is_blank(cue.file_path) || !is_usable_audio_file(cue.file_path)) {
    return {false, "The selected audio file could not be found."};
  }
  return {true, ""};
}

template <class Place>
AudioResult RoutedAudioManager::_start_voice(const CueRequest& cue, bool others_sound, bool keep_current,
                                             Place place) {
  // The path play() and play_layer() share. `place` runs once the voice is in the mix and does the
  // bookkeeping for what it replaces, with the ramp to use. Opening the file and the output come
  // before it, so a failure there leaves current_, follows_ and layers_ holding the same cues.
  std::shared_ptr<detail::Voice> voice;
  try {
    _drop_dead_stream();
    voice = _voice_on_stream(cue, others_sound);
    // If the stream can rewrite audio it has already queued, the new voice needs that many frames
    // ready before it joins. With 0 there is no wait.
    if (const int64_t ahead = stream_->rewrite_frames()) voice->wait_queued(ahead, START_WAIT_SECONDS);
    stream_->mixer().retire_done();
    // A paused cue is silent: it ends at once instead of sounding again for
    // the length of a ramp.
    const int64_t ramp = stream_->mixer().paused() ? 0 : _ramp_frames();
    std::optional<detail::OutputStream::Change> change(*stream_);
    _add_to_mix(voice, change, keep_current);
    // The new cue is already mixed; what it replaces ramps out beside it.
    place(voice, ramp);
    // The pause belongs to the whole mixer, so a layer started over a paused current cue lets that
    // cue sound again too.
    stream_->mixer().set_paused(false);
    return {true, ""};
  } catch (const detail::ServerNotResponding&) {
    // Caught ahead of the general case, from which this type derives, to give the operator the
    // advice to reconnect and not libpulse's detail.
    if (voice) voice->dispose();
    return {false, MSG_NOT_RESPONDING};
  } catch (const std::exception& e) {
    if (voice) voice->dispose();
    return {false, std::string("Vantrel could not play that audio. ") + e.what()};
  }
}

AudioResult RoutedAudioManager::play(const CueRequest& cue) {
  if (AudioResult refused = _refuse_cue(cue); !refused.ok) return refused;
  // The old current cue does not count as another sound, since it is being replaced. If layers
  // play on, the new cue has to join their stream.
  return _start_voice(cue, !layers_.empty(), /*keep_current=*/false,
                      [&](const std::shared_ptr<detail::Voice>& voice, int64_t ramp) {
                        // A follow-up that took over a moment ago (not yet
                        // learned) is what sounds: it ramps out like the cue
                        // it followed.
                        if (current_ && current_ != voice) current_->request_ramp(ramp);
                        for (const auto& f : follows_) f.voice->request_ramp(ramp);
                        follows_.clear();
                        // Comes after the ramps, as it overwrites current_.
                        _set_current(voice, cue);
                        last_playback_error_.clear();
                      });
}

AudioResult RoutedAudioManager::play_layer(const CueRequest& cue) {
  if (AudioResult refused = _refuse_cue(cue); !refused.ok) return refused;
  const auto same = [&] {
    return std::find_if(layers_.begin(), layers_.end(), [&](const auto& l) { return l.cue.tile_id == cue.tile_id; });
  };
  // A tile has at most one layer, so restarting it does not raise the count and is allowed even at
  // the limit.
  if (same() == layers_.end() && cues_playing() >= MAX_PLAYING_CUES) return {false, TOO_MANY_CUES_MESSAGE};
  return _start_voice(cue, current_ || !layers_.empty(), /*keep_current=*/true,
                      [&](const std::shared_ptr<detail::Voice>& voice, int64_t ramp) {
                        // A restart: the tile's earlier sound ramps out beside the new one.
                        if (const auto it = same(); it != layers_.end()) {
                          it->voice->request_ramp(ramp);
                          layers_.erase(it);
                        }
                        layers_.push_back({voice, cue});
                      });
}

bool RoutedAudioManager::stop_tile(const std::string& tile_id) {
  if (tile_id.empty()) return false;
  // A follow-up that has just taken over is what this tile's stop means.
  _take_hand_overs();
  const std::vector<TileVoice> of_tile = _voices_of(tile_id);
  const auto role_of = [&](TileVoice::Role role) {
    return std::find_if(of_tile.begin(), of_tile.end(), [&](const TileVoice& t) { return t.role == role; });
  };
  // The current cue comes before a layer of the same tile, so one call stops one of them. Its
  // armed follow-ups go with it. A tile that is merely armed is not stopped and gives false.
  if (role_of(TileVoice::Role::Current) != of_tile.end()) {
    _stop_current();
    return true;
  }
  const auto layer = role_of(TileVoice::Role::Layer);
  if (layer == of_tile.end()) return false;
  if (stream_) {
    detail::OutputStream::Change change(*stream_);
    layer->voice->request_ramp(stream_->mixer().paused() ? 0 : _ramp_frames());
  }
  // The index is still right because nothing has changed layers_ since _voices_of ran; the
  // hand-overs were taken before that.
  layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(layer->index));
  return true;
}

int RoutedAudioManager::cues_playing() const {
  // Armed follow-ups do not count, as they are not heard yet.
  return (current_ ? 1 : 0) + static_cast<int>(layers_.size());
}

bool RoutedAudioManager::tile_playing(const std::string& tile_id) const {
  if (tile_id.empty()) return false;
  const std::vector<TileVoice> of_tile = _voices_of(tile_id);
  // A follow-up counts once it has taken over as the current cue.
  return std::any_of(of_tile.begin(), of_tile.end(),
                     [](const TileVoice& t) { return t.role != TileVoice::Role::FollowUp; });
}

std::vector<CueProgress> RoutedAudioManager::layers() const {
  std::vector<CueProgress> out;
  for (const auto& l : layers_) {
    const auto& p = l.voice->params();
    // Positions are frames from the start of the file. With a rate of 44100, start 44100, end
    // 132300 and position 88200, the result is position 2.0, elapsed 1.0, remaining 1.0 and
    // duration 2.0.
    const int64_t at = l.voice->position();
    const auto seconds = [&](int64_t frames) {
      return round_ms(static_cast<double>(std::max<int64_t>(0, frames)) / p.rate);
    };
    out.push_back({l.cue.tile_id, true, p.loop, seconds(at), seconds(at - p.start), seconds(p.end - at),
                   seconds(p.end - p.start)});
  }
  return out;
}

void RoutedAudioManager::_collect_layers() {
  for (auto it = layers_.begin(); it != layers_.end();) {
    const auto& v = it->voice;
    // Asked before done(), so that a voice that failed is reported as failed even if it is also
    // done.
    if (v->has_error()) {
      events_.push_back({PlaybackEvent::Kind::Failed, it->cue.tile_id, "", v->error()});
    } else if (v->done()) {
      events_.push_back({PlaybackEvent::Kind::Ended, it->cue.tile_id, "", ""});
    } else {
      ++it;
      continue;
    }
    // erase returns the next element, which is why the loop header has no step of its own.
    it = layers_.erase(it);
  }
}

AudioResult RoutedAudioManager::queue_follow_up(const CueRequest& cue) {
  if (!current_ || !stream_ || current_->done()) return {false, "No audio is playing right now."};
  if (current_->params().loop) return {false, "A looping cue has no end to follow."};
  if (is_blank(cue.file_path) || !is_usable_audio_file(cue.file_path)) {
    return {false, "The selected audio file could not be found."};
  }
  // The old chain goes only after the checks, so a refused cue leaves it armed. If arming fails
  // after this, the chain stays empty.
  clear_follow_up();
  return _arm_after(current_, cue);
}

AudioResult RoutedAudioManager::append_follow_up(const CueRequest& cue) {
  if (follows_.empty()) return queue_follow_up(cue);
  if (!can_append_follow_up()) return {false, "A looping cue has no end to follow."};
  // Refers into follows_, so _arm_after must be finished with its predecessor before its
  // push_back, which may move the elements.
  const std::shared_ptr<detail::Voice>& tail = follows_.back().voice;
  // Stopped or failed before it was heard: nothing after it may sound.
  if (tail->done() && !tail->ended()) return {false, "No audio is playing right now."};
  if (is_blank(cue.file_path) || !is_usable_audio_file(cue.file_path)) {
    return {false, "The selected audio file could not be found."};
  }
  return _arm_after(tail, cue);
}

bool RoutedAudioManager::can_append_follow_up() const {
  if (follows_.empty()) return current_ && !current_->params().loop;
  // The next cue would follow the last one in the chain, so that is the one that must have an end.
  return !follows_.back().voice->params().loop;
}

double RoutedAudioManager::armed_follow_up_seconds() const {
  double seconds = 0.0;
  for (const auto& f : follows_) {
    const auto& p = f.voice->params();
    // Each length is taken at its own file's rate: 88200 frames at 44100 and 96000 at 48000 make 4
    // seconds. A looping cue has no length to add.
    if (!p.loop) seconds += static_cast<double>(p.end - p.start) / p.rate;
  }
  return seconds;
}

// Puts the voice in the mixer now, tied to its predecessor, so the later start does not depend on
// this thread being on time. It needs an open stream and uses that stream's device and rate, since
// both voices must be in the same mix.
AudioResult RoutedAudioManager::_arm_after(const std::shared_ptr<detail::Voice>& predecessor,
                                           const CueRequest& cue) {
  try {
    auto voice = _make_voice(cue, stream_->device(), stream_->mixer().rate());
    // Tied before it is added, so the mixer does not see it as a voice of its own.
    voice->follow(predecessor);
    if (const int64_t ahead = stream_->rewrite_frames()) voice->wait_queued(ahead, START_WAIT_SECONDS);
    stream_->mixer().retire_done();
    detail::OutputStream::Change change(*stream_);
    // A full mixer is an error here. Unlike _add_to_mix, nothing gets cut for a cue that is not
    // due yet.
    if (!stream_->mixer().add(voice)) {
      voice->dispose();
      throw std::runtime_error(Pa_GetErrorText(paInsufficientMemory));
    }
    follows_.push_back({std::move(voice), cue});
    return {true, ""};
  } catch (const std::exception& e) {
    return {false, std::string("Vantrel could not play that audio. ") + e.what()};
  }
}

void RoutedAudioManager::clear_follow_up() {
  std::optional<detail::OutputStream::Change> change;
  if (stream_) change.emplace(*stream_);
  // A ramp on a follow-up not yet heard ends it before its first sample.
  const int64_t ramp = stream_ && stream_->mixer().paused() ? 0 : _ramp_frames();
  for (const auto& f : follows_) f.voice->request_ramp(ramp);
  follows_.clear();
}

// Catches up with what the mixer has already done: the current cue ran to its end and the first
// follow-up has started. It loops because several short cues may have passed since the last call;
// for A, B, C it reports B after A and then C after B.
void RoutedAudioManager::_take_hand_overs() {
  while (current_ && current_->ended() && !follows_.empty() && follows_.front().voice->started()) {
    ArmedFollowUp next = std::move(follows_.front());
    follows_.erase(follows_.begin());
    // Pushed before _set_current, which overwrites the tile id of the cue that handed over.
    events_.push_back({PlaybackEvent::Kind::HandedOver, next.cue.tile_id, current_tile_id_, ""});
    _set_current(next.voice, next.cue);
  }
}

void RoutedAudioManager::_stop_current() {
  // Layers play on, and no event is pushed; _end_playback adds one where the end has to be
  // reported.
  clear_follow_up();
  if (stream_ && current_) {
    detail::OutputStream::Change change(*stream_);
    current_->request_ramp(stream_->mixer().paused() ? 0 : _ramp_frames());
  }
  current_.reset();
  _clear_idle_state();
  last_playback_error_.clear();
}

void RoutedAudioManager::stop() {
  clear_follow_up();
  // Only the list is emptied here. The voices are still in the mixer, and the loop below ramps
  // them out from there.
  layers_.clear();
  if (stream_) {
    detail::OutputStream::Change change(*stream_);
    // A paused voice is silent already; it ends at once instead of ramping
    // what was heard before the pause.
    const int64_t ramp = stream_->mixer().paused() ? 0 : _ramp_frames();
    for (const auto& v : stream_->mixer().voices()) v->request_ramp(ramp);
    // Lifted after the ramp was chosen, as that choice depends on the pause.
    stream_->mixer().set_paused(false);
    stream_->mixer().retire_done();
  }
  current_.reset();
  _clear_idle_state();
  last_playback_error_.clear();
}

void RoutedAudioManager::stop_and_close() {
  clear_follow_up();
  layers_.clear();
  current_.reset();
  // Voices still sounding make the close drop the device's buffer at once.
  _close_stream();
  _clear_idle_state();
  last_playback_error_.clear();
}

void RoutedAudioManager::fade_all(double seconds) {
  if (!stream_) return;
  detail::OutputStream::Change change(*stream_);
  const auto voices = stream_->mixer().voices();
  // A cue started during a fade is not fading yet: it gets the fade, and only
  // a call while everything fades already stops at once.
  if (is_fading() && std::all_of(voices.begin(), voices.end(), [](const auto& v) { return v->done() || v->fading(); })) {
    // The second call while everything fades: the long fades are replaced by the short stop ramp.
    clear_follow_up();
    for (const auto& v : voices) v->request_ramp(_ramp_frames());
    return;
  }
  // A follow-up that has just taken over is the cue that fades.
  _take_hand_overs();
  // Falls back to one second, before the limits are applied.
  if (!std::isfinite(seconds)) seconds = 1.0;
  seconds = std::clamp(seconds, FADE_ALL_MIN_SECONDS, FADE_ALL_MAX_SECONDS);
  const auto frames = static_cast<int64_t>(std::llround(seconds * stream_->mixer().rate()));
  // Nothing is heard during a pause, so there is nothing to fade and the cues end at once.
  if (stream_->mixer().paused()) {
    stop();
    return;
  }
  // Armed follow-ups get the fade too: one not yet heard then never starts,
  // and one starting in this very moment fades with the rest.
  for (const auto& v : stream_->mixer().voices()) v->request_ramp(frames, true);
  // current_ and the layers stay in place, so the fading cues still count as playing until
  // refresh_playback_state finds them done. The follow-ups leave the list, since they can no
  // longer take over.
  follows_.clear();
}

bool RoutedAudioManager::is_fading() const {
  if (!stream_) return false;
  const auto voices = stream_->mixer().voices();
  return std::any_of(voices.begin(), voices.end(), [](const auto& v) { return v->fading() && !v->done(); });
}

void RoutedAudioManager::shutdown() {
  preroll_->clear();
  if (stream_ && stream_->active() && stream_->mixer().any_sounding()) {
    stop();
    // Up to 200 rounds of 1 ms let the stop ramp be mixed before the stream closes.
    for (int i = 0; i < 200 && stream_->mixer().any_sounding(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  stop();
  _close_stream();
  // Stopped after the stream, whose voices share this notifier.
  finish_notifier_->stop();
  // A hung output's close ends once its server answers again; the program
  // does not wait long for that at its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const auto& closed : abandoned_) {
    while (!closed->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  abandoned_.clear();
}

void RoutedAudioManager::preroll(const std::vector<CueRequest>& cues) {
  std::vector<detail::PrerollCache::Key> keys;
  keys.reserve(cues.size());
  for (const CueRequest& c : cues) {
    // The path and the exact start make the key, so a cue prepared at 1.0 does not serve a play at
    // 1.0001. The order of the cues is the order of decoding.
    if (!is_blank(c.file_path)) keys.emplace_back(c.file_path, c.start_seconds);
  }
  preroll_->set(keys);
}

void RoutedAudioManager::drop_preroll() { preroll_->clear(); }

std::size_t RoutedAudioManager::preroll_bytes() const { return preroll_->bytes(); }

bool RoutedAudioManager::has_preroll(const std::string& file_path, double start_seconds) const {
  return preroll_->find(file_path, start_seconds) != nullptr;
}

// Leaves an empty list behind, so each event is handed out once.
std::vector<PlaybackEvent> RoutedAudioManager::take_events() { return std::exchange(events_, {}); }

void RoutedAudioManager::set_finished_listener(std::function<void()> listener) {
  finish_notifier_->set_listener(std::move(listener));
}

RoutedAudioManager::PlaybackHealth RoutedAudioManager::playback_health() const {
  if (!current_ && layers_.empty()) return {};
  PlaybackHealth health;
  const auto add = [&](const detail::Voice& v) {
    // The voices share one stream, so the largest underrun count is taken and one underrun is not
    // counted per voice. Starved frames are each voice's own and add up: voices with 2 and 3
    // underruns and 100 and 50 starved frames give 3 and 150.
    health.underrun_flags = std::max(health.underrun_flags, v.underrun_flags_total());
    health.starved_frames += v.starved_frames_total();
  };
  if (current_) add(*current_);
  for (const auto& l : layers_) add(*l.voice);
  if (stream_) {
    health.server_underflows = stream_->server_underflows();
    health.clipped_samples = stream_->mixer().clipped_samples();
  }
  return health;
}

// Speaks of the current cue alone: with nothing but layers playing it says "stopped". An error is
// asked for first, so that a failed voice does not pass for a finished one.
std::string RoutedAudioManager::get_playback_mode() const {
  if (!current_) return "stopped";
  if (current_->has_error()) return "error";
  if (current_->done()) return "stopped";
  return stream_ && stream_->mixer().paused() ? "paused" : "playing";
}

bool RoutedAudioManager::is_playing() const { return get_playback_mode() == "playing"; }
bool RoutedAudioManager::is_paused() const { return get_playback_mode() == "paused"; }

AudioResult RoutedAudioManager::pause() {
  if (get_playback_mode() != "playing") return {false, "No audio is playing right now."};
  detail::OutputStream::Change change(*stream_);
  // Holds the whole mixer, so layers pause along with the current cue, which is the one that
  // decides whether a pause is possible.
  stream_->mixer().set_paused(true);
  return {true, ""};
}

AudioResult RoutedAudioManager::resume() {
  if (get_playback_mode() != "paused") return {false, "No paused audio is available to resume."};
  detail::OutputStream::Change change(*stream_);
  stream_->mixer().set_paused(false);
  return {true, ""};
}

std::optional<double> RoutedAudioManager::get_playback_position() const {
  if (!current_) return std::nullopt;
  // Measured from the start of the file, not of the segment, at the file's rate.
  return round_ms(static_cast<double>(current_->position()) / current_->params().rate);
}

std::optional<double> RoutedAudioManager::get_segment_elapsed() const {
  if (!current_) return std::nullopt;
  const auto& p = current_->params();
  // A position before the segment's start counts as 0.
  return round_ms(static_cast<double>(std::max<int64_t>(0, current_->position() - p.start)) / p.rate);
}

std::optional<double> RoutedAudioManager::get_segment_remaining() const {
  if (!current_) return std::nullopt;
  const auto& p = current_->params();
  return round_ms(static_cast<double>(std::max<int64_t>(0, p.end - current_->position())) / p.rate);
}

std::optional<double> RoutedAudioManager::get_segment_duration() const {
  if (!current_) return std::nullopt;
  const auto& p = current_->params();
  // The length of one pass; for a looping cue the repeats do not count.
  return round_ms(static_cast<double>(p.end - p.start) / p.rate);
}

void RoutedAudioManager::_end_playback(const std::string& error, PlaybackEvent::Kind kind,
                                       const std::string& tile_id) {
  PlaybackEvent event;
  event.kind = kind;
  event.tile_id = tile_id;
  event.message = error;
  // Clears last_playback_error_, so the new error is stored after it. Its tile id and text are
  // already copied into the event.
  _stop_current();
  last_playback_error_ = error;
  events_.push_back(std::move(event));
}

void RoutedAudioManager::_abandon_stream() {
  if (!stream_) return;
  // Moving it out leaves stream_ empty, so the next cue opens a fresh output.
  std::shared_ptr<detail::OutputStream> hung(std::move(stream_));
  // Shared between the thread and shutdown(), which waits on it; the flag stays valid whichever of
  // the two is done with it first.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  abandoned_.push_back(closed);
  std::thread([hung, closed]() mutable {
    const auto voices = hung->mixer().voices();
    hung.reset();
    for (const auto& v : voices) v->dispose();
    closed->store(true, std::memory_order_release);
  }).detach();
}

bool RoutedAudioManager::_output_stalled(int64_t now_ns) {
  // Watches one sounding voice, the current cue or else the first layer that sounds, and the
  // stream's count of mixed frames. If either changes between two calls the clock starts again.
  // The stored voice pointer is compared and not followed, so it may outlive its voice.
  const detail::Voice* watched = nullptr;
  if (stream_ && current_ && current_->started() && !current_->done()) watched = current_.get();
  for (const auto& l : layers_) {
    if (stream_ && !watched && l.voice->started() && !l.voice->done()) watched = l.voice.get();
  }
  const bool sounding = watched != nullptr;
  const uint64_t frames = sounding ? stream_->mixed_frames() : 0;
  if (!sounding || frames != watched_frames_ || watched != watched_voice_) {
    watched_voice_ = watched;
    watched_frames_ = frames;
    watched_since_ns_ = now_ns;
    return false;
  }
  // Only on an output that has taken half a second of audio already: a
  // fresh stream on a sound server may wait a second or two before it asks
  // for more than its first fill.
  const auto taken = static_cast<uint64_t>(stream_->mixer().rate() / 2);
  return frames >= taken &&
         std::chrono::nanoseconds(now_ns - watched_since_ns_) > std::chrono::duration<double>(OUTPUT_WATCHDOG_SECONDS);
}

// Returns true when the current cue ended or failed in this call; layers and hand-overs show up as
// events alone. The outputs are checked first, so that errors set on voices there are reported as
// failures further down.
bool RoutedAudioManager::refresh_playback_state() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (_output_stalled(now)) {
    // Nothing sounds however long the show waits for this output.
    if (current_) current_->set_error_if_empty(&MSG_NOT_RESPONDING);
    for (const auto& f : follows_) f.voice->set_error_if_empty(&MSG_NOT_RESPONDING);
    for (const auto& l : layers_) l.voice->set_error_if_empty(&MSG_NOT_RESPONDING);
    _abandon_stream();
    // Forgets the voice on the abandoned output, so the next check starts its clock anew.
    watched_voice_ = nullptr;
  }
  if (stream_ && !stream_->active()) {
    // The device went away (or the stream failed): every voice of this
    // engine ends with it, and the next play opens the route afresh.
    if (current_ && !current_->ended()) current_->set_error_if_empty(&MSG_NOT_RESPONDING);
    for (const auto& f : follows_) f.voice->set_error_if_empty(&MSG_NOT_RESPONDING);
    for (const auto& l : layers_) {
      if (!l.voice->ended()) l.voice->set_error_if_empty(&MSG_NOT_RESPONDING);
    }
    _close_stream();
  }
  if (stream_) {
    stream_->mixer().retire_done();
    if (stream_->mixer().any_sounding() || current_ || !layers_.empty()) {
      // Pushed forward while there is sound, a current cue or a layer, so the idle time counts
      // from the end of the last one.
      idle_since_ns_ = now;
    } else if (std::chrono::nanoseconds(now - idle_since_ns_) >
               std::chrono::duration<double>(IDLE_CLOSE_SECONDS)) {
      _close_stream();
    }
  }
  // Done before the early return below, since layers can play without a current cue.
  _collect_layers();
  if (!current_) return false;
  const std::string tile = current_tile_id_;
  if (current_->has_error()) {
    _end_playback(current_->error(), PlaybackEvent::Kind::Failed, tile);
    return true;
  }
  if (current_->ended()) {
    if (!follows_.empty()) {
      const ArmedFollowUp& next = follows_.front();
      if (next.voice->has_error()) {
        // Copied because `next` refers into follows_, which _end_playback empties before it uses
        // its arguments for the last time.
        const std::string error = next.voice->error();
        const std::string next_tile = next.cue.tile_id;
        _end_playback(error, PlaybackEvent::Kind::Failed, next_tile);
        return true;
      }
      if (!next.voice->started() && !next.voice->done()) return false;  // starts in the buffer being mixed
      if (next.voice->started()) {
        _take_hand_overs();
        // The recursion ends because each round takes at least one follow-up off the list.
        return refresh_playback_state();  // a very short follow-up may be over already
      }
      clear_follow_up();  // ended unheard: nothing behind it sounds either
    }
    // Reached by a cue with no follow-up, or with one that ended unheard.
    _end_playback("", PlaybackEvent::Kind::Ended, tile);
    return true;
  }
  if (current_->done()) {
    // Faded out by Fade All.
    _end_playback("", PlaybackEvent::Kind::Ended, tile);
    return true;
  }
  return false;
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
  // The larger of the two lengths counts, and a missing declared one counts as 0: 440000 frames
  // found and 441000 declared at 44100 give 10 seconds.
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
    // libsndfile counts in frames, so the buffer needs room for a block of frames times the
    // channels.
    std::vector<float> buffer(static_cast<std::size_t>(VALIDATE_BLOCK_FRAMES) * info.channels);
    for (;;) {
      // Asked before each block, so a cancel takes effect after one block at most.
      if (cancelled && cancelled()) return {std::nullopt, "Audio check cancelled."};
      const sf_count_t got = sf_readf_float(closer.file, buffer.data(), VALIDATE_BLOCK_FRAMES);
      // A read error ends the loop like the end of the file does. It then shows as missing frames
      // in the check below.
      if (got <= 0) break;
      // Only the part just read is checked, since the rest of the buffer still holds an earlier
      // block after a short read.
      if (check_finite && !detail::all_finite(buffer.data(), static_cast<std::size_t>(got) * info.channels)) {
        return {std::nullopt, "The audio file contains invalid samples."};
      }
      frames_read += got;
    }
    if (frames_read < expected) return {std::nullopt, "The audio file ended unexpectedly and may be damaged."};
    // The length comes from the frames that were really decoded, which may be more than expected
    // but not fewer.
    return {round_ms(static_cast<double>(frames_read) / info.samplerate), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Vantrel could not decode that audio file. ") + e.what()};
  }
}

}  // namespace vantrel
