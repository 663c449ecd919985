/*
 * Keeps a delimited text file as a table of string fields in memory. Loading reads the whole file
 * and parses it line by line; saving joins the given rows into one text, replaces the file and
 * loads it again, so the table comes from what is on disk. The path and delimiter set at
 * initialization serve both directions and must be in place first.
 */
#include "utilities/VariableConfigManager.h"

#include <filesystem>
#include <sstream>
#include <utility>

#include "core/LoggerQiv.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace fs = std::filesystem;

bool VariableConfigManager::initialize(std::string path, std::string newDelimiter) {
    // Both members are set before the load, which takes the path from one and splits lines with
    // the other.
    delimiter = std::move(newDelimiter);
    filePath = std::move(path);
    return read();
}

bool VariableConfigManager::read() {
    try {
        std::string text;
        switch (FileHelper::readRegularFile(filePath, text)) {
            case FileHelper::ReadResult::OK: break;
            case FileHelper::ReadResult::MISSING: return true;
            case FileHelper::ReadResult::NOT_REGULAR:
                QIV_LOG_ERROR("Not a regular file: " << filePath);
                return false;
            case FileHelper::ReadResult::FAILED:
                QIV_LOG_ERROR("Cannot read file: " << filePath);
                return false;
        }
        // Reached only once the text has been read in full, so a file that is missing or cannot be
        // read leaves the earlier rows untouched.
        rows.clear();
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // Blank lines make no row, so a row without fields passed to write is gone after the
            // reload.
            if (line.empty()) continue;
            rows.push_back(parseLine(line));
        }
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    return false;
}

std::vector<std::string> VariableConfigManager::parseLine(const std::string& line) const {
    std::vector<std::string> fields;
    if (delimiter.empty()) {
        // Nothing to split at: the line is one field.
        if (!line.empty()) fields.push_back(line);
        return fields;
    }
    std::size_t start = 0;
    for (std::size_t pos = line.find(delimiter); pos != std::string::npos;
         pos = line.find(delimiter, start)) {
        fields.push_back(line.substr(start, pos - start));
        start = pos + delimiter.size();
    }
    // Text after the last delimiter is the final field, and an empty one is dropped: with ";" the
    // line "a;;b;" gives "a", "" and "b".
    if (start < line.size()) {
        fields.push_back(line.substr(start));
    }
    return fields;
}

bool VariableConfigManager::write(const std::vector<std::vector<std::string>>& newRows) {
    try {
        const fs::path target(filePath);
        // Something other than a file (such as a folder) is never replaced.
        const fs::file_status status = fs::status(target);
        if (fs::exists(status) && !fs::is_regular_file(status)) {
            return false;
        }

        std::string content;
        for (const auto& row : newRows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                // The delimiter goes only between fields: "a" and "b" with ";" become "a;b" and a
                // newline.
                if (i != 0) content += delimiter;
                content += row[i];
            }
            content += '\n';
        }

        // Readers see the old or the new content, never a part.
        if (!FileHelper::writeFileAtomically(filePath, content, FileHelper::AtLink::REPLACE)) {
            QIV_LOG_ERROR("Cannot write file: " << filePath);
            return false;
        }
        if (!fs::exists(target)) {
            QIV_LOG_ERROR("ERROR - file was not created: " << filePath);
            return false;
        }
        read();
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Something went wrong, ex: " << e.what());
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN EXCEPTION!");
    }
    return false;
}

// Returns a copy; changes to it reach the table and the file only through write.
std::vector<std::vector<std::string>> VariableConfigManager::getContent() const { return rows; }

}  // namespace Qiv
