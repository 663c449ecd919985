#pragma once

// RapidXml's nodes leave their attribute-list tail unset until the first
// append; optimised g++ builds flag that as maybe-uninitialized when the
// append is inlined into our code. The read is guarded, so keep it quiet here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
