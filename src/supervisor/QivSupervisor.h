#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "IQiv/AbstractRunner.h"
#include "IQiv/SingletonQiv.h"
#include "connectors/service/InterProcessClient.h"
#include "connectors/service/InterProcessServerBase.h"
#include "process/IProcessManager.h"

namespace Qiv {

// Launches the service from the install root's bin/ folder, watches it every
// 500 ms (a dead one is reported, never restarted by itself), and shuts it
// down, starts or restarts it on request from local clients of its own
// endpoint. Stopping the service: the service's terminate message, a grace
// period, then a kill.
class QivSupervisor : public SingletonQiv<QivSupervisor>, public AbstractRunner, public InterProcessServerBase {
    friend class SingletonQiv<QivSupervisor>;

public:
    static constexpr uint32_t kOwnStopGraceMs = 300;
    static constexpr uint32_t kRequestGraceMs = 4000;

    ~QivSupervisor() override;

    void start() override;
    void stop() override;
    virtual void restart();
    virtual void openZorvManager();
    void disconnectClient(uint32_t connectionId) override;
    void parseMsg(const InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t size,
                  TCPConnectionProxy* connection, uint32_t connectionId) override;
    void parseNotification(const InterProcessTypes::MsgHeader& header, TCPConnectionProxy* connection,
                           uint32_t connectionId) override;

    static std::string getExecutableName();
    void startZorvEngine();
    void stopZorvEngine(uint32_t graceMs);
    void restartZorvEngine();
    void restartMIDIEngine();

protected:
    void process() override;

private:
    class Launcher;

    QivSupervisor();

    // First: it must outlive the service it launched (see Launcher).
    std::unique_ptr<Launcher> launcher;
    std::mutex engineMutex;
    InterProcessClient client;
    std::shared_ptr<IProcessManager> processHandle;
    // From the start of stop() to the next start(): no request is carried
    // out and the service is not started again.
    std::atomic<bool> stopping{false};
};

}  // namespace Qiv
