/*
 * Writes each log's lines to its own rotating files through Boost.Log. init adds a file sink to
 * the shared logging core, with a filter that accepts only this logger's tag, and raises
 * sinkRegistered last; until then write drops its lines. After that, write tags the calling thread
 * and the core's filters route the record to the matching sink. closeLoggers removes the sinks of
 * every log at once.
 */
#include "core/BoostLogger.h"

#include <algorithm>
#include <cctype>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <locale>
#include <utility>
#include <vector>

#include "core/PathManager.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace fs = boost::filesystem;

namespace Qiv {

namespace {

// The value type must match the int32_t that write attaches, or the sink filter finds no value and
// rejects the record.
BOOST_LOG_ATTRIBUTE_KEYWORD(tagAttr, "Tag", int32_t)

// Drops every record. Boost.Log prints records to the console while the core
// has no sink at all; this keeps it from doing so once the file sinks are gone.
class DiscardBackend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
public:
    void consume(const logging::record_view&) {}
};

}  // namespace

bool BoostLogger::isFileOfLog(const std::string& fileName, const std::string& logName) {
    // Exactly "<name>_<counter>.log": another log whose name starts with this
    // one ("qiv_runtime_upgrade") is not ours to delete.
    const std::string prefix = logName + "_";
    const std::string suffix = ".log";
    // The length test demands at least one character for the counter and keeps the subtraction
    // below from wrapping: for log "qiv", "qiv_.log" has 8 characters, equal to 4 + 4, and is
    // refused.
    if (fileName.size() <= prefix.size() + suffix.size() || fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const auto digits = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
}

BoostLogger::BoostLogger(int32_t loggerType) : type(loggerType) {}

BoostLogger::~BoostLogger() = default;

void BoostLogger::cleanOldFiles(const std::string& logName, unsigned keep) {
    const fs::path folder(PathManager::GetInstance()->getPathOf("logs"));
    if (!fs::exists(folder) || !fs::is_directory(folder)) {
        return;
    }
    std::vector<std::pair<std::time_t, fs::path>> files;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        // symlink_status doesn't follow links, so a link in the folder is neither counted nor
        // deleted.
        if (fs::is_regular_file(it->symlink_status()) &&
            isFileOfLog(it->path().filename().string(), logName)) {
            files.emplace_back(fs::last_write_time(it->path()), it->path());
        }
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The oldest come first: with 5 files and keep 3, entries 0 and 1 are removed and the loop
    // stops at 5 - 2 = 3.
    for (std::size_t i = 0; files.size() - i > keep; ++i) {
        fs::remove(files[i].second);
    }
}

void BoostLogger::init(std::string logName) {
    try {
        ConfigReader* config = ConfigReader::GetInstance();
        if (!config->isConfigured()) {
            return;
        }
        name = logName;
        filesNumber = config->getNumericValue(ConfigReader::XML_PATHS::LOG_FILES, false, ConfigReader::USER_VAULT);
        // A negative number means no limit: every file of the log is kept.
        const bool limited = filesNumber >= 0;
        if (limited) {
            cleanOldFiles(name, static_cast<unsigned>(filesNumber));
        }

        fs::path::imbue(std::locale::classic());
        PathManager* paths = PathManager::GetInstance();
        const std::string pattern = paths->getPathOf("logs/" + name + "_%N.log");

        int32_t rotationSize =
            config->getNumericValue(ConfigReader::XML_PATHS::LOG_ROTATION_SIZE, false, ConfigReader::USER_VAULT);
        // Values below 10, zero and negatives included, give way to the default, so the cast to
        // size_t below can't wrap.
        if (rotationSize < 10) {
            rotationSize = kDefaultRotationSize;
        }

        auto backend = boost::make_shared<sinks::text_file_backend>(
            logging::keywords::file_name = pattern,
            logging::keywords::rotation_size = static_cast<std::size_t>(rotationSize),
            logging::keywords::time_based_rotation = sinks::file::rotation_at_time_point(12, 0, 0),
            logging::keywords::open_mode = std::ios_base::out | std::ios_base::app,
            logging::keywords::auto_flush = true);

        if (limited) {
            const uint64_t files = static_cast<uint64_t>(filesNumber);
            // Widened to 64 bits before multiplying: 300 files of 10485760 bytes make 3145728000,
            // more than int32_t holds.
            const uint64_t maxSize = files * static_cast<uint64_t>(rotationSize);
            backend->set_file_collector(sinks::file::make_collector(
                logging::keywords::target = paths->getPathOf("logs"),
                logging::keywords::max_size = maxSize,
                logging::keywords::min_free_space = 5 * maxSize,
                logging::keywords::max_files = static_cast<std::size_t>(files)));
        } else {
            backend->set_file_collector(
                sinks::file::make_collector(logging::keywords::target = paths->getPathOf("logs")));
        }
        // Needs the collector set above. It registers the files left by earlier runs, so they
        // count towards the limits, and moves the %N counter past them instead of starting over.
        backend->scan_for_files(sinks::file::scan_matching, true);
        backend->enable_final_rotation(false);

        using Sink = sinks::synchronous_sink<sinks::text_file_backend>;
        auto sink = boost::make_shared<Sink>(backend);
        // Set before add_sink, or other logs' records could reach this file in between.
        sink->set_filter(tagAttr == type);
        logging::core::get()->add_sink(sink);
        // Release pairs with the acquire in write: a thread that sees true also sees the sink in
        // place.
        sinkRegistered.store(true, std::memory_order_release);
    } catch (...) {
        // This log then writes nothing.
    }
}

void BoostLogger::write(ILoggerLevel::Level, std::string line) {
    if (!sinkRegistered.load(std::memory_order_acquire)) {
        return;  // no file for this log: its lines go nowhere
    }
    try {
        // The tag has to be on the thread before open_record, because the sink filters are
        // evaluated there.
        BOOST_LOG_SCOPED_THREAD_TAG("Tag", type);
        if (!logging::core::get()->get_logging_enabled()) {
            return;
        }
        logging::record rec = logger.open_record();
        // The record is empty when no sink accepts the tag, as after closeLoggers.
        if (rec) {
            logging::record_ostream stream(rec);
            stream << line;
            // The stream buffers its text, so it must be flushed before the record is moved away.
            stream.flush();
            logger.push_record(std::move(rec));
        }
    } catch (...) {
        // A failed write is dropped.
    }
}

void BoostLogger::closeLoggers() {
    try {
        auto core = logging::core::get();
        core->remove_all_sinks();
        auto discard = boost::make_shared<sinks::unlocked_sink<DiscardBackend>>();
        // Logger types start at 0, so this filter already turns their records down at open_record.
        discard->set_filter(logging::expressions::attr<int32_t>("Tag") < 0);
        core->add_sink(discard);
    } catch (...) {
    }
}

}  // namespace Qiv
