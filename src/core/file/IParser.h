#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Qiv {

// One XML file addressed by element paths ("/qiv-config/logs/level").
class IParser {
public:
    virtual ~IParser() = default;
    // Adds an entry per element path to `map` (existing entries win).
    virtual bool parseFile(std::map<std::string, std::string>& map) = 0;
    virtual bool getValue(const std::string& path, std::string& out) = 0;
    virtual bool setValue(const std::string& path, const std::string& value) = 0;
    virtual bool setValues(const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
    // Like setValue, but leaves an existing element alone and returns false.
    virtual bool createNode(const std::string& path, const std::string& value) = 0;
    virtual bool removeNode(const std::string& path) = 0;
};

}  // namespace Qiv
