#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Qiv {

// Where the firmware tool's operations report their progress. The order of
// the operations is shared with the code that reports through it.
class IProgressMonitor {
public:
    virtual ~IProgressMonitor() = default;
    virtual void addTextLine(std::string text) = 0;
    virtual void addTextString(std::string text) = 0;
    virtual void setMainProgressSize(uint32_t size) = 0;
    virtual void setMainProgressStatus(uint32_t status) = 0;
    virtual void incrementMainProgressStatus() = 0;
    virtual void setMainProgressLabel(std::string label) = 0;
    virtual void setPartialProgressSize(uint32_t size) = 0;
    virtual void setPartialProgressStatus(uint32_t status) = 0;
    virtual void incrementPartialProgressStatus() = 0;
    virtual void setPartialProgressLabel(std::string label) = 0;
    virtual void addErrorString(const std::string& text) = 0;
    virtual std::vector<std::string> getErrorStrings() = 0;
};

}  // namespace Qiv
