/*
 * Adds up message counts, sizes and delays, and logs a summary when a message arrives after the
 * window has ended. No timer runs, so an idle connection logs nothing until its next message. init
 * sets the start time and should precede trigger.
 */
#include "stats/MsgStatistics.h"

#include <chrono>

#include "core/LoggerFactoryQiv.h"

namespace Qiv {

MsgStatistics::MsgStatistics() : clock(&MsgStatistics::steadyNowMs) {}

MsgStatistics::MsgStatistics(Clock clock_, DefaultLogger* log_)
    : clock(clock_ ? std::move(clock_) : Clock(&MsgStatistics::steadyNowMs)), log(log_) {}

int64_t MsgStatistics::steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MsgStatistics::init(const std::string& text) {
    start = clock();
    label = text;
}

void MsgStatistics::trigger(uint32_t size, uint32_t delay) {
    const int64_t now = clock();
    // Exactly 60000 ms still belongs to the window.
    if (static_cast<uint64_t>(now - start) <= window) {
        ++count;
        bytes += size;
        timeSum += delay;
        return;
    }
    // No message may have been counted before the window ran out.
    const uint32_t average = count == 0 ? 0 : timeSum / count;
    DefaultLogger* target =
        log != nullptr ? log : LoggerFactoryQiv::GetInstance()->get(DefaultLogger::DIAGNOSTICS_LOGGER);
    QIV_LOG_WITH(target, ILoggerLevel::INFO_LEVEL,
                 "STAT - LABEL: " << label << " MSGs:" << count << " | SIZE:" << bytes / 1024
                                  << "[kB] | RATE:" << bytes / 60 << "[B/s]"
                                  << " | AVGTime:" << average << "[ms/MSG]");
    start = now;
    // The message that closed the old window is the first of the new one.
    count = 1;
    bytes = size;
    timeSum = delay;
}

}  // namespace Qiv
