#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "helpers/IProgressMonitor.h"

namespace Qiv {

// The console progress of the firmware tool: text lines (kept in the log
// too), a one-line progress bar for the partial progress, and the error
// strings gathered during the run. Used from the main thread only.
class QivSWProgressManager : public IProgressMonitor {
public:
    void addTextLine(std::string text) override;
    void addTextString(std::string text) override;
    // The main progress is not shown.
    void setMainProgressSize(uint32_t) override {}
    void setMainProgressStatus(uint32_t) override {}
    void incrementMainProgressStatus() override {}
    void setMainProgressLabel(std::string label) override;
    void setPartialProgressSize(uint32_t size) override;
    void setPartialProgressStatus(uint32_t status) override;
    // "<" on the first step, "-" on the others, ">" and a newline once the
    // size is reached.
    void incrementPartialProgressStatus() override;
    void setPartialProgressLabel(std::string label) override;
    void addErrorString(const std::string& text) override;
    std::vector<std::string> getErrorStrings() override;

private:
    std::vector<std::string> errorStrings;
    uint32_t partialStatus = 0;
    uint32_t partialSize = 0;
};

}  // namespace Qiv
