#pragma once

namespace Qiv {

// Runs and stops the process-wide I/O service of the socket connectors and
// the service's inter-process server.
class ServiceUDP {
public:
    ServiceUDP() = delete;
    // Runs it in the calling thread until it is stopped (or a handler throws).
    static void start();
    static void stop();
};

}  // namespace Qiv
