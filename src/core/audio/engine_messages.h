#pragma once
// Sentences the engine's threads publish by pointer, so the output callback
// never builds a string.
#include <string>

namespace vantrel::detail {

// Messages the callback and the controller may set; the callback only
// publishes a pointer.
inline const std::string MSG_UNDERFLOWS =
    "Audio playback repeatedly missed output deadlines. Check the output connection and close other busy "
    "applications.";
inline const std::string MSG_INTERRUPTED =
    "Audio playback was interrupted by the output device. Check the connection and try again.";
inline const std::string MSG_STARVED =
    "Audio playback could not keep up with the file. Copy the audio to this computer and try again.";
inline const std::string MSG_UNEXPECTED = "Audio playback stopped unexpectedly. Please try the cue again.";
inline const std::string MSG_NOT_RESPONDING =
    "The selected audio output stopped responding. Reconnect it and choose the output again.";

inline const char* const SHORT_READ = "The audio file ended unexpectedly and may be damaged.";
inline const char* const INVALID_SAMPLES = "The audio file contains invalid samples.";

}  // namespace vantrel::detail
