#pragma once

// The control-surface engine and its context log to the MIDI log.

#include "core/LoggerFactoryQiv.h"

#define HUI_LOG(level, expr) QIV_LOG_TO(::Qiv::DefaultLogger::MIDI_LOGGER, ::Qiv::ILoggerLevel::level, expr)
