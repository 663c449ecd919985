#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connectors/IConnector.h"

namespace Qiv {

// Source of open transport connectors for the connection core.
class IConnectorFactory {
public:
    virtual ~IConnectorFactory() = default;
    // New connectors of the kind, only for endpoints and devices not in use.
    virtual std::vector<std::shared_ptr<IConnector>> create(IConnector::CONTYPE kind) = 0;
    virtual void setState(IConnector::CONTYPE kind, bool on) = 0;
    virtual void terminate() = 0;
    virtual void refreshNetworkData(std::string hosts, uint32_t port) = 0;
    virtual void initialize(bool noInterProcessClient, std::string hosts, uint16_t port) = 0;
    virtual bool isInterProcessActive() = 0;
    // How many times the link to the service has come up (0 without one); a
    // change means the service's bridges in use belong to a link that is gone.
    virtual uint32_t interProcessLinkCount() = 0;
};

}  // namespace Qiv
