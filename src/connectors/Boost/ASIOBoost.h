#pragma once

#include <boost/asio/io_context.hpp>

namespace Qiv {

// Holder of the one I/O service that every socket user of the process shares.
class ASIOBoost {
public:
    virtual ~ASIOBoost() = default;
    static boost::asio::io_context& getService();
};

}  // namespace Qiv
