#pragma once
// What LeakSanitizer must not blame on us: ALSA loads its plugins (and
// through them PulseAudio's libraries) with dlopen under Pa_Initialize; their
// initialisers allocate and the libraries are unloaded when PortAudio
// terminates. On a machine without the C library's debug symbols the loader
// frames have no names, so the list also matches on frames that are always
// named (snd_dlopen) and on ALSA's own library. Font configuration keeps
// caches for the life of the process. RtMidi's JACK process thread copies a
// message that arrives while its client closes and never frees it.
#define VANTREL_LSAN_SUPPRESSIONS                                             \
  "leak:_dl_init\nleak:dlopen_doit\nleak:snd_dlopen\nleak:libasound.so\n" \
  "leak:libfontconfig\nleak:librtmidi.so\n"
