#pragma once

#include <string>

namespace Qiv {

// Keeps "tmp/ZorvUpgradeOngoing" under the install root for as long as an
// upgrade runs: made on construction, deleted on destruction.
class QivUpgradeMarker {
public:
    QivUpgradeMarker();
    virtual ~QivUpgradeMarker();
    QivUpgradeMarker(const QivUpgradeMarker&) = delete;
    QivUpgradeMarker& operator=(const QivUpgradeMarker&) = delete;

private:
    std::string path;
};

}  // namespace Qiv
