#pragma once

#include <signal.h>

namespace QivTest {

// In a forked child before exec: the signal mask and dispositions a shell
// gives a program it starts (nothing blocked, nothing ignored), not this
// test's (libjack blocks SIGPIPE on the thread that made the process's first
// client, and children inherit the mask). Async-signal-safe.
inline void shellSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
}

}  // namespace QivTest
