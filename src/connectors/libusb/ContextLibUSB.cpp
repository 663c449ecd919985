/*
 * Shares one libusb context among its users by counting references, and can send libusb's messages
 * to log files. The first aquireCtx() creates the context and sets up logging, and the release
 * that brings the count to zero destroys it. One mutex covers the count and the context, so
 * start() and stop() run with it held. The log files have a mutex of their own, because libusb may
 * call back from other threads.
 */
#include "connectors/libusb/ContextLibUSB.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "connectors/libusb/LibUSBApi.h"
#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"

namespace Qiv {

namespace {

// Files that receive libusb's messages. Lives for the whole process, since the
// library may log from any thread until it is unloaded.
class UsbLogFiles {
public:
    // Allocated and never deleted, so no destructor at process exit can close the files under a
    // late callback.
    static UsbLogFiles& instance() {
        static UsbLogFiles* files = new UsbLogFiles();
        return *files;
    }

    // Each opens its file for appending; false when it cannot be opened.
    bool openErrors(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        return reopen(errors, path);
    }

    bool openOthers(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        return reopen(others, path);
    }

    // Errors and warnings go to one file, other levels to the second. A message whose file is not
    // open is dropped. The flush after each message keeps the log complete up to a crash.
    void write(libusb_log_level level, const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        const bool serious = level == LIBUSB_LOG_LEVEL_ERROR || level == LIBUSB_LOG_LEVEL_WARNING;
        if (FILE* file = serious ? errors : others) {
            std::fputs(text, file);
            std::fflush(file);
        }
    }

private:
    static bool reopen(FILE*& file, const std::string& path) {
        // A context started again after a full release opens its logs anew, so the earlier file is
        // closed first. The null left behind makes write() skip this file if the opening fails.
        if (file) {
            std::fclose(file);
            file = nullptr;
        }
        // Never follow a planted link out of the logs folder.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                              0644);
        if (fd < 0) {
            return false;
        }
        file = ::fdopen(fd, "a");
        // A failed fdopen() does not take over the descriptor, so it has to be closed here.
        if (!file) {
            ::close(fd);
            return false;
        }
        return true;
    }

    std::mutex mutex;
    FILE* errors = nullptr;
    FILE* others = nullptr;
};

void LIBUSB_CALL libusbLogToFiles(libusb_context*, enum libusb_log_level level, const char* text) {
    if (text) {
        UsbLogFiles::instance().write(level, text);
    }
}

}  // namespace

// Returns the shared context, or null when it could not be created. Each non-null result needs one
// releaseCtx(). After a failure the count stays 0, so the next call tries to create the context
// again, and there is nothing to release.
libusb_context* ContextLibUSB::aquireCtx() {
    std::lock_guard<std::mutex> lock(mutex);
    ScopeLogger scope(__FILE__, __LINE__, "aquireCtxRef count: " + std::to_string(refCount),
                      ILoggerLevel::INFO_LEVEL);
    if (refCount == 0) {
        QIV_LOG_INFO("Context requested for fist time, creating object.");
        start();
    }
    if (context) {
        ++refCount;
    } else {
        QIV_LOG_ERROR("CTX requested but it is NULL!");
    }
    return context;
}

void ContextLibUSB::releaseCtx() {
    std::lock_guard<std::mutex> lock(mutex);
    if (refCount == 0) {
        QIV_LOG_ERROR("Instance delete try when ref_count = 0!");
        return;
    }
    // With two users the count goes from 2 to 1 and the context stays; the second release takes it
    // to 0 and stops it.
    --refCount;
    if (refCount == 0) {
        if (context) {
            stop();
        } else {
            QIV_LOG_ERROR("Trying to release ctx object but it doesn't exists!");
        }
    } else {
        QIV_LOG_INFO("USB context won't be deleted, ref_count: " << refCount);
    }
}

void ContextLibUSB::start() {
    QIV_LOG_INFO("ContextLibUSB::start");
    libusb_context* created = nullptr;
    const int result = LibUSBApi::get().init(&created);
    if (result < 0) {
        QIV_LOG_ERROR("Init Error " << result);
        // Makes a null context the single sign of failure that aquireCtx() has to test.
        created = nullptr;
    }
    context = created;
    // Runs even after a failed init, since the log callback applies to the whole process and needs
    // no context.
    configureLogging();
}

void ContextLibUSB::stop() {
    QIV_LOG_INFO("ContextLibUSB::stop");
    LibUSBApi::get().exit(context);
    context = nullptr;
}

void ContextLibUSB::configureLogging() {
    int32_t enabled = 0;
    try {
        // An unreadable setting only costs the USB log; the exception ends here and the context
        // stays usable.
        enabled = ConfigReader::GetInstance()->getNumericValue(ConfigReader::XML_PATHS::LOG_USB, false,
                                                               ConfigReader::USER_VAULT);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return;
    }
    if (enabled == 0) {
        return;
    }
    const std::string folder = PathManager::GetInstance()->getPathOf("logs/");
    UsbLogFiles& files = UsbLogFiles::instance();
    // The two files are independent: if one cannot be opened, the other still gets its messages.
    // Both are opened before the callback is installed, so the first messages already have a
    // destination.
    if (!files.openErrors(folder + "usb_err.log")) {
        QIV_LOG_ERROR("Cannot open file.\n");
    }
    if (!files.openOthers(folder + "usb_std.log")) {
        QIV_LOG_ERROR("Cannot open file.\n");
    }
    // The process-wide handler keeps libusb off the console. Only the shared
    // context gets the debug level: setting it without a context would make
    // libusb pick ours as an implicit default and warn about it.
    ILibUSBApi& api = LibUSBApi::get();
    api.setLogCallback(&libusbLogToFiles);
    if (context) {
        api.setLogLevel(context, LIBUSB_LOG_LEVEL_DEBUG);
    }
}

}  // namespace Qiv
