#pragma once

#include <cstdint>
#include <memory>

#include "midi/converters/IHUIParamConverter.h"

namespace Qiv {

class HUIParamConverterFactory {
public:
    // The converter of a unit model; empty for models the surface does not map.
    static std::shared_ptr<IHUIParamConverter> create(uint16_t hwType, bool selectToUnit);
};

}  // namespace Qiv
