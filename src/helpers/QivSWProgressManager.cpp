/*
 * Turns progress calls into console output and collects error strings for later;
 * setPartialProgressSize starts a bar and incrementPartialProgressStatus draws one step of it.
 */
#include "helpers/QivSWProgressManager.h"

#include <iostream>

#include "core/LoggerQiv.h"
#include "helpers/QivSWConsole.h"

namespace Qiv {

void QivSWProgressManager::addTextLine(std::string text) { QivSWConsole::line(text); }

void QivSWProgressManager::addTextString(std::string text) { QivSWConsole::text(text); }

void QivSWProgressManager::setMainProgressLabel(std::string label) { QivSWConsole::line(label); }

void QivSWProgressManager::setPartialProgressSize(uint32_t size) {
    partialSize = size;
    partialStatus = 0;
}

void QivSWProgressManager::setPartialProgressStatus(uint32_t status) { partialStatus = status; }

// With size 3 the three calls print "<--" and then ">"; with size 1 the single call prints "<>".
// The count is not reset here, so the next bar needs setPartialProgressSize first.
void QivSWProgressManager::incrementPartialProgressStatus() {
    QivSWConsole::text(partialStatus == 0 ? "<" : "-");
    ++partialStatus;
    if (partialStatus < partialSize) return;
    QivSWConsole::line(">");
}

void QivSWProgressManager::setPartialProgressLabel(std::string label) { QivSWConsole::line(label); }

void QivSWProgressManager::addErrorString(const std::string& text) { errorStrings.push_back(text); }

// Returns a copy, so later errors don't change a list already handed out.
std::vector<std::string> QivSWProgressManager::getErrorStrings() { return errorStrings; }

}  // namespace Qiv
