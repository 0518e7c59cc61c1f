// The long runs of the show engine on the virtual outputs (bench/long_show.sh
// runs them inside tools/audio-sandbox):
//
//   long_show show MINUTES  a scripted show on house_speakers (random clicks,
//                           chains, Stop, Fade All and a second Fade All) with
//                           a looping preview on operator_phones beside it;
//                           prints underrun flags, starved frames and failures.
//   long_show loop MINUTES  a looping cue on house_speakers and, as the
//                           control, aplay playing a tone to operator_phones
//                           (its buffer: LONG_SHOW_CONTROL_BUFFER_US);
//                           both recorded from their sink monitors (parec,
//                           10 ms latency) and counted for dropouts: runs of
//                           at least 10 ms of digital silence inside the tone.
//   long_show loops MINUTES the loop on sink desk and on house_speakers at
//                           once, aplay (50 ms unless told) as the control
//                           (bench/long_dropouts.sh: both servers, a build
//                           beside); every monitor recorded twice (parec, and
//                           pw-record on PipeWire), a hole in both recordings
//                           being one in what the sink played.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/audio_support.h"
#include "core/audio/output_stream.h"
#include "core/audio/routed_audio.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

std::string output_named(const std::string& name) {
  std::string id = testing::output_id_named(name);
  if (id.empty()) {
    std::fprintf(stderr, "long_show: no output named %s\n", name.c_str());
    std::exit(1);
  }
  return id;
}

CueRequest cue(const std::string& id, const std::filesystem::path& file, bool loop = false) {
  CueRequest c;
  c.tile_id = id;
  c.file_path = file.string();
  c.loop = loop;
  return c;
}

// Sums a voice's health counters over the voices an engine played. The
// counters belong to the current voice and start at zero with each new one,
// so they are read at every poll and just before every command.
struct HealthTally {
  RoutedAudioManager::PlaybackHealth last{}, total{};
  void sample(const RoutedAudioManager& engine) { last = engine.playback_health(); }
  void voice_changed(const RoutedAudioManager& engine) {
    total.underrun_flags += last.underrun_flags;
    total.starved_frames += last.starved_frames;
    last = engine.playback_health();
  }
  RoutedAudioManager::PlaybackHealth sum() const {
    return {total.underrun_flags + last.underrun_flags, total.starved_frames + last.starved_frames};
  }
};

int run_show(double minutes) {
  testing::TempDir dir;
  // Distinct tones in every format, a loop, and a three-cue chain.
  testing::make_tone_wav(dir / "a.wav", {{2.0, 0.5, 440.0}}, 44100, 2);
  testing::make_tone_wav(dir / "b.wav", {{3.0, 0.5, 550.0}}, 44100, 2);
  testing::encode_mp3(dir / "b.wav", dir / "b.mp3");
  testing::make_tone_wav(dir / "c.wav", {{2.5, 0.5, 660.0}}, 44100, 1);
  testing::encode_ogg(dir / "c.wav", dir / "c.ogg");
  testing::make_tone_wav(dir / "loop.wav", {{10.0, 0.4, 330.0}}, 44100, 2);
  testing::make_tone_wav(dir / "phones.wav", {{10.0, 0.3, 880.0}}, 44100, 2);
  const std::vector<CueRequest> cues = {cue("a", dir / "a.wav"), cue("b", dir / "b.mp3"), cue("c", dir / "c.ogg"),
                                        cue("loop", dir / "loop.wav", true)};

  RoutedAudioManager live(0.8, output_named("house_speakers"));
  RoutedAudioManager preview(0.5, output_named("operator_phones"));
  live.preroll(cues);
  live.open_stream();
  if (!preview.play(cue("phones", dir / "phones.wav", true)).ok) {
    std::fprintf(stderr, "long_show: the preview did not start\n");
    return 1;
  }

  std::mt19937 random(20261216);
  HealthTally live_health, preview_health;
  long commands = 0, chains = 0, fades = 0, handovers = 0, failures = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(minutes * 60.0);
  auto next_command = Clock::now();
  while (Clock::now() < end) {
    live.refresh_playback_state();
    preview.refresh_playback_state();
    for (const PlaybackEvent& e : live.take_events()) {
      if (e.kind == PlaybackEvent::Kind::HandedOver) {
        ++handovers;
        live_health.voice_changed(live);
        // The controller arms the next link once the previous has taken over.
        if (e.tile_id == "b") live.queue_follow_up(cues[2]);
      } else if (e.kind == PlaybackEvent::Kind::Failed) {
        ++failures;
        std::fprintf(stderr, "live failed: %s\n", e.message.c_str());
      }
    }
    for (const PlaybackEvent& e : preview.take_events()) {
      if (e.kind == PlaybackEvent::Kind::Failed) {
        ++failures;
        std::fprintf(stderr, "preview failed: %s\n", e.message.c_str());
      }
    }
    live_health.sample(live);
    preview_health.sample(preview);
    if (Clock::now() >= next_command) {
      ++commands;
      const int action = std::uniform_int_distribution<int>(0, 9)(random);
      if (action <= 4) {  // a click on a cue
        live.play(cues[std::uniform_int_distribution<std::size_t>(0, cues.size() - 1)(random)]);
      } else if (action <= 6) {  // a chain a -> b -> c, armed as the controller arms it
        ++chains;
        if (live.play(cues[0]).ok) live.queue_follow_up(cues[1]);
      } else if (action == 7) {
        live.stop();
      } else {
        ++fades;
        live.fade_all(1.0);
        if (action == 9) {  // the operator presses again during the fade
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          live.fade_all(1.0);
        }
      }
      live_health.voice_changed(live);
      // A chain is often left to run through (7.5 s), sometimes cut short.
      const int longest_ms = (action == 5 || action == 6) ? 9000 : 4000;
      next_command =
          Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(300, longest_ms)(random));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  live.stop();
  preview.stop();
  const auto l = live_health.sum();
  const auto p = preview_health.sum();
  std::printf("show %.1f min: %ld commands (%ld chains, %ld Fade All), %ld hand-overs\n", minutes, commands, chains,
              fades, handovers);
  std::printf("live:    underrun flags %lld, starved frames %lld\n", static_cast<long long>(l.underrun_flags),
              static_cast<long long>(l.starved_frames));
  std::printf("preview: underrun flags %lld, starved frames %lld\n", static_cast<long long>(p.underrun_flags),
              static_cast<long long>(p.starved_frames));
  std::printf("failures: %ld\n", failures);
  return 0;
}

// The recorder of a monitor: parec through the PulseAudio interface, or (on
// PipeWire) pw-record, a client of the graph of its own that does not pass
// through pipewire-pulse; both at 10 ms.
enum class Recorder { Parec, PwRecord };

// Reads a sink's monitor as raw mono float and counts runs of silence of at
// least 10 ms between the first sound and the end of counting, keeping where
// each began (in frames after the first sound) so two recordings of one
// monitor can be compared.
class DropoutCounter {
 public:
  explicit DropoutCounter(const std::string& sink, Recorder recorder = Recorder::Parec)
      : source_(sink + ".monitor"), recorder_(recorder) {
    epoch();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (recorder == Recorder::PwRecord) {
        ::execlp("pw-record", "pw-record", "--target", sink.c_str(), "-P", "{ stream.capture.sink = true }",
                 "--rate", "44100", "--channels", "1", "--format", "f32", "--latency", "10ms", "-",
                 static_cast<char*>(nullptr));
      } else {
        ::execlp("parec", "parec", "-d", source_.c_str(), "--rate", "44100", "--channels", "1", "--format",
                 "float32le", "--latency-msec", "10", "--raw", static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  ~DropoutCounter() { finish(); }

  void stop_counting() { counting_.store(false); }
  void finish() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void report(const char* what) const {
    std::printf("%-32s %8.1f s heard, %ld dropouts (runs of >= 10 ms silence), longest %.1f ms\n", what,
                static_cast<double>(heard_frames_) / 44100.0, dropouts_, longest_ * 1000.0 / 44100.0);
  }
  // Both recordings of one monitor, side by side: a hole in what the sink
  // played is in both at the same moment; a hole in one only is that
  // recorder's capture missing a cycle of the graph. Matched by when each
  // recorder delivered it, not by its frame: a recorder that falls behind
  // drops audio without a hole (pw-record lost 10 s in 30 minutes beside a
  // build), so frame counts drift apart.
  static void report_pair(const char* what, const DropoutCounter& a, const DropoutCounter& b) {
    a.report(what);
    b.report(b.recorder_ == Recorder::PwRecord ? "  the same, pw-record" : "  the same, second parec");
    // Each recorder's own 10 ms plus the reader's 100 ms reads, with room
    // for a recorder late under load; holes come seconds apart.
    constexpr double NEAR_SECONDS = 0.3;
    long both = 0, longest = 0;
    for (const Hole& h : a.holes_) {
      for (const Hole& other : b.holes_) {
        if (std::fabs(h.seconds - other.seconds) <= NEAR_SECONDS) {
          ++both;
          longest = std::max(longest, std::min(h.frames, other.frames));
          break;
        }
      }
    }
    std::printf("  in both recordings at once (in what the sink played): %ld, longest %.1f ms\n", both,
                longest * 1000.0 / 44100.0);
    for (const DropoutCounter* c : {&a, &b}) {
      for (const Hole& h : c->holes_) {
        std::printf("    %-9s hole at %9.3f s of the run (%9.3f s into its recording), %ld frames\n",
                    c->recorder_ == Recorder::PwRecord ? "pw-record" : "parec", h.seconds,
                    static_cast<double>(h.at) / 44100.0, h.frames);
      }
    }
  }

 private:
  void read() {
    std::vector<float> block(4410);
    long run = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, block.data(), block.size() * sizeof(float));
      if (n <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(float); ++i) {
        const bool silent = std::fabs(block[i]) < 1e-4f;
        if (!started_) {
          started_ = !silent;
          continue;
        }
        if (!counting_.load(std::memory_order_relaxed)) return;
        ++heard_frames_;
        if (silent) {
          ++run;
        } else {
          if (run >= 441) {
            ++dropouts_;
            const double seconds = std::chrono::duration<double>(Clock::now() - epoch()).count();
            holes_.push_back({heard_frames_ - 1 - run, run, seconds});
          }
          longest_ = std::max(longest_, run >= 441 ? run : 0L);
          run = 0;
        }
      }
    }
  }

  std::string source_;
  Recorder recorder_;
  struct Hole {
    long at, frames;  // frame after the first sound, length
    double seconds;   // when it was read, on the clock all recorders share
  };
  static Clock::time_point epoch() {
    static const Clock::time_point start = Clock::now();
    return start;
  }
  std::vector<Hole> holes_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> counting_{true};
  bool started_ = false;
  long heard_frames_ = 0, dropouts_ = 0, longest_ = 0;
};

// PipeWire's PulseAudio server names itself in `pactl info`.
bool on_pipewire() {
  FILE* info = ::popen("pactl info 2>/dev/null", "r");
  if (!info) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, info)) found = found || std::strstr(line, "PipeWire") != nullptr;
  ::pclose(info);
  return found;
}

// The loop the engine plays (4400 whole cycles of 440 Hz: it joins without a
// seam) and the control's tone, a minute longer than the run.
void make_loop_files(const std::filesystem::path& dir, double minutes) {
  testing::make_tone_wav(dir / "loop.wav", {{10.0, 0.5, 440.0}}, 44100, 2);
  testing::make_tone_wav(dir / "control.wav", {{minutes * 60.0 + 60.0, 0.5, 660.0}}, 44100, 1);
}

// aplay playing the control's tone on operator_phones at its buffer of
// `buffer_us` unless LONG_SHOW_CONTROL_BUFFER_US asks for another.
pid_t start_control(const std::filesystem::path& dir, const char* buffer_us) {
  const pid_t aplay = ::fork();
  if (aplay == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const char* buffer = std::getenv("LONG_SHOW_CONTROL_BUFFER_US");
    const std::string buffer_time = std::string("--buffer-time=") + (buffer ? buffer : buffer_us);
    ::execlp("aplay", "aplay", "-q", buffer_time.c_str(), "-D", "operator_phones", (dir / "control.wav").c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return aplay;
}

// Tells each failure the engine reports on its own.
void report_failures(RoutedAudioManager& engine, const char* what) {
  engine.refresh_playback_state();
  for (const PlaybackEvent& e : engine.take_events()) {
    if (e.kind == PlaybackEvent::Kind::Failed) std::fprintf(stderr, "%s failed: %s\n", what, e.message.c_str());
  }
}

int run_loop(double minutes) {
  testing::TempDir dir;
  make_loop_files(dir.path(), minutes);

  DropoutCounter live_rec("live");
  DropoutCounter control_rec("phones");
  // LONG_SHOW_LOOP_SINK=live plays the loop straight to that sink (the
  // sound server's deep queue) instead of through house_speakers.
  const char* sink = std::getenv("LONG_SHOW_LOOP_SINK");
  if (const char* queue = std::getenv("LONG_SHOW_SINK_QUEUE_MS")) {
    detail::set_sink_queue(std::atof(queue) / 1000.0, detail::SINK_MARGIN_SECONDS);
  }
  RoutedAudioManager live(0.8, sink ? testing::output_id_named(sink, "PulseAudio") : output_named("house_speakers"));
  if (!live.play(cue("loop", dir / "loop.wav", true)).ok) {
    std::fprintf(stderr, "long_show: the loop did not start\n");
    return 1;
  }
  // aplay's own buffer (up to 500 ms).
  const pid_t aplay = start_control(dir.path(), "500000");
  HealthTally health;
  const auto end = Clock::now() + std::chrono::duration<double>(minutes * 60.0);
  while (Clock::now() < end) {
    report_failures(live, "live");
    health.sample(live);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  live_rec.stop_counting();
  control_rec.stop_counting();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t server_underflows = live.playback_health().server_underflows;
  live.stop();
  ::kill(aplay, SIGINT);
  ::waitpid(aplay, nullptr, 0);
  live_rec.finish();
  control_rec.finish();
  std::printf("loop %.1f min\n", minutes);
  live_rec.report("Vantrel loop (live.monitor)");
  control_rec.report("aplay control (phones.monitor)");
  const auto h = health.sum();
  std::printf("engine: underrun flags %lld, starved frames %lld\n", static_cast<long long>(h.underrun_flags),
              static_cast<long long>(h.starved_frames));
  std::printf("engine: underflows the sound server reported %lld\n", static_cast<long long>(server_underflows));
  return 0;
}

// Both kinds of route into the server side by side in one recording window:
// the loop straight to sink `desk` (a sink route) and the same loop through
// the ALSA name house_speakers (sink `live`), aplay at its buffer on
// operator_phones (sink `phones`) as the control.
int run_loops(double minutes) {
  testing::TempDir dir;
  make_loop_files(dir.path(), minutes);

  const Recorder second = on_pipewire() ? Recorder::PwRecord : Recorder::Parec;
  DropoutCounter sink_rec("desk"), sink_rec2("desk", second);
  DropoutCounter alsa_rec("live"), alsa_rec2("live", second);
  DropoutCounter control_rec("phones"), control_rec2("phones", second);
  RoutedAudioManager sink_route(0.8, testing::output_id_named("desk", "PulseAudio"));
  RoutedAudioManager alsa_route(0.8, output_named("house_speakers"));
  if (!sink_route.play(cue("loop", dir / "loop.wav", true)).ok ||
      !alsa_route.play(cue("loop", dir / "loop.wav", true)).ok) {
    std::fprintf(stderr, "long_show: a loop did not start\n");
    return 1;
  }
  const pid_t aplay = start_control(dir.path(), "50000");
  HealthTally sink_health, alsa_health;
  const auto end = Clock::now() + std::chrono::duration<double>(minutes * 60.0);
  while (Clock::now() < end) {
    for (RoutedAudioManager* engine : {&sink_route, &alsa_route}) report_failures(*engine, "loop");
    sink_health.sample(sink_route);
    alsa_health.sample(alsa_route);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  for (DropoutCounter* c : {&sink_rec, &sink_rec2, &alsa_rec, &alsa_rec2, &control_rec, &control_rec2}) {
    c->stop_counting();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t sink_underflows = sink_route.playback_health().server_underflows;
  const int64_t alsa_underflows = alsa_route.playback_health().server_underflows;
  sink_route.stop();
  alsa_route.stop();
  ::kill(aplay, SIGINT);
  ::waitpid(aplay, nullptr, 0);
  for (DropoutCounter* c : {&sink_rec, &sink_rec2, &alsa_rec, &alsa_rec2, &control_rec, &control_rec2}) c->finish();
  std::printf("loops %.1f min\n", minutes);
  DropoutCounter::report_pair("Vantrel, sink desk (desk.monitor)", sink_rec, sink_rec2);
  DropoutCounter::report_pair("Vantrel, house_speakers (live)", alsa_rec, alsa_rec2);
  DropoutCounter::report_pair("aplay control (phones.monitor)", control_rec, control_rec2);
  const auto s = sink_health.sum();
  const auto a = alsa_health.sum();
  std::printf("sink route:     underrun flags %lld, starved frames %lld, server underflows %lld\n",
              static_cast<long long>(s.underrun_flags), static_cast<long long>(s.starved_frames),
              static_cast<long long>(sink_underflows));
  std::printf("house_speakers: underrun flags %lld, starved frames %lld, server underflows %lld\n",
              static_cast<long long>(a.underrun_flags), static_cast<long long>(a.starved_frames),
              static_cast<long long>(alsa_underflows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "show" && mode != "loop" && mode != "loops") {
    std::fprintf(stderr, "usage: long_show show|loop|loops MINUTES\n");
    return 2;
  }
  const double minutes = std::stod(argv[2]);
  if (mode == "loops") return run_loops(minutes);
  return mode == "show" ? run_show(minutes) : run_loop(minutes);
}
