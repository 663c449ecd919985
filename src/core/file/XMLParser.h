#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Qiv {

class IParser;

// One XML configuration file with a cache of every element path's text,
// filled when the file is loaded. Not thread-safe: the owner serialises calls.
class XMLParser {
public:
    // Creates a missing file, gives an empty one the default content, fills the cache.
    explicit XMLParser(const std::string& path);
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // fromFile reads the file now and refreshes that cache entry on a hit.
    bool getStringValue(const std::string& path, std::string& out, bool fromFile);
    bool getNumericValue(const std::string& path, int& out, bool fromFile);
    // The file's value alone; the cache is neither read nor updated.
    bool getParserValue(const std::string& path, std::string& out);
    void setCachedValue(const std::string& path, const std::string& value);
    bool getCachedValue(const std::string& path, std::string& out);
    std::map<std::string, std::string> getCache();
    // Writes the file, then rebuilds the cache.
    bool setStringValue(const std::string& path, const std::string& value);
    bool batchSetStringValues(const std::vector<std::pair<std::string, std::string>>& pairs);
    // These two leave the cache as it is; call reload() to follow the file.
    bool addNodeWithValue(const std::string& path, const std::string& value);
    bool removeNode(const std::string& path);
    void reload();

private:
    std::unique_ptr<IParser> parser;
    std::map<std::string, std::string> cache;
};

}  // namespace Qiv
