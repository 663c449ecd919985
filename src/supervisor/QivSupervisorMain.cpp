// Entry point of the supervisor: starts the service and keeps it under
// control until SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <exception>

#include "IQiv/AbstractRunner.h"
#include "core/LoggerQiv.h"
#include "core/QivSystem.h"
#include "supervisor/QivSupervisor.h"

namespace {

// The last quit signal caught, 0 while none came. Written only by the
// handler, read only by the main thread's tick.
std::atomic<int> quitRequest{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Keeps the main thread until a quit signal has been caught.
class DummyRunner : public Qiv::AbstractRunner {
public:
    DummyRunner() : AbstractRunner(100, false) {}

protected:
    void process() override {
        const int signalNumber = quitRequest.load();
        if (signalNumber != 0) {
            QIV_LOG_INFO("Signal caught: " << signalNumber);
            stop();
        }
    }
};

DummyRunner mainRunner;

// Only the store: safe at any moment, on any thread.
void signalHandler(int signalNumber) { quitRequest.store(signalNumber); }

}  // namespace

int main() {
    // Every local client program holds a connection (one descriptor) to us.
    Qiv::QivSystem::raiseDescriptorLimit();
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Qiv::LoggerQiv::GetInstance()->initialize("qiv_supervisor");
    try {
        Qiv::QivSupervisor* supervisor = Qiv::SingletonQiv<Qiv::QivSupervisor>::GetInstance();
        supervisor->start();
        mainRunner.start();
        QIV_LOG_INFO("Supervisor service requested to quit...Terminating...");
        supervisor->stop();
        QIV_LOG_INFO("Supervisor service requested to quit...Terminated.");
    } catch (const std::exception& e) {
        QIV_LOG_INFO("Exception: " << e.what());
    }
    return 0;
}
