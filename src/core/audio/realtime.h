#pragma once
// Real-time scheduling for a thread that feeds an output, where the system
// grants it: directly when the limits allow it, otherwise through rtkit
// (org.freedesktop.RealtimeKit1 on the system bus). Refused is fine.
#include <sys/types.h>

namespace vantrel::detail {

// Asks for round-robin real-time scheduling for thread `tid` of this
// process; true when granted. Blocks for at most about a second (the
// D-Bus call); never call it on the thread that mixes.
bool make_thread_realtime(pid_t tid);

}  // namespace vantrel::detail
