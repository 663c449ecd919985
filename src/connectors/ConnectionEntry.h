#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "connectors/ConnectionMultiChannel.h"
#include "core/ZorvVersion.h"
#include "proxy/messages/ZorvCodec.h"

namespace Qiv {

// Scope of the role of an element record.
class IConnectionPoint {
public:
    enum POINTTYPE : int32_t {
        POINT_CONTROLLER = 1,  // root of a connection
        POINT_CHILD = 2,       // sub-unit listed after the root
        POINT_NONE = 3,        // not filled from a unit
    };
};

// One element: a unit or one of its sub-units. A plain value; the order of the
// virtual operations is part of the runtime library's interface.
class ConnectionEntry : public ConnectionMultiChannel {
public:
    using POINTTYPE = IConnectionPoint::POINTTYPE;

    ConnectionEntry() = default;
    ConnectionEntry(uint16_t vendorId, uint32_t id, uint16_t hwType, uint16_t hwVersion,
                    uint8_t ifVersion, uint8_t slotNumber, POINTTYPE type);
    ConnectionEntry(zorv_connection_element_v2_str* element, POINTTYPE type);

    virtual uint32_t getId() const;
    virtual void setId(uint32_t id);
    virtual POINTTYPE getType() const;
    virtual void setType(POINTTYPE type);
    virtual uint16_t getHWType() const;
    virtual void setHWType(uint16_t hwType);
    virtual uint16_t getHWSubType() const;
    virtual uint16_t getHWVersion() const;
    virtual void setHWVersion(uint16_t hwVersion);
    virtual uint8_t getIFVersion() const;
    virtual void setIFVersion(uint8_t ifVersion);
    virtual uint8_t getSlotNumber() const;
    virtual void setSlotNumber(uint8_t slot);
    virtual zorv_priority_code_e getPairPriority(uint8_t vid) const;
    virtual void setPairPriority(zorv_priority_code_e priority, uint8_t vid);
    virtual ZorvVersion getVersion() const;
    virtual void setSWInfo(uint16_t major, uint16_t minor, uint16_t build, uint8_t status);
    virtual uint8_t getSWStatus() const;
    virtual std::string getPrintableContent() const;
    virtual bool getPaired(uint8_t vid) const;
    virtual void setPaired(bool paired, uint8_t vid);
    virtual uint32_t getControllerId() const;
    virtual void setControllerId(uint32_t controllerId);
    virtual uint16_t getVendorId() const;
    virtual void setVendorId(uint16_t vendorId);
    virtual bool isController() const;
    virtual uint8_t getVirtualChannelsNo() const;
    virtual void setVirtualChannelsNo(uint8_t count);
    virtual void setChannelCExtStatus(uint8_t channel, bool status);
    virtual bool getChannelCExtStatus(uint8_t channel);
    virtual void setChannelName(uint8_t channel, char* name, uint8_t length);
    virtual uint8_t getChannelNameSize(uint8_t channel);
    virtual bool getChannelName(uint8_t channel, char* buffer, uint8_t size);

    void clear();

protected:
    friend class ConnectionPoint;

    std::map<uint8_t, std::string> channelNames;
    std::map<uint8_t, bool> channelCExtStatus;
    uint32_t id = 0;
    uint16_t vendorId = 0xFFFF;
    POINTTYPE type = IConnectionPoint::POINT_NONE;
    uint16_t hwType = 0;
    uint16_t hwVersion = 0;
    uint8_t ifVersion = 0;
    uint8_t slotNumber = 0;
    uint16_t hwSubType = 0;
    zorv_priority_code_e pairPriority = ZORV_PRIORITY_DEFAULT;
    ZorvVersion version{};
    uint8_t swStatus = 0;
    uint32_t controllerId = ZORV_ID_DEFAULT_CONTROLLER;
    bool paired = false;
    uint8_t virtualChannelsNo = 0;
};

// Deleters of records handed out in shared pointers, so that the runtime that
// allocated them frees them. The records are never deleted through a base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
struct CustomDeleter {
    template <typename T>
    void operator()(T* record) const {
        delete record;
    }
};

// For arrays from new[]; destroys the last record first.
struct CustomArrayDeleter {
    template <typename T>
    void operator()(T* records) const {
        delete[] records;
    }
};
#pragma GCC diagnostic pop

}  // namespace Qiv
