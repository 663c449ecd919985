#pragma once

#include <memory>

#include "IQiv/QivExport.h"

namespace Qiv {

class IReplyMessage;

// Receives decoded records of one connection, on its receiver thread. A null
// record means that the connection is gone.
class QIV_EXPORT IReplyListener {
public:
    virtual ~IReplyListener() = default;
    virtual void reply(std::shared_ptr<IReplyMessage> record) = 0;
};

}  // namespace Qiv
