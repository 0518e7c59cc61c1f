#pragma once
// Output devices as the desktop sound server and PortAudio offer them, their
// stable route identities, and the guard that keeps PortAudio's device list
// from being rebuilt while any stream plays. A saved route never falls back
// to another device.
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Failure of listing or resolving devices; carries one sentence for the operator.
class AudioOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Outcome of an operation the operator may see refused: `message` is empty
// when `ok`, otherwise one complete sentence.
struct AudioResult {
  bool ok = false;
  std::string message;
};

// One output device as offered to the user.
struct AudioOutput {
  std::string id;        // route identity, "audio-v1-" + 32 hex digits
  std::string name;      // device name as PortAudio reports it, or the sink's name
  std::string label;     // "{name} ({hostapi})"; a sink's description
  int index = -1;        // PortAudio device index, valid until the next refresh; -1 for a sink
  std::string hostapi;   // host API name as PortAudio reports it, or PulseAudio for a sink
  int max_output_channels = 0;
  double default_samplerate = 0.0;
  bool is_default = false;  // the default output of its own PortAudio host API
  // A sink that is the server's default. Not `is_default`: an empty live
  // route keeps meaning PortAudio's default output, which reaches that sink.
  bool server_default = false;

  bool operator==(const AudioOutput&) const = default;
};

// Starts PortAudio's initialisation (and with it the hosts' device scans,
// tens of milliseconds) on a worker, so a window can show meanwhile; the
// first use of anything below waits for it. Does nothing once started.
void begin_audio_outputs_initialisation();

// True when PortAudio initialised (done once, on first use). Everything below
// reports "unavailable" instead of failing hard when this is false.
bool audio_outputs_available();

// The sound server's sinks (host "PulseAudio", when a server answers within
// a second), then every PortAudio output in its index order (devices of
// every host API; on Windows only "Windows WASAPI"). Raises AudioOutputError.
std::vector<AudioOutput> list_output_devices();

// The list as last seen (by any listing here), kept current off the GO path:
// a worker lists again whenever the sound server reports a change, and a
// refresh lists PortAudio's devices afresh. Lists on the caller only when
// nothing was listed yet. Raises AudioOutputError.
std::vector<AudioOutput> known_output_devices();

// Turns a saved identity into a device. An empty identity means the first
// device marked default (only when `allow_default`). Raises AudioOutputError.
AudioOutput resolve_output_device(const std::string& output_id = "", bool allow_default = true);
// The same over known_output_devices(): what a GO uses.
AudioOutput resolve_known_output_device(const std::string& output_id = "", bool allow_default = true);

// Stream reservations: refresh is refused while any is held.
void reserve_output_stream();
void release_output_stream();

// Terminates and re-initialises PortAudio to see devices that appeared since
// start. Streams engines keep open while idle are closed first; refused while
// a stream that plays is reserved. Call it on the engines' controller thread.
AudioResult refresh_output_devices();

namespace detail {

// Route identity of (host API name, device name).
std::string device_id(std::string_view hostapi, std::string_view name);

// The exact text that is hashed for a route identity: ["api", "name"].
std::string route_identity_text(std::string_view hostapi, std::string_view name);

// Device choice over an already listed set of outputs (what
// resolve_output_device does after listing). Raises AudioOutputError.
AudioOutput select_output_device(const std::vector<AudioOutput>& devices,
                                 const std::string& output_id, bool allow_default);

// Whether devices of this host API are offered on this platform.
bool hostapi_offered(std::string_view hostapi);

// The re-entrant lock around listing, refresh and the reservation counter.
// Opening or closing a PortAudio stream happens with a reservation held, so
// a refresh can never pull the library from under an open stream.
std::recursive_mutex& device_lock();

// Current number of reservations.
int stream_reservations();

// An engine's way to close the stream it keeps open while nothing plays
// (refresh_output_devices runs these first). One per owner.
void add_idle_stream_closer(const void* owner, std::function<void()> close);
void remove_idle_stream_closer(const void* owner);

}  // namespace detail
}  // namespace vantrel
