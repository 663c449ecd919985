#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "IQiv/SingletonQiv.h"

namespace Qiv {

// The upgrade summary: per element id, whether its upgrade succeeded and why
// not. Any thread may record or read.
class ResultContext : public SingletonQiv<ResultContext> {
    friend class SingletonQiv<ResultContext>;

public:
    struct ResultEntry {
        std::string reason;  // empty when there is nothing to say
        bool success = false;
    };

    // Inserts, or replaces both fields of an earlier result.
    void setResult(uint32_t id, bool success, const std::string& reason);
    void removeResult(uint32_t id);
    // False when the id has no result.
    bool getResult(uint32_t id);
    bool hasResult(uint32_t id);
    // One line per element in ascending id order:
    // "Element: <id> Result: SUCCESS|FAILED [, reason: <reason>]".
    std::string getFullResult();

private:
    ResultContext() = default;

    std::mutex lock;
    std::map<uint32_t, ResultEntry> results;
};

}  // namespace Qiv
