#pragma once

#include <string>

#include "core/file/rapidxml/RapidXml.h"

namespace Qiv {

// Name check of one element of a parsed document.
class XMLChecker {
public:
    XMLChecker() = delete;

    // True when node exists and carries the expected name. Otherwise false,
    // or a std::runtime_error when throwOnError is set.
    static bool checkNode(const std::string& expected, const rapidxml::xml_node<>* node, bool throwOnError);
};

}  // namespace Qiv
