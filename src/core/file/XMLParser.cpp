/*
 * Serves configuration values by element path from a map held in memory, while file reads and
 * changes go to an IParser. Loading fills the map; later a write through setStringValue or
 * batchSetStringValues rebuilds it, and a read with fromFile updates a single entry. A value put
 * in with setCachedValue lives only in that map, so the next rebuild drops it.
 */
#include "core/file/XMLParser.h"

#include <optional>

#include "core/LoggerQiv.h"
#include "core/file/rapidxml/ParserRapidXML.h"
#include "utilities/StringHelper.h"

namespace Qiv {

XMLParser::XMLParser(const std::string& path) {
    auto rapid = std::make_unique<ParserRapidXML>();
    ParserRapidXML* file = rapid.get();
    // Ownership moves to parser first; the plain pointer stays usable for initialize_from_file,
    // which IParser does not declare.
    parser = std::move(rapid);
    try {
        file->initialize_from_file(path);
        parser->parseFile(cache);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

// Defined here because unique_ptr needs the full IParser type to delete it, and the header only
// forward-declares that type.
XMLParser::~XMLParser() = default;

bool XMLParser::getStringValue(const std::string& path, std::string& out, bool fromFile) {
    std::string text;
    bool found = false;
    if (fromFile) {
        found = parser->getValue(path, text);
        if (found) cache[path] = text;
    } else {
        found = getCachedValue(path, text);
    }
    out = found ? text : std::string();
    return found;
}

bool XMLParser::getNumericValue(const std::string& path, int& out, bool fromFile) {
    std::string text;
    const bool found = getStringValue(path, text, fromFile);
    if (found) {
        const std::optional<int32_t> value = StringHelper::leadingNumber(text);
        if (!value) QIV_LOG_WARNING("Value of " << path << " out of range: " << text);
        // An unusable number reads as 0 and still counts as found; for a missing path out keeps
        // the caller's value.
        out = value.value_or(0);
    }
    return found;
}

bool XMLParser::getParserValue(const std::string& path, std::string& out) { return parser->getValue(path, out); }

void XMLParser::setCachedValue(const std::string& path, const std::string& value) { cache[path] = value; }

bool XMLParser::getCachedValue(const std::string& path, std::string& out) {
    const auto it = cache.find(path);
    if (it == cache.end()) return false;
    out = it->second;
    return true;
}

std::map<std::string, std::string> XMLParser::getCache() { return cache; }

bool XMLParser::setStringValue(const std::string& path, const std::string& value) {
    const bool result = parser->setValue(path, value);
    reload();
    return result;
}

bool XMLParser::batchSetStringValues(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const bool result = parser->setValues(pairs);
    reload();
    return result;
}

bool XMLParser::addNodeWithValue(const std::string& path, const std::string& value) {
    return parser->createNode(path, value);
}

bool XMLParser::removeNode(const std::string& path) { return parser->removeNode(path); }

void XMLParser::reload() {
    // parseFile only adds absent keys, so old values would survive without this clear.
    cache.clear();
    parser->parseFile(cache);
}

}  // namespace Qiv
