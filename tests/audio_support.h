#pragma once
// Helpers for the audio tests: make real files with sox/lame/oggenc (or
// libsndfile where a float file with chosen samples is needed), run a command
// without a shell, record what a virtual output played from its sink monitor
// with parec, and measure levels in a recording.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "core/audio/audio_outputs.h"
#include "leak_suppressions.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) && !defined(VANTREL_ASAN_HOOKS_DEFINED)
#define VANTREL_ASAN_HOOKS_DEFINED
// Full stacks are needed to see the dlopen path of ALSA's plugins (see
// leak_suppressions.h). (Each test program includes this header from one
// file only.)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return VANTREL_LSAN_SUPPRESSIONS; }
#endif
#if defined(__SANITIZE_THREAD__)
// PulseAudio (behind ALSA's pulse plugin) is not instrumented and hands
// memory between its own thread and the callers' threads through
// synchronisation ThreadSanitizer cannot see. Only reports with PulseAudio's
// code in a stack are suppressed; our own accesses are still checked.
// Likewise JACK's lock-free ring buffer, through which RtMidi hands MIDI
// between JACK's process thread and ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so.0\nrace:libpulsecommon-16.1.so\nrace:libasound_module_pcm_pulse.so\n"
         "race:jack_ringbuffer_*\n";
}
#endif

namespace vantrel::testing {

// What an engine says when its output stops taking audio.
inline const std::string NOT_RESPONDING =
    "The selected audio output stopped responding. Reconnect it and choose the output again.";

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Runs argv[0] found on PATH with the given arguments; no shell involved.
inline CommandResult run_command(const std::vector<std::string>& argv) {
  TempDir dir;
  const auto log = dir / "out.txt";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file_bytes(log)};
}

inline void must_run(const std::vector<std::string>& argv) {
  const CommandResult r = run_command(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(r.exit_code) + "): " + line + "\n" + r.output);
  }
}

// True when the virtual outputs of tools/audio-sandbox are reachable.
inline bool audio_sandbox_running() {
  return std::getenv("PULSE_SERVER") != nullptr && run_command({"pactl", "info"}).exit_code == 0;
}

// sox arguments for one segment of a sine of `freq` Hz at peak `amplitude`.
struct ToneSegment {
  double seconds;
  double amplitude;
  double freq = 1000.0;
};

// Writes a 16-bit WAV of consecutive sine segments with sox.
inline std::filesystem::path make_tone_wav(const std::filesystem::path& path, const std::vector<ToneSegment>& parts,
                                           int rate = 44100, int channels = 1) {
  std::vector<std::filesystem::path> pieces;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto piece = path.parent_path() / (path.stem().string() + "-part" + std::to_string(i) + ".wav");
    // A sine of amplitude 0 is silence; sox's "vol" scales the full-scale sine.
    must_run({"sox", "-D", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", piece.string(),
              "synth", std::to_string(parts[i].seconds), "sine", std::to_string(parts[i].freq), "vol",
              std::to_string(parts[i].amplitude)});
    pieces.push_back(piece);
  }
  if (pieces.size() == 1) {
    std::filesystem::rename(pieces[0], path);
  } else {
    std::vector<std::string> argv = {"sox"};
    for (const auto& p : pieces) argv.push_back(p.string());
    argv.push_back(path.string());
    must_run(argv);
    for (const auto& p : pieces) std::filesystem::remove(p);
  }
  return path;
}

// The id of the output with this device name ("house_speakers",
// "operator_phones" of the virtual outputs; "live" for the sink), on the
// given host API when one is named; empty when there is none.
inline std::string output_id_named(const std::string& name, const std::string& hostapi = {}) {
  for (const AudioOutput& device : list_output_devices()) {
    if (device.name == name && (hostapi.empty() || device.hostapi == hostapi)) return device.id;
  }
  return {};
}

// The settings file an earlier run of the window left in `data_folder`: the
// live output on `house` at full volume, the walkthrough seen, and `more`
// (further members as JSON text, each after a comma).
inline void write_live_settings(const std::filesystem::path& data_folder, const std::string& house,
                                const std::string& more = "") {
  std::filesystem::create_directories(data_folder);
  write_file_bytes(data_folder / "settings.json",
                   "{\"live_output_id\": \"" + house + "\", \"volume\": 1.0, \"walkthrough_version_seen\": 1" + more +
                       "}");
}

// Encodes a WAV to MP3 (lame, constant bit rate) or OGG (oggenc).
inline std::filesystem::path encode_mp3(const std::filesystem::path& wav, const std::filesystem::path& mp3) {
  must_run({"lame", "--quiet", "-b", "192", wav.string(), mp3.string()});
  return mp3;
}
inline std::filesystem::path encode_ogg(const std::filesystem::path& wav, const std::filesystem::path& ogg) {
  must_run({"oggenc", "--quiet", "-q", "6", wav.string(), "-o", ogg.string()});
  return ogg;
}

// `samples` of white noise peaking at `level`, going on from `seed`. A piece
// of noise fits in one place only, so a gap or an overlap at a join shows
// against the plain concatenation.
inline std::vector<float> noise(std::size_t samples, float level, uint32_t& seed) {
  std::vector<float> x(samples);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return x;
}

// Writes float samples (interleaved) as a 32-bit float WAV with libsndfile.
// `subtype` SF_FORMAT_PCM_16 for what lame encodes: it reads a float WAV as
// louder than full scale, and the MP3 then clips where it is played.
inline void write_float_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate,
                            int channels, int subtype = SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(std::string("sf_open for writing failed: ") + sf_strerror(nullptr));
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

// A stereo float WAV of `seconds` of noise() at `level`.
inline void write_noise_wav(const std::filesystem::path& path, double seconds, float level, uint32_t& seed,
                            int rate = 44100) {
  write_float_wav(path, noise(static_cast<std::size_t>(rate * seconds) * 2, level, seed), rate, 2);
}

// Cuts a file down to `keep` bytes (a damaged copy).
inline void truncate_copy(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t keep) {
  std::string bytes = read_file_bytes(from);
  bytes.resize(std::min(bytes.size(), keep));
  write_file_bytes(to, bytes);
}

// Samples of a WAV as floats, interleaved.
struct Recording {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;

  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
  float at(std::size_t frame, int channel) const { return samples[frame * channels + channel]; }

  // Peak of |x| over channel `channel` in frames [from, to).
  float peak(int channel, std::size_t from = 0, std::size_t to = SIZE_MAX) const {
    float p = 0.0f;
    to = std::min(to, frames());
    for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(at(i, channel)));
    return p;
  }

  // Sine amplitude estimated from RMS over frames [from, to) (RMS × √2).
  double amplitude(int channel, std::size_t from, std::size_t to) const {
    to = std::min(to, frames());
    if (to <= from) return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(at(i, channel)) * at(i, channel);
    return std::sqrt(sum / static_cast<double>(to - from)) * std::sqrt(2.0);
  }

  // Sine amplitude in windows of `window` frames: the level envelope.
  std::vector<double> envelope(int channel, std::size_t window) const {
    std::vector<double> env;
    for (std::size_t i = 0; i + window <= frames(); i += window) env.push_back(amplitude(channel, i, i + window));
    return env;
  }

  // True when the signal drops out inside its active span: at least 2 ms of
  // exact silence between the first and last sounding frame. The virtual
  // sink does this when the machine is overloaded.
  bool has_dropout(int channel) const {
    const auto [first, last] = active_span(channel, 1e-3f);
    std::size_t run = 0;
    for (std::size_t i = first; i < last; ++i) {
      run = std::fabs(at(i, channel)) < 1e-6f ? run + 1 : 0;
      if (run >= static_cast<std::size_t>(rate / 500)) return true;
    }
    return false;
  }

  // First and one-past-last frame whose |x| exceeds `threshold` (0,0 if none).
  std::pair<std::size_t, std::size_t> active_span(int channel, float threshold) const {
    std::size_t first = SIZE_MAX, last = 0;
    for (std::size_t i = 0; i < frames(); ++i) {
      if (std::fabs(at(i, channel)) > threshold) {
        first = std::min(first, i);
        last = i + 1;
      }
    }
    return first == SIZE_MAX ? std::pair<std::size_t, std::size_t>{0, 0} : std::pair{first, last};
  }
};

inline Recording read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read recording " + path.string() + ": " + sf_strerror(nullptr));
  Recording r;
  r.rate = info.samplerate;
  r.channels = info.channels;
  r.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(f, r.samples.data(), info.frames);
  r.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * info.channels);
  sf_close(f);
  return r;
}

// Records a sink monitor ("live.monitor") to a float WAV while alive.
class MonitorRecorder {
 public:
  MonitorRecorder(const std::string& source, std::filesystem::path file, int rate = 44100)
      : file_(std::move(file)) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<std::string> argv = {"parec",        "-d",          source,
                                       "--rate",       std::to_string(rate), "--channels",
                                       "2",            "--format",    "float32le",
                                       "--latency-msec", "10",        "--file-format=wav",
                                       file_.string()};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // Recording starts a little after the process: wait for audio data to flow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::exists(file_, ec) && std::filesystem::file_size(file_, ec) > 44 + 8 * 4410) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~MonitorRecorder() { stop(); }
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  // Ends the recording (parec finishes the WAV header on SIGINT) and reads it.
  Recording finish() {
    stop();
    return read_wav(file_);
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// One playback stream on the sound server, as `pactl list sink-inputs` tells.
struct SinkInput {
  std::string index;
  std::string sink;        // the sink's index
  std::string client;      // the client's index
  std::string spec;        // "float32le 2ch 44100Hz"
  std::string process_id;  // of the program that opened it
};

// Every playback stream on the server. The labels are translated, hence
// LC_ALL=C.
inline std::vector<SinkInput> sink_inputs() {
  std::vector<SinkInput> streams;
  std::istringstream lines(run_command({"env", "LC_ALL=C", "pactl", "list", "sink-inputs"}).output);
  const auto value = [](const std::string& text) {
    const auto from = text.find_first_not_of(" ", text.find(':') + 1);
    return from == std::string::npos ? std::string() : text.substr(from);
  };
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (text.rfind("Sink Input #", 0) == 0) {
      streams.push_back({text.substr(12), "", "", "", ""});
    } else if (streams.empty()) {
      continue;
    } else if (text.rfind("Sink:", 0) == 0) {
      streams.back().sink = value(text);
    } else if (text.rfind("Client:", 0) == 0) {
      streams.back().client = value(text);
    } else if (text.rfind("Sample Specification:", 0) == 0) {
      streams.back().spec = value(text);
    } else if (text.rfind("application.process.id = \"", 0) == 0) {
      const std::string quoted = text.substr(25);
      streams.back().process_id = quoted.substr(1, quoted.size() - 2);
    }
  }
  return streams;
}

// Adds a null sink and an ALSA device naming it while PortAudio runs, and
// takes both away again at the end.
class ExtraOutput {
 public:
  ExtraOutput(const std::string& sink, const std::string& pcm) : sink_(sink), pcm_(pcm) {
    asoundrc_ = std::filesystem::path(std::getenv("HOME")) / ".asoundrc";
    original_ = read_file_bytes(asoundrc_);
    const auto r = run_command({"pactl", "load-module", "module-null-sink", "sink_name=" + sink});
    if (r.exit_code != 0) throw std::runtime_error("pactl load-module failed: " + r.output);
    module_ = r.output.substr(0, r.output.find_first_of("\r\n"));
    write_asoundrc(original_ + "\npcm." + pcm + " {\n    type pulse\n    device \"" + sink + "\"\n}\n");
  }
  ~ExtraOutput() {
    remove_sink();
    write_asoundrc(original_);
    vantrel::refresh_output_devices();  // forget the device again
  }
  // Takes the sink away, as a pulled device goes. The server's stock
  // stream rescue would move what played there to another sink; the
  // program's own streams must end instead.
  void remove_sink() {
    if (module_.empty()) return;
    run_command({"pactl", "unload-module", module_});
    module_.clear();
  }
  // The server closes the connections of every program playing to the sink,
  // as when the sound server restarts under a running program.
  void drop_clients() {
    std::string sink_index;
    std::istringstream sinks(run_command({"pactl", "list", "short", "sinks"}).output);
    for (std::string line; std::getline(sinks, line);) {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      if (name == sink_) sink_index = index;
    }
    for (const SinkInput& input : sink_inputs()) {
      if (!sink_index.empty() && input.sink == sink_index) run_command({"pactl", "kill-client", input.client});
    }
  }

 private:
  // Other test programs may read the file meanwhile: replace it whole.
  void write_asoundrc(const std::string& text) {
    const auto tmp = asoundrc_.string() + ".tmp";
    write_file_bytes(tmp, text);
    std::filesystem::rename(tmp, asoundrc_);
  }
  std::string sink_;
  std::string pcm_;
  std::filesystem::path asoundrc_;
  std::string original_;
  std::string module_;
};

// Adds ALSA PCM definitions to the sandbox's .asoundrc while PortAudio
// runs, and takes them away again at the end.
class AsoundrcAddition {
 public:
  explicit AsoundrcAddition(const std::string& text) {
    asoundrc_ = std::filesystem::path(std::getenv("HOME")) / ".asoundrc";
    original_ = read_file_bytes(asoundrc_);
    write(original_ + "\n" + text + "\n");
    vantrel::refresh_output_devices();
  }
  ~AsoundrcAddition() {
    write(original_);
    vantrel::refresh_output_devices();
  }
  AsoundrcAddition(const AsoundrcAddition&) = delete;
  AsoundrcAddition& operator=(const AsoundrcAddition&) = delete;

 private:
  // Other test programs may read the file meanwhile: replace it whole.
  void write(const std::string& text) {
    const auto tmp = asoundrc_.string() + ".tmp";
    write_file_bytes(tmp, text);
    std::filesystem::rename(tmp, asoundrc_);
  }
  std::filesystem::path asoundrc_;
  std::string original_;
};

// Takes one of the sandbox's own sinks (desk, live, phones) away, as an
// unplugged interface goes, and puts it back as it was at the end.
class SandboxSinkRemoved {
 public:
  explicit SandboxSinkRemoved(std::string sink) : sink_(std::move(sink)) {
    std::istringstream modules(run_command({"pactl", "list", "short", "modules"}).output);
    std::string module;
    for (std::string line; std::getline(modules, line);) {
      std::istringstream fields(line);
      std::string id, name, arg;
      fields >> id >> name;
      while (fields >> arg) {
        if (name == "module-null-sink" && arg == "sink_name=" + sink_) module = id;
      }
    }
    if (module.empty()) throw std::runtime_error("no module holds the sandbox's sink " + sink_);
    must_run({"pactl", "unload-module", module});
  }
  ~SandboxSinkRemoved() { restore(); }
  SandboxSinkRemoved(const SandboxSinkRemoved&) = delete;
  SandboxSinkRemoved& operator=(const SandboxSinkRemoved&) = delete;
  void restore() {
    if (restored_) return;
    restored_ = true;
    must_run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_,
              "sink_properties=device.description=" + sink_});
  }

 private:
  std::string sink_;
  bool restored_ = false;
};

// Restarts the sandbox's sound server (every client loses its connection)
// with the same sinks, default and ALSA names.
inline void restart_audio_sandbox() {
  const char* script = std::getenv("VANTREL_AUDIO_SANDBOX");
  const char* dir = std::getenv("VANTREL_AUDIO_DIR");
  if (!script || !dir) throw std::runtime_error("run through tools/run-tests (VANTREL_AUDIO_SANDBOX unset)");
  must_run({script, "restart", dir});
}

// Waits until `done()` or `seconds` pass, sleeping 10 ms between polls (no
// event loop runs: for engines and processes, not for the window); true when
// done.
template <typename F>
bool wait_sleeping(F done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace vantrel::testing
