/*
 * Compares an element's name with the expected one; a missing node shows only in the result or the
 * exception, while a wrong name is also logged before either.
 */
#include "core/file/XMLChecker.h"

#include <stdexcept>

#include "core/LoggerQiv.h"

namespace Qiv {

bool XMLChecker::checkNode(const std::string& expected, const rapidxml::xml_node<>* node, bool throwOnError) {
    if (node == nullptr) {
        if (throwOnError) throw std::runtime_error("Parsing error. Node doesn't exist");
        return false;
    }
    const std::string name(node->name(), node->name_size());
    if (name == expected) return true;
    QIV_LOG_INFO("PARSE ERROR, parsed tag: " << name << ", expected: " << expected);
    if (throwOnError) throw std::runtime_error("Parsing error.");
    return false;
}

}  // namespace Qiv
