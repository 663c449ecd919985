// ThreadSanitizer reads these from the program itself. RtMidi hands each
// outgoing message to its JACK process thread through libjack's lock-free
// ring buffer; libjack is not instrumented, so TSan sees the two copies into
// and out of the buffer but not the ordering of the buffer's indexes.
// (Leaving libjack's accesses out altogether, with called_from_lib or
// ignore_noninstrumented_modules, breaks on the threads libjack starts.)
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:jack_ringbuffer_\n"; }
#endif

#if defined(__SANITIZE_ADDRESS__)
#include "JackTestSupport.h"
// LeakSanitizer reads these from the program itself (see kJackLeaks).
extern "C" const char* __lsan_default_suppressions() { return QivTest::kJackLeaks; }
#endif
