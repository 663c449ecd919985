#pragma once

#include <string>

#include "core/BoostLogger.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/QivAlarmManager.h"
#include "core/file/ConfigReader.h"
#include "core/file/DeploymentConfig.h"
#include "support/TempInstallRoot.h"

namespace QivTest {

// Counts the resets, so that a longer-lived root can tell it must set itself up again.
inline unsigned& servicesGeneration() {
    static unsigned generation = 0;
    return generation;
}

// Closes every log and drops the process-wide services built on the install
// root (paths, configuration, loggers, catalogue, alarms), so that their next
// use builds them again on the install root of that moment. No thread may be
// using them.
inline void resetServices() {
    Qiv::BoostLogger::closeLoggers();
    Qiv::LoggerFactoryQiv::ResetInstance();
    Qiv::QivAlarmManager::ResetInstance();
    Qiv::DeploymentConfig::ResetInstance();
    Qiv::ConfigReader::ResetInstance();
    Qiv::PathManager::ResetInstance();
    Qiv::LoggerQiv::ResetInstance();
    ++servicesGeneration();
}

// A temporary install root for one test, with the services of earlier tests
// dropped when it is made and again before it is removed: a test program run
// whole behaves as if each test had the process to itself.
class FreshRoot : public TempInstallRoot {
public:
    explicit FreshRoot(const std::string& mainConfig = defaultMainConfig()) : TempInstallRoot(mainConfig) {
        resetServices();
    }
    ~FreshRoot() { resetServices(); }

    FreshRoot(const FreshRoot&) = delete;
    FreshRoot& operator=(const FreshRoot&) = delete;
};

}  // namespace QivTest
