#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Qiv {

// Where the DFU agent records the outcome of each element it handles: the
// firmware tool's upgrade summary.
class IDFUResultSink {
public:
    virtual ~IDFUResultSink() = default;
    // Inserts, or replaces an earlier result of the same element.
    virtual void setResult(uint32_t id, bool success, const std::string& reason) = 0;
};

// What the DFU engine takes from the firmware tool's front end for a run:
// the summary its results go to and the processor type given on the command
// line (0: none). The front end sets both before an operation runs.
class DFUToolContext {
public:
    DFUToolContext() = delete;

    static std::atomic<IDFUResultSink*> results;
    static std::atomic<int32_t> devTypeOverride;

    static void setResult(uint32_t id, bool success, const std::string& reason) {
        if (IDFUResultSink* sink = results.load()) sink->setResult(id, success, reason);
    }
};

}  // namespace Qiv
