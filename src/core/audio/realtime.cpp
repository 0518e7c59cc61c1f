/*
 * Gets a thread round-robin real-time scheduling by asking the kernel directly and, if that is
 * refused, the rtkit daemon on the system bus. The daemon's path has a fixed order: read its
 * limits, put this process under its CPU-time limit, then ask for the thread. A refusal on the way
 * gives false and throws nothing.
 */
#include "core/audio/realtime.h"

#include <algorithm>
#include <cstdint>

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantrel::detail {

namespace {

constexpr int WANTED_PRIORITY = 20;  // below the sound server's own threads
constexpr int DBUS_TIMEOUT_MS = 1000;
const char* const RTKIT = "org.freedesktop.RealtimeKit1";
const char* const RTKIT_PATH = "/org/freedesktop/RealtimeKit1";

// Reads one property, which comes wrapped in a variant. rtkit gives the priority as a 32-bit and
// the time as a 64-bit integer, and both are widened. `value` is written only on success.
bool rtkit_property(DBusConnection* bus, const char* name, int64_t& value) {
  DBusMessage* m = dbus_message_new_method_call(RTKIT, RTKIT_PATH, "org.freedesktop.DBus.Properties", "Get");
  if (!m) return false;
  // libdbus takes the address of each argument, so the constant needs a local pointer variable.
  const char* iface = RTKIT;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, DBUS_TIMEOUT_MS, &error);
  dbus_message_unref(m);
  bool ok = false;
  if (reply) {
    DBusMessageIter it, variant;
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&it, &variant);
      const int type = dbus_message_iter_get_arg_type(&variant);
      if (type == DBUS_TYPE_INT32) {
        dbus_int32_t v;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
        ok = true;
      } else if (type == DBUS_TYPE_INT64) {
        dbus_int64_t v;
        dbus_message_iter_get_basic(&variant, &v);
        value = v;
        ok = true;
      }
    }
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return ok;
}

bool rtkit_make_realtime(pid_t tid, int priority) {
  DBusError error;
  dbus_error_init(&error);
  // A private connection, since this function closes it at the end; closing the shared one would
  // break other users of the bus in this process.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  if (!bus) {
    dbus_error_free(&error);
    return false;
  }
  // libdbus ends the whole process by default when a bus connection is lost.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool granted = false;
  int64_t max_priority = 0;
  int64_t max_rttime = 0;
  if (rtkit_property(bus, "MaxRealtimePriority", max_priority) && rtkit_property(bus, "RTTimeUSecMax", max_rttime) &&
      max_priority > 0 && max_rttime > 0) {
    // rtkit serves only a process that a runaway real-time thread cannot
    // take the machine from: one with a CPU-time limit for such threads.
    rlimit limit{static_cast<rlim_t>(max_rttime), static_cast<rlim_t>(max_rttime)};
    // The limit applies to the whole process, soft and hard alike. Without privileges a hard limit
    // can be lowered but not raised, so a process already below this value fails here and is not
    // granted anything.
    if (setrlimit(RLIMIT_RTTIME, &limit) == 0) {
      DBusMessage* m = dbus_message_new_method_call(RTKIT, RTKIT_PATH, RTKIT, "MakeThreadRealtimeWithPID");
      if (m) {
        dbus_uint64_t pid = static_cast<dbus_uint64_t>(getpid());
        dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
        // Asking for more than the daemon's maximum would be refused: with a maximum of 99 this
        // asks for 20, with a maximum of 10 for 10.
        dbus_uint32_t prio = static_cast<dbus_uint32_t>(std::min<int64_t>(priority, max_priority));
        dbus_message_append_args(m, DBUS_TYPE_UINT64, &pid, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &prio,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, DBUS_TIMEOUT_MS, &error);
        dbus_message_unref(m);
        if (reply) {
          granted = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
          dbus_message_unref(reply);
        }
      }
    }
  }
  dbus_error_free(&error);
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return granted;
}

}  // namespace

bool make_thread_realtime(pid_t tid) {
  // To sched_setscheduler, 0 would mean the calling thread, not the one asked for.
  if (tid <= 0) return false;
  // Allowed by the limits (e.g. the audio group's rtprio): no daemon needed.
  sched_param param{};
  param.sched_priority = WANTED_PRIORITY;
  // With the reset flag, threads and processes this thread creates start with normal scheduling
  // and do not inherit the real-time one.
  if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return true;
  return rtkit_make_realtime(tid, WANTED_PRIORITY);
}

}  // namespace vantrel::detail
