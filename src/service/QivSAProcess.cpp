// Entry point of the background service.
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <exception>
#include <thread>

#include "IQiv/ApplicationRunner.h"
#include "core/LoggerQiv.h"
#include "core/QivSystem.h"
#include "core/ScopeLogger.h"
#include "midi/QivMidiBackend.h"
#include "service/QivSAService.h"

namespace {

Qiv::ApplicationRunner runner;
Qiv::QivSAService service;

// Wakes the signal thread when main is done. Anyone may send this signal,
// so the thread ends only once main has set the flag.
constexpr int kQuitSignal = SIGUSR1;
std::atomic<bool> quitting{false};

void signalHandler(int sig) {
    QIV_LOG_INFO("Signal caught: " << sig);
    runner.stop();
}

// Signals are taken synchronously by this thread, so the handler's work
// (logging, stopping the runner) runs in a normal thread context.
void signalLoop(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (sig == kQuitSignal) {
            if (quitting) {
                return;
            }
            continue;
        }
        signalHandler(sig);
    }
}

}  // namespace

int main() {
    // A write to a socket whose other end has gone (a JACK server that died,
    // a client that left) is an error of that write, not the end of the
    // service: libjack, for one, writes to its server without MSG_NOSIGNAL.
    ::signal(SIGPIPE, SIG_IGN);
    // Every local client program holds a connection (one descriptor) to us.
    Qiv::QivSystem::raiseDescriptorLimit();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kQuitSignal);
    // Blocked before any other thread exists, so every thread inherits it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread signalThread(signalLoop, set);

    try {
        service.init(&runner);
        Qiv::ScopeLogger mainLoop(__FILE__, __LINE__, "MAIN LOOP", Qiv::ILoggerLevel::INFO_LEVEL);
        service.start();
        runner.start();
        service.stop();
    } catch (const std::exception& e) {
        QIV_LOG_INFO("Exception: " << e.what());
    }

    quitting = true;
    pthread_kill(signalThread.native_handle(), kQuitSignal);
    signalThread.join();
    // A thread left in a call into the MIDI system that never returned may
    // hold what the exit-time teardown would need (destructors, the MIDI
    // library's own state, a sanitizer build's leak check): the process ends
    // without it. Every log line is written already.
    const auto midi = Qiv::QivMidiBackend::existing();
    if (midi && midi->givenUp()) {
        QIV_LOG_WARNING("A call into the MIDI system never returned: the service ends without its exit-time "
                        "teardown.");
        ::_exit(0);
    }
    return 0;
}
