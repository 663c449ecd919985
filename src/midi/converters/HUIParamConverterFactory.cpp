/*
 * Picks the converter by hardware type number, 11 or 20, and hands selectToUnit to its constructor
 * unchanged; each call builds a new object, so special mode set on one converter does not reach
 * another.
 */
#include "midi/converters/HUIParamConverterFactory.h"

#include "midi/converters/HUIParamConverterRMirrBox.h"
#include "midi/converters/HUIParamConverterRUlvex.h"

namespace Qiv {

namespace {

constexpr uint16_t HW_TYPE_AUTOMATION_LEVEL = 11;
constexpr uint16_t HW_TYPE_SUMMING = 20;

}  // namespace

std::shared_ptr<IHUIParamConverter> HUIParamConverterFactory::create(uint16_t hwType, bool selectToUnit) {
    switch (hwType) {
        case HW_TYPE_AUTOMATION_LEVEL: return std::make_shared<HUIParamConverterRUlvex>(selectToUnit);
        case HW_TYPE_SUMMING: return std::make_shared<HUIParamConverterRMirrBox>(selectToUnit);
        default: return nullptr;
    }
}

}  // namespace Qiv
