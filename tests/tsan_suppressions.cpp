// What ThreadSanitizer cannot judge: libpulse is not built with it, so the
// ordering its threaded main loop gets from the library's own atomics and
// pipes is invisible, and the first lock of a mutex the library made on the
// caller's thread looks raced. Only that lock, inside the library, is
// excused; races in our own code (the sink's mixing callback included) are
// still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
