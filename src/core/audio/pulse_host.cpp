/*
 * Talks to the desktop sound server through libpulse, with short queries and with a lasting watch.
 * A query opens its own connection, locks the main loop, starts a request and sleeps until a
 * callback on the loop's thread signals; the reply collects in a struct on the caller's stack, so
 * the wait must be over before that frame goes. The watch keeps one context subscribed and
 * replaces it by timer after a loss. On Linux, ALSA's configuration is read as well, to match
 * named PCMs with the server's sinks.
 */
#include "core/audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

#include "core/audio/audio_outputs.h"

namespace vantrel::detail {

namespace {

// Kept per thread, so a caller can compare the count before and after its own work without seeing
// another thread's connections, and no lock is needed.
thread_local int connections_begun = 0;

// The 0 means the signaller does not wait for the woken thread to accept; waiting for that inside
// a callback would hold up the loop's own thread.
void signal_loop(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

#ifdef __linux__
// What ALSA's configuration says a named PCM of `type pulse` is: its
// `device` field ("" for the server's default sink; an argument such as
// `pulse`'s $DEVICE, whose default is empty, counts as none) and its
// `server` field ("" for the one libpulse finds, ours). Nothing for any other
// type or a definition this cannot read.
struct PulsePcm {
  std::string device;
  std::string server;
};
std::optional<PulsePcm> alsa_pulse_pcm(const std::string& name) {
  // Re-reading ALSA's configuration must not overlap PortAudio's own scan.
  std::lock_guard guard(device_lock());
  if (!audio_outputs_available()) return std::nullopt;
  // snd_config is alsa-lib's global tree. The update returns 1 after a re-read and 0 when nothing
  // changed, so only a negative value is an error.
  if (snd_config_update() < 0 || snd_config == nullptr) return std::nullopt;
  snd_config_t* pcm = nullptr;
  snd_config_t* node = nullptr;
  // The name is looked up as a literal key below `pcm`. A name with arguments, such as `hw:0,0`,
  // is not the key of the `hw` definition and is not expanded here.
  if (snd_config_search(snd_config, "pcm", &pcm) < 0 || snd_config_search(pcm, name.c_str(), &node) < 0) {
    return std::nullopt;
  }
  // A PCM can also be defined as a plain string that names another PCM. Such an alias is not
  // followed, because it has no fields of its own to read.
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) return std::nullopt;
  snd_config_t* field = nullptr;
  const char* text = nullptr;
  if (snd_config_search(node, "type", &field) < 0 || snd_config_get_string(field, &text) < 0 || !text ||
      std::string_view(text) != "pulse") {
    return std::nullopt;
  }
  PulsePcm result;
  // Tells three cases apart: a missing field is a valid empty answer, a field that is not a string
  // gives nothing and makes the whole definition count as unreadable, and text starting with `$`
  // is an argument and becomes empty. So `$DEVICE` gives "" and `usb` gives "usb". The text is
  // copied, since the next lookup overwrites `field` and `text`.
  const auto string_field = [&](const char* key) -> std::optional<std::string> {
    if (snd_config_search(node, key, &field) < 0) return std::string();
    if (snd_config_get_string(field, &text) < 0 || !text) return std::nullopt;
    return std::string(text[0] == '$' ? "" : text);
  };
  const std::optional<std::string> device = string_field("device");
  const std::optional<std::string> server = string_field("server");
  if (!device || !server) return std::nullopt;
  return PulsePcm{*device, *server};
}

// The sink of a named PCM of type pulse: its `device`, else the default.
std::optional<std::string> alsa_pcm_sink(const std::string& name, const std::string& default_sink) {
  const std::optional<PulsePcm> pcm = alsa_pulse_pcm(name);
  if (!pcm) return std::nullopt;
  return pcm->device.empty() ? default_sink : pcm->device;
}
#endif

}  // namespace

// ------------------------------------------------------------ connection

PulseConnection::PulseConnection(const char* client_name) {
  // Nothing connects yet and no failure is reported here: a null loop or context is left for
  // connect() to turn into false. The loop's thread is not running either, so the setup needs no
  // lock.
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
  if (context_) pa_context_set_state_callback(context_, [](pa_context*, void* loop) { signal_loop(loop); }, loop_);
}

// The context goes before the loop it runs on, under the lock if the loop's thread was started.
// Its callback is cleared first, so the disconnect does not call back. The lock has to be released
// before the stop, which joins the loop's thread; that thread needs the lock to finish.
PulseConnection::~PulseConnection() {
  if (context_) {
    if (started_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

namespace {

// Waits on `loop` (its lock held) until `done` or the time limit; the loop's
// callbacks signal it.
bool wait_on_loop(pa_threaded_mainloop* loop, const std::function<bool()>& done, double timeout_seconds) {
  // pa_threaded_mainloop_wait has no time limit of its own, so a time event on the same loop wakes
  // the waiter. The event points at this struct on the stack and must be freed before the function
  // returns.
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval when{};
  pa_gettimeofday(&when);
  // The limit is a point in wall-clock time: 1.0 second adds 1,000,000 microseconds to now.
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout_seconds * PA_USEC_PER_SEC));
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop);
  // Freed whether or not it fired, with the lock still held, so the loop cannot call into `timer`
  // once this frame is gone.
  api->time_free(event);
  // Asked once more, so a condition met in the moment the timer fired still counts as success.
  return done();
}

}  // namespace

// The wait itself is a free function because PulseEvents, which has a loop but no PulseConnection,
// uses it too.
bool PulseConnection::wait_until(const std::function<bool()>& done, double timeout_seconds) {
  return wait_on_loop(loop_, done, timeout_seconds);
}

int server_connections_on_this_thread() { return connections_begun; }

bool PulseConnection::connect(double timeout_seconds) {
  // Counted before anything can fail, so an attempt that ends in the next line counts as well.
  ++connections_begun;
  if (!context_) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  // Set as soon as the loop's thread runs: from here on the destructor must lock around the
  // context and stop the loop, even if the connect below fails.
  started_ = true;
  Lock lock(*this);
  // Never start a server of our own: no server means no sinks to offer.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  // The wait also ends on a failed or terminated context, so a refused connection returns at once
  // and does not use up the time limit. The state is then read again, because the wait alone does
  // not tell ready from failed.
  return wait_until(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout_seconds) &&
         pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// A context that is still good but not READY was in the middle of connecting when the time ran
// out. A refused one has failed and is no longer good, so it gives false, as does a loop that
// never started.
bool PulseConnection::timed_out() const {
  if (!context_ || !started_) return false;
  Lock lock(*this);
  const pa_context_state_t state = pa_context_get_state(context_);
  return state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state);
}

bool PulseConnection::wait_for(pa_operation* op) {
  // libpulse returns null when it cannot start a request, so callers can pass a request's result
  // straight in.
  if (!op) return false;
  wait_until(
      [&] {
        // The context is watched along with the operation: if the connection breaks, the wait ends
        // there and not at the time limit.
        return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
               !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
      },
      PULSE_CONNECT_SECONDS);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  // After a cancel the operation's callback is not called any more. The callers depend on this,
  // since the callback writes to a reply struct on their stack.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

PulseConnection::Lock::Lock(const PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

// ---------------------------------------------------------------- listing

PulseServerView query_pulse_server() {
  PulseConnection connection("Vantrel outputs");
  if (!connection.connect(PULSE_CONNECT_SECONDS)) return {};
  // The callbacks are plain C functions without captures, so the loop they must signal travels
  // with the result behind the `user` pointer.
  struct Reply {
    pa_threaded_mainloop* loop;
    PulseServerView view;
  } reply{connection.loop(), {}};
  // Declared after `connection`, so it is released first; the connection's destructor stops the
  // loop and must not find it still locked.
  PulseConnection::Lock lock(connection);
  const bool info = connection.wait_for(pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* i, void* user) {
        auto* r = static_cast<Reply*>(user);
        // The info belongs to libpulse and is valid only during the callback, so its strings are
        // copied.
        if (i && i->default_sink_name) r->view.default_sink = i->default_sink_name;
        signal_loop(r->loop);
      },
      &reply));
  // The callback runs once per sink with `eol` 0 and once more with another value to close the
  // list. The signals in between are harmless, as wait_for goes on until the operation itself is
  // finished.
  const bool sinks = connection.wait_for(pa_context_get_sink_info_list(
      connection.context(),
      [](pa_context*, const pa_sink_info* i, int eol, void* user) {
        auto* r = static_cast<Reply*>(user);
        if (eol == 0 && i && i->name) {
          PulseSink sink;
          sink.name = i->name;
          // A missing or empty description falls back to the name, so the sink still has something
          // to show.
          sink.description = i->description && *i->description ? i->description : i->name;
          sink.channels = i->sample_spec.channels;
          sink.rate = static_cast<int>(i->sample_spec.rate);
          r->view.sinks.push_back(std::move(sink));
        }
        signal_loop(r->loop);
      },
      &reply));
  // Half an answer counts as none: sinks without the server's info could not be marked as default.
  if (!info || !sinks) return {};
  for (PulseSink& s : reply.view.sinks) s.is_default = s.name == reply.view.default_sink;
  reply.view.connected = true;
  return reply.view;
}

std::optional<std::string> sink_reached(const AudioOutput& output, const std::string& default_sink) {
  if (output.hostapi == PULSE_HOSTAPI) return output.name;
  // The host API's default and the aliases below both answer with the default sink, so without one
  // there is nothing to match.
  if (default_sink.empty()) return std::nullopt;
  if (output.is_default) return default_sink;
#ifdef __linux__
  if (output.hostapi != "ALSA") return std::nullopt;
  constexpr std::array<std::string_view, 4> ALIASES = {"default", "sysdefault", "pulse", "pipewire"};
  // These names are matched exactly and without reading ALSA's configuration, so they do not take
  // the device lock. Other names go through the lookup.
  if (std::find(ALIASES.begin(), ALIASES.end(), output.name) != ALIASES.end()) return default_sink;
  return alsa_pcm_sink(output.name, default_sink);
#else
  return std::nullopt;
#endif
}

std::optional<std::string> server_route(const AudioOutput& output) {
  if (output.hostapi == PULSE_HOSTAPI) return output.name;
#ifdef __linux__
  if (output.hostapi != "ALSA") return std::nullopt;
  // Unlike in sink_reached, the aliases get no special case: `pulse` counts only if the
  // configuration defines it with that type.
  const std::optional<PulsePcm> pcm = alsa_pulse_pcm(output.name);
  // Another server is that server's business: ALSA's plug-in plays there.
  if (!pcm || !pcm->server.empty()) return std::nullopt;
  return pcm->device;
#else
  return std::nullopt;
#endif
}

std::string query_default_sink(bool* hung) {
  // Cleared first, so the caller does not read an old value after a success.
  if (hung) *hung = false;
  PulseConnection connection("Vantrel outputs");
  if (!connection.connect(PULSE_CONNECT_SECONDS)) {
    // Has to be asked while the connection still exists, since the answer comes from its context's
    // state.
    if (hung) *hung = connection.timed_out();
    return {};
  }
  struct Reply {
    pa_threaded_mainloop* loop;
    std::string sink;
  } reply{connection.loop(), {}};
  PulseConnection::Lock lock(connection);
  const bool done = connection.wait_for(pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* i, void* user) {
        auto* r = static_cast<Reply*>(user);
        if (i && i->default_sink_name) r->sink = i->default_sink_name;
        signal_loop(r->loop);
      },
      &reply));
  // A request that is not done on a context that is still good has run out of time, which means
  // hung. A context that failed means the server went away.
  if (!done && hung) *hung = PA_CONTEXT_IS_GOOD(pa_context_get_state(connection.context()));
  return done ? reply.sink : std::string();
}

// ----------------------------------------------------------------- events

namespace {

constexpr double WATCH_RETRY_SECONDS = 0.5;

}  // namespace

PulseEvents::PulseEvents(std::function<void()> changed) : changed_(std::move(changed)) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return;
  // Without a running loop the object stays inert: loop_ is null, connected() stays false and the
  // destructor returns at once.
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  _connect();
  // The first answer (or its time limit) is awaited, so a program that
  // starts with its server up sees the watch connected at once.
  wait_on_loop(loop_, [this] { return connected_.load(std::memory_order_acquire) || first_failed_; },
               PULSE_CONNECT_SECONDS);
  // Still under the lock. A subscription confirmed during the wait above stays quiet, as nothing
  // has changed for a listener yet; one confirmed later calls changed_.
  announce_ = true;
  pa_threaded_mainloop_unlock(loop_);
}

PulseEvents::~PulseEvents() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  // Set before the context goes, so no retry can be armed from here on. A timer already armed is
  // freed next, as it points at this object.
  stopping_ = true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  if (retry_) api->time_free(retry_);
  retry_ = nullptr;
  _drop_context();
  // Unlocked before the stop, which waits for the loop's thread to finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// Both callbacks are cleared before the disconnect. Otherwise its state change would reach _state
// and then _lost, which would arm a retry in the middle of the teardown.
void PulseEvents::_drop_context() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseEvents::_connect() {
  // Overwrites context_, so an earlier context must have been dropped before; the retry timer does
  // that.
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vantrel routing watch");
  if (!context_) {
    _retry_later();
    return;
  }
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* user) {
        // The event type packs two values, what changed and how, and each has its own mask. A
        // newly plugged-in sink (SINK, NEW) passes the test below, while a newly started stream
        // (SINK_INPUT, NEW) does not.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A sink's own changes (volume, suspend) move no stream; a stream's
        // change may be a move to another sink.
        const bool routing = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                             (facility == PA_SUBSCRIPTION_EVENT_SINK && kind != PA_SUBSCRIPTION_EVENT_CHANGE) ||
                             (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_CHANGE);
        if (routing) static_cast<PulseEvents*>(user)->changed_();
      },
      this);
  // Set before the connect, so no state change can be missed.
  pa_context_set_state_callback(context_, &PulseEvents::_state, this);
  // Never start a server of our own.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) _lost();
}

void PulseEvents::_state(pa_context* context, void* user) {
  auto* self = static_cast<PulseEvents*>(user);
  const pa_context_state_t state = pa_context_get_state(context);
  // READY alone does not set connected_. That waits until the server confirms the subscription,
  // because before then no events arrive.
  if (state == PA_CONTEXT_READY) {
    pa_operation* op = pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                           PA_SUBSCRIPTION_MASK_SINK_INPUT),
        [](pa_context*, int success, void* user) {
          auto* self = static_cast<PulseEvents*>(user);
          if (!success) return;
          self->connected_.store(true, std::memory_order_release);
          pa_threaded_mainloop_signal(self->loop_, 0);
          // Whatever moved while the watch was away is looked at now.
          if (self->announce_) self->changed_();
        },
        self);
    // Gives up this reference only; the operation goes on and its callback still comes.
    if (op) pa_operation_unref(op);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    self->_lost();
  }
}

// The dead context stays in context_ until the timer replaces it, since this can run inside that
// context's own callback. first_failed_ and the signal end the constructor's wait early when no
// server is there.
void PulseEvents::_lost() {
  connected_.store(false, std::memory_order_release);
  first_failed_ = true;
  pa_threaded_mainloop_signal(loop_, 0);
  _retry_later();
}

void PulseEvents::_retry_later() {
  // One timer at a time: a second loss reported before the timer fires adds nothing. While
  // stopping, none is armed at all.
  if (stopping_ || retry_) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(WATCH_RETRY_SECONDS * PA_USEC_PER_SEC));
  // A lost context cannot connect again; a new one replaces it, on the
  // loop's own thread, outside the old one's callbacks.
  retry_ = api->time_new(
      api, &when,
      [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
        auto* self = static_cast<PulseEvents*>(user);
        api->time_free(event);
        // Cleared before _connect, which may fail at once and must then be able to arm the next
        // timer.
        self->retry_ = nullptr;
        if (self->stopping_) return;
        self->_drop_context();
        self->_connect();
      },
      this);
}

}  // namespace vantrel::detail
