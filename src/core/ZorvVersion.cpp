#include "core/ZorvVersion.h"

namespace Qiv {

std::string ZorvVersion::toString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::string ZorvVersion::toFileSufixString() const {
    return std::to_string(major) + "-" + std::to_string(minor) + "-" + std::to_string(build);
}

std::string ZorvVersion::toMainFileSufixString() const {
    return std::to_string(major) + "-" + std::to_string(minor);
}

}  // namespace Qiv
