#pragma once

#include <string>
#include <vector>

namespace Qiv {

// A delimited text file read and written as a table: one row per line, the
// fields of a row separated by a delimiter string.
class VariableConfigManager {
public:
    VariableConfigManager() = default;
    virtual ~VariableConfigManager() = default;

    bool initialize(std::string path, std::string delimiter);
    // A missing file is no error: the rows stay as they are.
    bool read();
    std::vector<std::string> parseLine(const std::string& line) const;
    // Replaces the file as a whole (never leaves it half-written) and reloads it.
    bool write(const std::vector<std::vector<std::string>>& rows);
    std::vector<std::vector<std::string>> getContent() const;

private:
    std::vector<std::vector<std::string>> rows;
    std::string delimiter;
    std::string filePath;
};

}  // namespace Qiv
