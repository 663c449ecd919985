/*
 * Keeps the latest upgrade outcome per element id in an ordered map, with each method holding the
 * one mutex for its whole body.
 */
#include "helpers/ResultContext.h"

namespace Qiv {

void ResultContext::setResult(uint32_t id, bool success, const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock);
    results[id] = ResultEntry{reason, success};
}

void ResultContext::removeResult(uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    results.erase(id);
}

bool ResultContext::hasResult(uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return results.count(id) != 0;
}

bool ResultContext::getResult(uint32_t id) {
    std::lock_guard<std::mutex> guard(lock);
    // Uses find because operator[] would insert a failed entry for an unknown id, and hasResult
    // would then report it.
    const auto found = results.find(id);
    return found != results.end() && found->second.success;
}

std::string ResultContext::getFullResult() {
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const auto& [id, entry] : results) {
        // Id 7 failing with reason "timeout" gives "Element: 7 Result: FAILED , reason: timeout".
        text += "Element: " + std::to_string(id) + " Result: " + (entry.success ? "SUCCESS" : "FAILED ");
        if (!entry.reason.empty()) text += ", reason: " + entry.reason;
        text += "\n";
    }
    return text;
}

}  // namespace Qiv
