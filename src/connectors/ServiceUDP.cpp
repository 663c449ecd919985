#include "connectors/ServiceUDP.h"

#include <boost/asio/executor_work_guard.hpp>

#include "connectors/Boost/ASIOBoost.h"

namespace Qiv {

void ServiceUDP::start() {
    boost::asio::io_context& service = ASIOBoost::getService();
    // Without work the service would return at once and count as stopped, so
    // that nothing queued later would run until a restart; the guard keeps it
    // running until stop().
    auto guard = boost::asio::make_work_guard(service);
    service.run();
}

void ServiceUDP::stop() { ASIOBoost::getService().stop(); }

}  // namespace Qiv
