/*
 * Keeps a paired flag and a pairing priority per virtual channel id, in two maps that the setters
 * fill and the getters read. ZORV_VID_NONE stands for the unit as a whole: the getters then
 * combine the stored entries, while the setters log an error and store nothing.
 */
#include "connectors/ConnectionMultiChannel.h"

#include "core/LoggerQiv.h"

namespace Qiv {

bool ConnectionMultiChannel::getMCPaired(uint8_t vid) const {
    if (vid == ZORV_VID_NONE) {
        for (const auto& [channel, paired] : mcPaired)
            if (paired) return true;
        return false;
    }
    // A flag stored for every channel answers for each of them.
    auto all = mcPaired.find(ZORV_VID_ALL);
    if (all != mcPaired.end()) return all->second;
    auto it = mcPaired.find(vid);
    // A channel with no entry counts as unpaired; find keeps this const lookup from inserting one.
    return it != mcPaired.end() && it->second;
}

void ConnectionMultiChannel::setMCPaired(uint8_t vid, bool paired) {
    if (vid == ZORV_VID_NONE) {
        QIV_LOG_ERROR("setPaired wrong state (N/A) - this is multichannel unit!");
        return;
    }
    QIV_LOG_INFO("Set paired, virtualID: " << static_cast<unsigned>(vid) << ", state: " << (paired ? 1 : 0));
    // Unpairing all clears the entries already present and adds none, since absent channels read
    // as unpaired anyway.
    if (vid == ZORV_VID_ALL && !paired) {
        for (auto& entry : mcPaired) entry.second = false;
        return;
    }
    mcPaired[vid] = paired;
}

void ConnectionMultiChannel::setMCPairPriority(uint8_t vid, zorv_priority_code_e priority) {
    if (vid == ZORV_VID_NONE) {
        QIV_LOG_ERROR("setPaired wrong state (N/A) - this is multichannel unit!");
        return;
    }
    mcPairPriority[vid] = priority;
}

zorv_priority_code_e ConnectionMultiChannel::getMCPairPriority(uint8_t vid) const {
    if (vid == ZORV_VID_NONE) {
        if (mcPairPriority.empty()) {
            QIV_LOG_DEBUG("Priority value not available!");
            return ZORV_PRIORITY_DEFAULT;
        }
        // The search starts at 1, so the result is never lower: stored 3 and 7 give 7, a lone 0
        // gives 1.
        int32_t highest = 1;
        for (const auto& entry : mcPairPriority)
            if (static_cast<int32_t>(entry.second) > highest) highest = entry.second;
        return static_cast<zorv_priority_code_e>(highest);
    }
    auto it = mcPairPriority.find(vid);
    if (it == mcPairPriority.end()) {
        QIV_LOG_DEBUG("Priority value not available for virtualID: " << static_cast<unsigned>(vid));
        return ZORV_PRIORITY_DEFAULT;
    }
    return it->second;
}

}  // namespace Qiv
