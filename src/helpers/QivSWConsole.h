#pragma once

#include <string>

namespace Qiv {

// The firmware tool's user-facing output: everything goes to standard output,
// and what the user reads is also kept in the main log.
class QivSWConsole {
public:
    QivSWConsole() = delete;

    // The text and a newline on standard output (flushed), then the same text
    // in the main log at warning level.
    static void line(const std::string& text);
    // The text alone on standard output (flushed); nothing is logged.
    static void text(const std::string& text);
};

}  // namespace Qiv
