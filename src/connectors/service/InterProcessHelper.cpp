/*
 * Works out which TCP ports the service and the supervisor use, and passes the port in use between
 * processes through small files. The configured number, or a default, is the starting point; a
 * server that is about to listen moves up from it to the first port not in use. setPortFile writes
 * a number that getPortFromFile reads back, and the active-port functions prefer it to the
 * configured one. Trouble with the configuration or a file is logged or answered with a fallback,
 * while running out of ports throws. Names for data queues are built here too.
 */
#include "connectors/service/InterProcessHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace {

// Ports are counted in 32 bits so that getFeePort can step to 65536 and end, where 16 bits would
// wrap to 0.
constexpr uint32_t kHighestPort = 65535;
// From this many ports found in use on, every further try is an error line.
constexpr uint32_t kTriesBeforeErrors = 50;
// A port file is a handful of digits; more than this is not one.
constexpr std::size_t kPortFileReadLimit = 4096;

// One setting serves both roles: the service takes the value itself, the supervisor the value plus
// one.
int32_t configuredValue() {
    return ConfigReader::GetInstance()->getNumericValue(ConfigReader::XML_PATHS::NETWORK_SERVICE_PORT, true,
                                                        ConfigReader::USER_VAULT);
}

// The configuration is read again on every call (each reconnect check): a bad
// value is logged when it is first met, not on every call.
std::atomic<int64_t> lastBadService{0};
// Separate from the service's: with one shared memory, bad values of 70000 and 70001 would
// displace each other and be logged on every call. The initial 0 never equals a refused value, as
// those lie above 65535.
std::atomic<int64_t> lastBadSupervisor{0};

// A number above the last port would be cut to another port by the socket
// layer: refused.
uint32_t portOrDefault(int64_t value, uint32_t fallback, const char* who, std::atomic<int64_t>& lastBad) {
    // Callers must rule out negative values first: one would pass this test and be cast to a huge
    // port.
    if (value <= kHighestPort) {
        return static_cast<uint32_t>(value);
    }
    // The exchange stores the new value and returns the old in one step, so threads meeting the
    // same bad value log it once. 70000 is logged when first met, is silent when repeated, and a
    // following 70001 is logged again.
    if (lastBad.exchange(value) != value) {
        QIV_LOG_ERROR(who << " port " << value << " is not a port, " << fallback << " is used.");
    }
    return fallback;
}

uint32_t activePort(const std::string& path, uint32_t configured, const char* who) {
    uint32_t port = 0;
    // port holds a usable number only when this returns true; a missing or unreadable file leads
    // to the configured port.
    if (!InterProcessHelper::getPortFromFile(path, port)) {
        return configured;
    }
    if (port != configured) {
        QIV_LOG_DEBUG("For some reason, " << who << " is using different port than configured, used: " << port
                                          << ", configured: " << configured);
    }
    return port;
}

}  // namespace

uint32_t InterProcessHelper::getConfiguredServicePort() {
    try {
        const int32_t value = configuredValue();
        // Zero or a negative value selects the default without a log line; only a number above
        // 65535 is reported.
        return value <= 0 ? kDefaultServicePort : portOrDefault(value, kDefaultServicePort, "Service", lastBadService);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception caught during service port generation: " << e.what());
    }
    return kDefaultServicePort;
}

uint32_t InterProcessHelper::getConfiguredSupervisorPort() {
    try {
        const int32_t value = configuredValue();
        // Widened before adding, as the largest int32_t plus one would overflow. A configured
        // 65535 gives 65536 here, which is refused, so the supervisor gets its default while the
        // service keeps 65535.
        return value <= 0 ? kDefaultSupervisorPort
                          : portOrDefault(static_cast<int64_t>(value) + 1, kDefaultSupervisorPort, "Supervisor",
                                          lastBadSupervisor);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception caught during service port generation: " << e.what());
    }
    return kDefaultSupervisorPort;
}

uint32_t InterProcessHelper::getServicePortToCreate() { return getFeePort(getConfiguredServicePort()); }

uint32_t InterProcessHelper::getSupervisorPortToCreate() { return getFeePort(getConfiguredSupervisorPort()); }

uint32_t InterProcessHelper::getFeePort(uint32_t startPort) {
    uint32_t port = startPort;
    uint32_t inUse = 0;
    // The range test has to come first: 65536 cut to 16 bits is port 0, which asks the system for
    // a port of its choice and would look free. With 5000 and 5001 taken, a start at 5000 returns
    // 5002. The port is tested, not reserved.
    while (port <= kHighestPort && isPortInUse(static_cast<uint16_t>(port))) {
        QIV_LOG_WARNING("PORT: " << port << ", already in use, or can't be accessed!");
        ++inUse;
        ++port;
        // port has already moved on, so the line names the next port to be tried: from 5000 with
        // 50 ports taken, the first error names 5050.
        if (inUse >= kTriesBeforeErrors && port <= kHighestPort) {
            QIV_LOG_ERROR("Can't find free port, last port try: " << port);
        }
    }
    if (port > kHighestPort) {
        // Listening on whatever came next would mean a port number that wrapped.
        QIV_LOG_ERROR("No free port from " << startPort << " up to " << kHighestPort << "!");
        // Not caught in this class, so callers of the two ToCreate functions must expect it. A
        // startPort above 65535 ends here at once.
        throw std::runtime_error("no free port from " + std::to_string(startPort) + " up to 65535");
    }
    return port;
}

bool InterProcessHelper::isPortInUse(uint16_t port) {
    // An I/O context of its own: the test must not touch the shared one.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.open(boost::asio::ip::tcp::v4(), error);
    // Without a socket there is no evidence that the port is taken, so it counts as free.
    if (error) {
        return false;
    }
    // Binding to the wildcard address also collides with a socket bound to a single local address,
    // such as loopback. No listen is needed for the test.
    socket.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port), error);
    // Only this error counts; a bind refused for another reason, such as missing rights, does not
    // mark the port as in use.
    const bool inUse = error == boost::asio::error::address_in_use;
    boost::system::error_code ignored;
    socket.close(ignored);
    return inUse;
}

// The file names are appended directly, so the returned path has to end in a slash.
std::string InterProcessHelper::getInterProcessPortFolder() { return PathManager::GetInstance()->getPathOf("queues/"); }

std::string InterProcessHelper::getServicePortFilePath() {
    return getInterProcessPortFolder() + getServicePortFileName();
}

std::string InterProcessHelper::getSupervisorPortFilePath() {
    return getInterProcessPortFolder() + getSupervisorPortFileName();
}

std::string InterProcessHelper::getServicePortFileName() { return "zorv_service_file.dat"; }

std::string InterProcessHelper::getSupervisorPortFileName() { return "zorv_supervisor_file.dat"; }

void InterProcessHelper::setPortFile(const std::string& path, uint32_t port) {
    // Failures are only logged, so the caller cannot tell from the call whether the file was
    // written.
    try {
        struct stat existing {};
        if (::lstat(path.c_str(), &existing) == 0) {
            // Replaced by the rename below, whatever it is (a link is not followed).
            QIV_LOG_ERROR("File: " << path
                                   << " already exist, that means that TCP server could have crashed. File will be "
                                      "deleted.");
        }
        QIV_LOG_INFO("Creating file: " << path);
        // Through a temporary file and a rename, readable by every client
        // whatever the umask; a link planted at the path is replaced, not followed.
        if (!FileHelper::writeFileAtomically(path, std::to_string(port), FileHelper::AtLink::REPLACE, 0644)) {
            QIV_LOG_ERROR("Cannot write port file " << path << ": " << std::strerror(errno));
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

bool InterProcessHelper::getPortFromFile(const std::string& path, uint32_t& port) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        QIV_LOG_WARNING("File with port doesn't exist...");
        return false;
    }
    // Non-blocking and regular only: a FIFO planted there must not hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    // Checks the opened descriptor, not the path, so the file tested is the one read even if the
    // path is replaced in between.
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        if (fd >= 0) ::close(fd);
        QIV_LOG_WARNING("Can't open file: " << path);
        return false;
    }
    std::string text(kPortFileReadLimit, '\0');
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for, so this goes on until the end of the file, an
    // error or a full buffer.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes the buffer was filled with; otherwise an empty file would not be
    // seen as empty.
    text.resize(got);
    if (text.empty()) {
        return false;
    }
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd != std::string::npos) text.resize(lineEnd);
    int32_t value = 0;
    try {
        // Only the first line counts: "5000\n" gives 5000. std::stoi throws when the line holds no
        // leading number or one too large for an int, and the file is then refused.
        value = std::stoi(text);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
    if (value == 0) {
        QIV_LOG_WARNING("Port from file received is 0!");
        return false;
    }
    if (value < 0 || static_cast<uint32_t>(value) > kHighestPort) {
        QIV_LOG_ERROR("Port from file is not a port: " << value);
        return false;
    }
    // Written only on success, so a caller's value is untouched when false is returned.
    port = static_cast<uint32_t>(value);
    return true;
}

uint32_t InterProcessHelper::getActiveServicePort() {
    // The configuration is read even when the file decides, because activePort compares the two
    // and logs a difference.
    return activePort(getServicePortFilePath(), getConfiguredServicePort(), "SERVICE");
}

uint32_t InterProcessHelper::getActiveSupervisorPort() {
    return activePort(getSupervisorPortFilePath(), getConfiguredSupervisorPort(), "SUPERVISOR");
}

std::string InterProcessHelper::getDataQueueNameIn(uint32_t first, uint32_t second) {
    // The order of the numbers is part of the name, so both ends must pass them alike. The
    // underscore between them keeps 1 and 12 apart from 11 and 2.
    return "ZORV_SERVICE_DATA_IN_QUEUE_" + std::to_string(first) + "_" + std::to_string(second);
}

std::string InterProcessHelper::getDataQueueNameOut(uint32_t first, uint32_t second) {
    return "ZORV_SERVICE_DATA_OUT_QUEUE_" + std::to_string(first) + "_" + std::to_string(second);
}

}  // namespace Qiv
