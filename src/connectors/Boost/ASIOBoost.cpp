/*
 * Builds the I/O context on the first getService() call, thread-safely.
 */
#include "connectors/Boost/ASIOBoost.h"

namespace Qiv {

boost::asio::io_context& ASIOBoost::getService() {
    static boost::asio::io_context service;
    return service;
}

}  // namespace Qiv
