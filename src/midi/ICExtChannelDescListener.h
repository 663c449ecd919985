#pragma once

namespace Qiv {

// Told when the names or descriptions of the mapped channels change.
class ICExtChannelDescListener {
public:
    virtual void refreshChannelDescription() = 0;
    virtual ~ICExtChannelDescListener() = default;
};

}  // namespace Qiv
