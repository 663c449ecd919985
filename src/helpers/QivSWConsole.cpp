/*
 * Prints user messages to standard output and flushes each one, so unfinished lines show at once.
 */
#include "helpers/QivSWConsole.h"

#include <iostream>

#include "core/LoggerQiv.h"

namespace Qiv {

void QivSWConsole::line(const std::string& text) {
    std::cout << text << std::endl;
    QIV_LOG_WARNING(text);
}

void QivSWConsole::text(const std::string& text) { std::cout << text << std::flush; }

}  // namespace Qiv
