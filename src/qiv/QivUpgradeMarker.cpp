/*
 * Keeps a marker file on disk for the lifetime of one object. The constructor stores the path and
 * creates the file; the destructor uses that stored path to remove it. Failures are logged and
 * never reach the owner, so an upgrade can go on without a marker.
 */
#include "qiv/QivUpgradeMarker.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/ScopeLogger.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace {

// Something (file, folder, link) at path; an unreadable status counts as nothing.
bool exists(const std::string& path) {
    std::error_code ec;
    // Does not follow links, so a dangling link still counts as present.
    const auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

QivUpgradeMarker::QivUpgradeMarker() {
    ScopeLogger scope(__FILE__, __LINE__, "QivUpgradeMarker", ILoggerLevel::INFO_LEVEL);
    try {
        path = PathManager::GetInstance()->getPathOf("tmp/ZorvUpgradeOngoing");
        if (path.empty()) {
            QIV_LOG_WARNING("For some reason tmp path can't be retrieved.");
            // The empty path tells the destructor that there is nothing to delete.
            return;
        }
        if (!exists(path)) {
            // The folder is not made: without it there is simply no marker.
            FileHelper::createFile(path);
        } else {
            // An existing marker is taken over: path stays set, so the destructor deletes it too.
            QIV_LOG_WARNING("Warning - Upgrade mark already exist!");
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

QivUpgradeMarker::~QivUpgradeMarker() {
    try {
        ScopeLogger scope(__FILE__, __LINE__, "~QivUpgradeMarker", ILoggerLevel::INFO_LEVEL);
        if (path.empty()) return;
        if (!exists(path)) {
            QIV_LOG_WARNING("Path is set up: " << path << ", but file doesn't exist!");
            return;
        }
        FileHelper::deleteFile(path);
    } catch (const std::exception& e) {
        // Logging may throw as well, and an exception leaving a destructor would terminate the
        // process.
        try {
            QIV_LOG_ERROR("Exception " << e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace Qiv
