#pragma once

#include <atomic>
#include <cstdint>

#include "IQiv/SingletonQiv.h"
#include "swmanager/QivDev.h"

namespace Qiv {

// The processor type given on the command line ("--dev="), which overrides
// the one the catalogue names for a unit; 0 when none was given.
class QivSWConfigContext : public SingletonQiv<QivSWConfigContext> {
    friend class SingletonQiv<QivSWConfigContext>;

public:
    void setDeviceType(QivDev::TYPE type) { deviceType = type; }
    QivDev::TYPE getDeviceType() const { return static_cast<QivDev::TYPE>(deviceType.load()); }

private:
    QivSWConfigContext() = default;

    std::atomic<int32_t> deviceType{QivDev::NONE};
};

}  // namespace Qiv
