/*
 * Holds the data of one element, filled either from single values or from a v2 list element, whose
 * vendor may be corrected on the way. Pairing state and priority have two homes: virtualChannelsNo
 * decides whether a call goes to the per-channel store of the base class or to the record's own
 * field. Set that count before using them, since changing it later switches the store without
 * moving the values. Channel names and ext status sit in maps by channel and do not depend on the
 * count. Nothing here locks, so threads that share a record must do so themselves.
 */
#include "connectors/ConnectionEntry.h"

#include <cstring>
#include <sstream>

#include "core/LoggerQiv.h"

namespace Qiv {

// The subtype is not among the arguments and is set to 0xFFFF, as clear does. virtualChannelsNo
// stays 0, so the record starts with a single pairing state.
ConnectionEntry::ConnectionEntry(uint16_t vendorId, uint32_t id, uint16_t hwType, uint16_t hwVersion,
                                 uint8_t ifVersion, uint8_t slotNumber, POINTTYPE type)
    : id(id),
      vendorId(vendorId),
      type(type),
      hwType(hwType),
      hwVersion(hwVersion),
      ifVersion(ifVersion),
      slotNumber(slotNumber),
      hwSubType(0xFFFF) {
    QIV_LOG_DEBUG("Creating ConnectionEntry for ID: " << id);
}

ConnectionEntry::ConnectionEntry(zorv_connection_element_v2_str* element, POINTTYPE type) : type(type) {
    // A null element leaves the member defaults in place; only the type is set.
    if (element == nullptr) return;
    ifVersion = element->if_version;
    vendorId = element->vendor_id;
    hwVersion = element->hw_version;
    hwType = element->hw_type;
    id = element->id;
    slotNumber = element->slot;
    hwSubType = element->hw_subtype;
    // Subtype 2 gives 2 channels, 3 gives 16 and any other 0, which selects the single pairing
    // fields.
    virtualChannelsNo = element->hw_subtype == 2 ? 2 : element->hw_subtype == 3 ? 16 : 0;
    paired = element->paired != 0;
    version = ZorvVersion{element->sw_major, element->sw_minor, element->sw_build};
    swStatus = element->sw_status;
    QIV_LOG_DEBUG("Creating ConnectionEntry (from element) for ID: " << id);
    // All four signs must be present: vendor 0 with software 1.2 keeps vendor 0. The corrected
    // value matters later, because ConnectionHandler::checkId compares ids just for vendor 1.
    if (vendorId == 0 && element->sw_major == 0xFFFF && element->sw_minor == 0xFFFF &&
        element->sw_status == 0) {
        QIV_LOG_INFO("Received connection info from element with old bootloader, which reports wrong "
                     "vendor ID, changing to VENNAROS..");
        vendorId = 1;
    }
}

uint32_t ConnectionEntry::getId() const { return id; }
void ConnectionEntry::setId(uint32_t value) { id = value; }
ConnectionEntry::POINTTYPE ConnectionEntry::getType() const { return type; }
void ConnectionEntry::setType(POINTTYPE value) { type = value; }
uint16_t ConnectionEntry::getHWType() const { return hwType; }
void ConnectionEntry::setHWType(uint16_t value) { hwType = value; }
uint16_t ConnectionEntry::getHWSubType() const { return hwSubType; }
uint16_t ConnectionEntry::getHWVersion() const { return hwVersion; }
void ConnectionEntry::setHWVersion(uint16_t value) { hwVersion = value; }
uint8_t ConnectionEntry::getIFVersion() const { return ifVersion; }
void ConnectionEntry::setIFVersion(uint8_t value) { ifVersion = value; }
uint8_t ConnectionEntry::getSlotNumber() const { return slotNumber; }
void ConnectionEntry::setSlotNumber(uint8_t value) { slotNumber = value; }

zorv_priority_code_e ConnectionEntry::getPairPriority(uint8_t vid) const {
    // Without virtual channels vid is ignored and the one stored priority is returned.
    return virtualChannelsNo != 0 ? getMCPairPriority(vid) : pairPriority;
}

void ConnectionEntry::setPairPriority(zorv_priority_code_e priority, uint8_t vid) {
    QIV_LOG_INFO("Setting priority: " << static_cast<int32_t>(priority) << ", for element: " << id
                                      << ", vid: " << static_cast<unsigned>(vid));
    // The same test as in getPairPriority, so a value is read back from the store it went to.
    if (virtualChannelsNo != 0) setMCPairPriority(vid, priority);
    else pairPriority = priority;
}

ZorvVersion ConnectionEntry::getVersion() const { return version; }

void ConnectionEntry::setSWInfo(uint16_t major, uint16_t minor, uint16_t build, uint8_t status) {
    version = ZorvVersion{major, minor, build};
    swStatus = status;
}

uint8_t ConnectionEntry::getSWStatus() const { return swStatus; }

std::string ConnectionEntry::getPrintableContent() const {
    std::ostringstream out;
    // The byte-wide fields are cast because they would stream as characters: slot 65 would print
    // as "A".
    out << "VendorId: " << vendorId << ", ID: " << id << ", HWT: " << hwType << ", HWV: " << hwVersion
        << ", IF: " << static_cast<unsigned>(ifVersion) << ", Slot: " << static_cast<unsigned>(slotNumber)
        << ", Version: " << version.major << "." << version.minor << "." << version.build
        << ", SW status: " << static_cast<unsigned>(swStatus);
    return out.str();
}

bool ConnectionEntry::getPaired(uint8_t vid) const {
    return virtualChannelsNo != 0 ? getMCPaired(vid) : paired;
}

void ConnectionEntry::setPaired(bool value, uint8_t vid) {
    QIV_LOG_INFO("setPaired state:  " << (value ? 1 : 0) << " unit: " << id << "/"
                                      << static_cast<unsigned>(vid));
    if (virtualChannelsNo != 0) setMCPaired(vid, value);
    else paired = value;
}

uint32_t ConnectionEntry::getControllerId() const { return controllerId; }
void ConnectionEntry::setControllerId(uint32_t value) { controllerId = value; }
uint16_t ConnectionEntry::getVendorId() const { return vendorId; }
void ConnectionEntry::setVendorId(uint16_t value) { vendorId = value; }

bool ConnectionEntry::isController() const {
    // Either sign is enough: a controllerId equal to the record's own id, or the controller type.
    return controllerId == id || getType() == IConnectionPoint::POINT_CONTROLLER;
}

uint8_t ConnectionEntry::getVirtualChannelsNo() const { return virtualChannelsNo; }
void ConnectionEntry::setVirtualChannelsNo(uint8_t count) { virtualChannelsNo = count; }

void ConnectionEntry::setChannelCExtStatus(uint8_t channel, bool status) {
    channelCExtStatus[channel] = status;
}

bool ConnectionEntry::getChannelCExtStatus(uint8_t channel) {
    auto it = channelCExtStatus.find(channel);
    // A channel without a stored status counts as true. find is used so that asking does not add
    // an entry.
    return it == channelCExtStatus.end() || it->second;
}

// Keeps a copy, so the buffer may be reused and need not be terminated. A null name leaves the old
// one, while length 0 stores an empty name.
void ConnectionEntry::setChannelName(uint8_t channel, char* name, uint8_t length) {
    if (name == nullptr) return;
    // Up to the first zero byte within length.
    const void* zero = std::memchr(name, 0, length);
    // The bytes 'A', 'B', 0, 'x' with length 4 give size 2; without a zero byte the whole length
    // is taken.
    const size_t size = zero != nullptr ? static_cast<const char*>(zero) - name : length;
    channelNames[channel] = std::string(name, size);
}

uint8_t ConnectionEntry::getChannelNameSize(uint8_t channel) {
    auto it = channelNames.find(channel);
    if (it == channelNames.end()) return 0;
    // Counts the terminator, so "Bass" gives 5 and an empty name 1, while 0 means that no name is
    // stored.
    return static_cast<uint8_t>(it->second.size() + 1);
}

bool ConnectionEntry::getChannelName(uint8_t channel, char* buffer, uint8_t size) {
    auto it = channelNames.find(channel);
    if (it == channelNames.end() || buffer == nullptr) return false;
    // There is no room even for the terminator, so nothing is written, yet true tells that the
    // name exists.
    if (size == 0) return true;
    // One byte is kept for the terminator: "Guitar" with size 4 becomes "Gui".
    const size_t copied = std::min<size_t>(it->second.size(), size - 1u);
    std::memcpy(buffer, it->second.data(), copied);
    buffer[copied] = '\0';
    return true;
}

// Several values differ from the member defaults, such as hwVersion 1 and slotNumber 0xFF, so a
// cleared record is not the same as a new one.
void ConnectionEntry::clear() {
    id = ZORV_ID_DEFAULT_CONTROLLER;
    vendorId = 0xFFFF;
    type = IConnectionPoint::POINT_NONE;
    hwType = 0;
    hwVersion = 1;
    ifVersion = 0xFF;
    slotNumber = 0xFF;
    hwSubType = 0xFFFF;
    virtualChannelsNo = 0;
    swStatus = 1;
    controllerId = ZORV_ID_DEFAULT_CONTROLLER;
    paired = false;
}

}  // namespace Qiv
