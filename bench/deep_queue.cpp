// The sound server's deep queue against a 50 ms stream that only appends, in
// one run on the virtual outputs (environment of tools/audio-sandbox or the
// PipeWire sandbox): command to first sample heard, for a GO (WAV, MP3, OGG)
// on an open, silent stream, and for Stop, Fade All's second press and a
// volume change on a playing cue. A rising cue on its own deep-queue stream
// is the clock: its level in the recording names the moment, and its
// engine's heard position at the command is "now": as last published (at
// the last refill, up to one refill old) and, the second figure, taken as a
// refill publishes it and carried on by the time until the command.
//   deep_queue_bench [rounds] [queue ms] [margin ms]
//   deep_queue_bench cpu [seconds] [rounds]
//                                    CPU of one looping cue on the sink
//                                    against a bare libpulse stream with the
//                                    same queue, refill and flags (its tone
//                                    a sine, or read from a table), in
//                                    alternating rounds (default 3)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "rising_clock.h"
#include "chain_match.h"
#include "core/audio/output_stream.h"
#include "core/audio/realtime.h"
#include "core/audio/routed_audio.h"

#include <pulse/pulseaudio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace vantrel;

namespace {
using bench::RATE;
using bench::cue_of;
using bench::median;
using bench::process_cpu_seconds;

struct Figure {
  double published = NAN;  // from the heard position as last published
  double fresh = NAN;      // from the heard position as a refill publishes it
};

// Milliseconds from the clock's heard position at the command to the first
// frame that leaves the rise; NAN when not found.
Figure measure(const std::string& sink_route, const std::string& dir, int round,
               const std::function<void(RoutedAudioManager& clock, RoutedAudioManager& other)>& prepare,
               const std::function<void(RoutedAudioManager& clock, RoutedAudioManager& other)>& command) {
  RoutedAudioManager clock(1.0, sink_route);
  RoutedAudioManager other(1.0, sink_route);
  testing::MonitorRecorder live("live.monitor", dir + "/rec" + std::to_string(round) + ".wav");
  const CueRequest rise = cue_of("clock", dir + "/rise.wav");
  if (!clock.play(rise).ok) return {};
  prepare(clock, other);
  testing::sleep_seconds(1.0);
  const double last = *clock.get_playback_position();
  const int64_t heard = std::llround(last * RATE);
  for (int i = 0; i < 10000 && *clock.get_playback_position() == last; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const double edge = *clock.get_playback_position();
  const auto published = std::chrono::steady_clock::now();
  // Commands come at any moment of the refill cycle, not just after a refill
  // (when the sink has just taken its 10 ms): a moment spread over it, the
  // heard position carried on by the time since.
  std::this_thread::sleep_for(std::chrono::microseconds(1000 * (round * 7 % 10)));
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - published).count();
  const int64_t fresh = std::llround((edge + since) * RATE);
  command(clock, other);
  testing::sleep_seconds(0.8);
  clock.stop();
  other.stop();
  testing::sleep_seconds(0.1);
  const std::vector<float> rec = testing::left_of(live.finish());
  return {bench::ms_after_heard(rec, heard), bench::ms_after_heard(rec, fresh)};
}
// CPU of this process's threads, by role: the thread that runs main (the
// window's 60 ms poll), the decoders, and the rest (the sound server's
// mainloop threads: the stream's refills). From each thread's run time in
// the scheduler (/proc/self/task/*/schedstat, nanoseconds).
struct ThreadCpu {
  double main = 0, decoder = 0, loop = 0;
  double total() const { return main + decoder + loop; }
  ThreadCpu operator-(const ThreadCpu& o) const { return {main - o.main, decoder - o.decoder, loop - o.loop}; }
};

ThreadCpu thread_cpu() {
  ThreadCpu t;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "schedstat");
    std::ifstream comm(entry.path() / "comm");
    double ns = 0;
    std::string name;
    if (!(stat >> ns)) continue;
    std::getline(comm, name);
    const double s = ns / 1e9;
    if (entry.path().filename() == self) {
      t.main += s;
    } else if (name.rfind("Vantrel decod", 0) == 0) {
      t.decoder += s;
    } else {
      t.loop += s;
    }
  }
  return t;
}

// Threads that left during a phase take their run time with them: the
// phases below keep every thread they measure alive until the end.
struct Phase {
  ThreadCpu threads;
  double process = 0;  // getrusage, every thread
};

template <typename Body>
Phase measure_phase(double seconds, const Body& body) {
  const ThreadCpu t0 = thread_cpu();
  const double p0 = process_cpu_seconds();
  body(seconds);
  return {thread_cpu() - t0, process_cpu_seconds() - p0};
}

// The same stream the engine opens, fed a tone straight from the write
// callback: what the server stream costs without the engine. Same rate,
// channels, queue, refill and flags, and its loop thread asks for real-time
// priority as the engine's does. The tone is a sine computed per sample, or
// (`table`) the same tone read from a second of it computed beforehand: the
// engine's cue too was decoded from a file rather than computed, and the
// sine alone costs a tenth of the bare stream.
Phase bare_stream_cpu(double seconds, bool table) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bare");
  pa_context_set_state_callback(
      context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
      loop);
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  pa_threaded_mainloop_start(loop);
  pa_threaded_mainloop_lock(loop);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) pa_threaded_mainloop_wait(loop);
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, 44100, 2};
  pa_stream* stream = pa_stream_new(context, "bare", &format, nullptr);
  struct Tone {
    double phase = 0.0;
    std::vector<float> table;  // one second of the tone: 440 Hz repeats exactly in it
    std::size_t at = 0;
    std::atomic<long> frames_written{0};
    std::atomic<int> tid{0};
  } tone;
  if (table) {
    tone.table.resize(44100);
    for (std::size_t i = 0; i < tone.table.size(); ++i) {
      tone.table[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100.0));
    }
  }
  pa_stream_set_write_callback(
      stream,
      [](pa_stream* s, std::size_t bytes, void* user) {
        auto& t = *static_cast<Tone*>(user);
        if (t.tid.load(std::memory_order_relaxed) == 0) t.tid.store(static_cast<int>(syscall(SYS_gettid)));
        while (bytes >= 8) {
          void* data = nullptr;
          std::size_t size = bytes;
          if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
          size -= size % 8;
          auto* out = static_cast<float*>(data);
          for (std::size_t i = 0; i < size / 8; ++i) {
            if (t.table.empty()) {
              out[2 * i] = out[2 * i + 1] = 0.4f * static_cast<float>(std::sin(t.phase));
              t.phase += 2 * M_PI * 440.0 / 44100.0;
            } else {
              out[2 * i] = out[2 * i + 1] = t.table[t.at];
              if (++t.at == t.table.size()) t.at = 0;
            }
          }
          if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
          t.frames_written += static_cast<long>(size / 8);
          bytes -= std::min(size, bytes);
        }
      },
      &tone);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(std::llround(detail::SINK_QUEUE_SECONDS * 44100)) * 8;
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = 441 * 8;
  attr.fragsize = static_cast<uint32_t>(-1);
  pa_stream_connect_playback(stream, "live", &attr,
                             static_cast<pa_stream_flags_t>(PA_STREAM_EARLY_REQUESTS | PA_STREAM_DONT_MOVE |
                                                            PA_STREAM_AUTO_TIMING_UPDATE |
                                                            PA_STREAM_INTERPOLATE_TIMING),
                             nullptr, nullptr);
  pa_threaded_mainloop_unlock(loop);
  testing::sleep_seconds(1.0);
  pa_threaded_mainloop_lock(loop);
  const bool ready = pa_stream_get_state(stream) == PA_STREAM_READY;
  pa_threaded_mainloop_unlock(loop);
  if (!ready) std::fprintf(stderr, "deep_queue_bench: the bare stream did not open\n");
  const bool realtime = tone.tid.load() != 0 && detail::make_thread_realtime(tone.tid.load());
  testing::sleep_seconds(0.5);
  const long written_before = tone.frames_written.load();
  const Phase phase = measure_phase(seconds, [](double s) { testing::sleep_seconds(s); });
  std::fprintf(stderr, "bare stream: %.1f s written, real-time %s\n",
               static_cast<double>(tone.frames_written.load() - written_before) / 44100.0, realtime ? "yes" : "no");
  pa_threaded_mainloop_lock(loop);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  return phase;
}

Phase engine_cpu(const std::string& loop_file, double seconds) {
  RoutedAudioManager engine(0.8, testing::output_id_named("live", "PulseAudio"));
  if (!engine.play(cue_of("loop", loop_file, true)).ok) {
    std::fprintf(stderr, "deep_queue_bench: the cue did not start\n");
    return {};
  }
  testing::sleep_seconds(1.5);  // the stream's thread is real-time by now
  const Phase phase = measure_phase(seconds, [&](double s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < end) {
      engine.refresh_playback_state();  // as the window polls
      testing::sleep_seconds(0.06);
    }
  });
  engine.shutdown();
  return phase;
}

// Rounds alternate the three, so a load that comes and goes on the machine
// falls on all alike; the figures are the sums over the rounds.
int run_cpu(double seconds, int rounds) {
  testing::TempDir dir;
  testing::make_tone_wav(dir / "loop.wav", {{10.0, 0.5, 440.0}}, 44100, 2);
  const double each = seconds / rounds;
  struct Sum {
    const char* name;
    Phase total;
  };
  Sum sums[] = {{"one looping cue", {}}, {"bare stream, sine", {}}, {"bare stream, table", {}}};
  for (int r = 0; r < rounds; ++r) {
    const Phase phases[] = {engine_cpu((dir / "loop.wav").string(), each), bare_stream_cpu(each, false),
                            bare_stream_cpu(each, true)};
    std::fprintf(stderr, "round %d: engine %.3f s, bare (sine) %.3f s, bare (table) %.3f s: %.2fx, %.2fx\n", r + 1,
                 phases[0].process, phases[1].process, phases[2].process, phases[0].process / phases[1].process,
                 phases[0].process / phases[2].process);
    for (int k = 0; k < 3; ++k) {
      Phase& t = sums[k].total;
      t.process += phases[k].process;
      t.threads.main += phases[k].threads.main;
      t.threads.decoder += phases[k].threads.decoder;
      t.threads.loop += phases[k].threads.loop;
    }
  }
  const double per_minute = 60.0 / seconds;
  const double engine = sums[0].total.process;
  std::printf("| CPU per minute | one looping cue | bare stream, sine | bare stream, table |\n|---|---|---|---|\n");
  std::printf("| whole process | %.2f s | %.2f s | %.2f s |\n", engine * per_minute,
              sums[1].total.process * per_minute, sums[2].total.process * per_minute);
  std::printf("| one cue against it | | %.2fx | %.2fx |\n", engine / sums[1].total.process,
              engine / sums[2].total.process);
  std::printf("| stream loop thread | %.0f ms | %.0f ms | %.0f ms |\n", sums[0].total.threads.loop * per_minute * 1000,
              sums[1].total.threads.loop * per_minute * 1000, sums[2].total.threads.loop * per_minute * 1000);
  std::printf("| decoder | %.0f ms | | |\n", sums[0].total.threads.decoder * per_minute * 1000);
  std::printf("| main thread (the 60 ms poll) | %.0f ms | %.0f ms | %.0f ms |\n",
              sums[0].total.threads.main * per_minute * 1000, sums[1].total.threads.main * per_minute * 1000,
              sums[2].total.threads.main * per_minute * 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "cpu") {
    return run_cpu(argc > 2 ? std::atof(argv[2]) : 30.0, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const double queue = argc > 2 ? std::atof(argv[2]) / 1000.0 : detail::SINK_QUEUE_SECONDS;
  const double margin = argc > 3 ? std::atof(argv[3]) / 1000.0 : detail::SINK_MARGIN_SECONDS;
  testing::TempDir dir;
  const std::string d = dir.path().string();
  bench::write_rise(dir / "rise.wav");
  testing::make_tone_wav(dir / "go.wav", {{2.0, 0.3}}, RATE, 1);
  testing::make_tone_wav(dir / "go16.wav", {{2.0, 0.3}}, RATE, 1);
  std::system(("sox " + d + "/go.wav -b 16 " + d + "/go16b.wav && lame --quiet " + d + "/go16b.wav " + d +
               "/go.mp3 && oggenc -Q " + d + "/go16b.wav -o " + d + "/go.ogg").c_str());
  const std::string live = testing::output_id_named("live", "PulseAudio");
  struct Mode {
    const char* name;
    double queue;
    bool rewrite;
  };
  const Mode modes[] = {{"deep, rewritten", queue, true},
                        {"50 ms, appended", 0.05, false}};
  struct Row {
    std::string name;
    std::function<void(RoutedAudioManager&, RoutedAudioManager&)> prepare, command;
  };
  auto go = [&](const std::string& file) {
    return Row{"GO " + file, [](RoutedAudioManager&, RoutedAudioManager& o) { o.open_stream(); },
               [=](RoutedAudioManager&, RoutedAudioManager& o) { o.play(cue_of("go", d + "/" + file)); }};
  };
  const std::vector<Row> rows = {
      go("go.wav"), go("go.mp3"), go("go.ogg"),
      {"Stop", [](auto&, auto&) {}, [](RoutedAudioManager& c, auto&) { c.stop(); }},
      {"Fade All, second press", [](auto&, auto&) {},
       [](RoutedAudioManager& c, auto&) { c.fade_all(5.0); c.fade_all(5.0); }},
      {"volume 1 -> 0.5", [](auto&, auto&) {}, [](RoutedAudioManager& c, auto&) { c.set_volume(0.5); }},
      {"the cue's level -6 dB", [](auto&, auto&) {},
       [](RoutedAudioManager& c, auto&) { c.set_cue_gain("clock", -6.02); }},
  };
  int round = 0;
  const std::string at = "+" + std::to_string(std::lround(margin * 1000)) + " ms";
  std::printf("| command | %.0f ms queue, rewritten at %s | the same, heard position as a refill publishes it | 50 ms, appended | ratio |\n"
              "|---|---|---|---|---|\n",
              queue * 1000, at.c_str());
  for (const Row& row : rows) {
    double med[2];
    double med_fresh = NAN;
    for (int m = 0; m < 2; ++m) {
      std::vector<double> ms, fresh;
      for (int r = 0; r < rounds; ++r) {
        // The clock is always on a deep queue; only the measured engine's mode changes for a GO.
        detail::set_sink_queue(modes[m].queue, margin);
        detail::set_sink_rewrite(modes[m].rewrite);
        const bool go_row = row.name.rfind("GO", 0) == 0;
        if (go_row) detail::set_sink_queue(queue, margin);
        // For a GO the clock stream opens first (deep), then the measured one in the mode under test.
        const Figure v = measure(live, d, round++, [&](RoutedAudioManager& c, RoutedAudioManager& o) {
          detail::set_sink_queue(modes[m].queue, margin);
          row.prepare(c, o);
        }, row.command);
        if (!std::isnan(v.published)) ms.push_back(v.published);
        if (!std::isnan(v.fresh)) fresh.push_back(v.fresh);
      }
      med[m] = median(ms);
      if (m == 0) med_fresh = median(fresh);
    }
    std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.2fx |\n", row.name.c_str(), med[0], med_fresh, med[1],
                med[0] / med[1]);
    std::fflush(stdout);
  }
  detail::set_sink_queue(detail::SINK_QUEUE_SECONDS, margin);
  detail::set_sink_rewrite(true);
}
