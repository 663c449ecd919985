#pragma once

#include <cstdint>
#include <string>

namespace Qiv {

// Where the inter-process servers of the service and the supervisor listen,
// and the port files through which they tell other programs.
class InterProcessHelper {
public:
    static constexpr uint32_t kDefaultServicePort = 50166;
    static constexpr uint32_t kDefaultSupervisorPort = 50167;

    // network/service-port (re-read), 50166 when 0 or less.
    static uint32_t getConfiguredServicePort();
    // network/service-port + 1, 50167 when 0 or less.
    static uint32_t getConfiguredSupervisorPort();
    static uint32_t getServicePortToCreate();
    static uint32_t getSupervisorPortToCreate();
    // The first port from startPort on that nobody uses; throws
    // std::runtime_error when every port up to 65535 is taken.
    static uint32_t getFeePort(uint32_t startPort);
    // True only when a TCP bind to 0.0.0.0:port fails with "address in use".
    static bool isPortInUse(uint16_t port);

    static std::string getInterProcessPortFolder();
    static std::string getServicePortFilePath();
    static std::string getSupervisorPortFilePath();
    static std::string getServicePortFileName();
    static std::string getSupervisorPortFileName();

    // Replaces whatever is at path with a file of mode 0644 holding the port
    // in decimal; written beside it and renamed into place, so a reader never
    // sees half a file and nothing planted at the path is followed.
    static void setPortFile(const std::string& path, uint32_t port);
    // False (the caller falls back to the configured port) unless the file's
    // first line holds a port from 1 to 65535.
    static bool getPortFromFile(const std::string& path, uint32_t& port);
    static uint32_t getActiveServicePort();
    static uint32_t getActiveSupervisorPort();

    static std::string getDataQueueNameIn(uint32_t first, uint32_t second);
    static std::string getDataQueueNameOut(uint32_t first, uint32_t second);
};

}  // namespace Qiv
