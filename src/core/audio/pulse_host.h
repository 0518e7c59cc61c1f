#pragma once
// The desktop sound server (PulseAudio, or PipeWire through its PulseAudio
// interface) as a second output host beside PortAudio: its sinks, a
// connection on libpulse's threaded main loop, and a watch on its events.
// Every connection gives up after a hard time limit, so a missing or hung
// server only ever costs that long and never hangs the program.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;
struct pa_time_event;

namespace vantrel {
struct AudioOutput;
}

namespace vantrel::detail {

inline constexpr const char* PULSE_HOSTAPI = "PulseAudio";
inline constexpr double PULSE_CONNECT_SECONDS = 1.0;

struct PulseSink {
  std::string name;         // stable across restarts, e.g. alsa_output.usb-…analog-stereo
  std::string description;  // what the desktop's sound settings show
  int channels = 0;
  int rate = 0;
  bool is_default = false;  // the server's current default sink
};

struct PulseServerView {
  bool connected = false;
  std::string default_sink;
  std::vector<PulseSink> sinks;  // in the server's order
};

// One context on its own threaded main loop.
class PulseConnection {
 public:
  explicit PulseConnection(const char* client_name);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects (never spawning a server); false when the server cannot be
  // reached or is not ready within `timeout_seconds`.
  bool connect(double timeout_seconds);
  // After a failed connect: the server took the connection and never
  // answered (hung), rather than refusing it (gone).
  bool timed_out() const;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // With the loop locked: waits until `done()` (checked whenever the loop
  // is signalled) or the time is up; returns `done()`.
  bool wait_until(const std::function<bool()>& done, double timeout_seconds);

  // With the loop locked: waits for `op` to finish (or the context to fail)
  // and releases it; false when the context failed first.
  bool wait_for(pa_operation* op);

  // Holds the main loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(const PulseConnection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// Connections to the server this thread has begun since it started: what a
// GO waited on, whatever the server answered.
int server_connections_on_this_thread();

// Raised when opening an output finds the server not answering in time.
class ServerNotResponding : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server's sinks and default sink; `connected` false when no server
// answered within PULSE_CONNECT_SECONDS.
PulseServerView query_pulse_server();

// The sink name a PortAudio output reaches through the server, if any: a
// sink route itself; ALSA's default, sysdefault, pulse and pipewire and a
// host API's default the server's default sink; a named ALSA PCM of type
// pulse the sink its `device` names (the default sink without one).
// `default_sink` is the server's current default.
std::optional<std::string> sink_reached(const AudioOutput& output, const std::string& default_sink);

// Where a route plays when this program opens it on the server itself: a
// sink route its sink; an ALSA PCM of type pulse that ALSA's configuration
// sends to the server libpulse finds (no `server` of its own) the sink its
// `device` names, or "" for whatever is the default sink at the time.
// Nothing for every other route (hardware, JACK, another server, a
// definition the rule cannot read): those keep PortAudio.
std::optional<std::string> server_route(const AudioOutput& output);

// The server's default sink now; "" when no server answered, and then
// `hung` (when given) tells whether one took the connection and never
// answered.
std::string query_default_sink(bool* hung = nullptr);

// Calls `changed` on libpulse's thread whenever the server's default sink
// changes, a sink comes or goes or a stream changes (it may have been moved),
// and once each time the watch connects
// again after the server went away (a restart), since anything may have
// moved meanwhile. A lost connection is retried every half second. The
// listener must be quick and must not call back into this object; it
// typically posts work to another thread.
class PulseEvents {
 public:
  explicit PulseEvents(std::function<void()> changed);
  ~PulseEvents();
  PulseEvents(const PulseEvents&) = delete;
  PulseEvents& operator=(const PulseEvents&) = delete;

  // True while subscribed to a server that answers.
  bool connected() const { return connected_.load(std::memory_order_acquire); }

 private:
  // All of these run with the loop's lock held (or on its thread).
  void _connect();
  void _drop_context();
  void _lost();
  void _retry_later();
  static void _state(pa_context* context, void* user);

  std::function<void()> changed_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* retry_ = nullptr;
  std::atomic<bool> connected_{false};
  bool first_failed_ = false;
  bool announce_ = false;
  bool stopping_ = false;
};

}  // namespace vantrel::detail
