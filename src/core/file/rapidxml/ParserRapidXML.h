#pragma once

#include "core/file/rapidxml/RapidXml.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/file/IParser.h"
#include "utilities/FileHelper.h"

namespace Qiv {

// File work on top of RapidXml. Every operation reads and parses the file
// again; nothing of a parsed document is kept between calls.
class ParserRapidXML : public IParser {
public:
    ParserRapidXML() = default;
    ~ParserRapidXML() override = default;

    bool parseFile(std::map<std::string, std::string>& map) override;
    bool getValue(const std::string& path, std::string& out) override;
    bool setValue(const std::string& path, const std::string& value) override;
    bool setValues(const std::vector<std::pair<std::string, std::string>>& pairs) override;
    bool createNode(const std::string& path, const std::string& value) override;
    bool removeNode(const std::string& path) override;

    // Remembers the file and gives a missing or empty one the default content.
    void initialize_from_file(const std::string& path);

    // Adds the entries of `node`, its siblings and their subtrees; always false.
    bool getInto(rapidxml::xml_node<>* node, std::map<std::string, std::string>& map);
    std::string getFullPath(rapidxml::xml_node<>* node);
    bool find(rapidxml::xml_node<>& from, const std::string& path, std::string& out);
    bool createIntoBegin(const std::string& path, const std::string& value, bool overwrite);
    bool createIntoBegin(const std::vector<std::pair<std::string, std::string>>& pairs);
    bool createInto(rapidxml::xml_document<>& doc, rapidxml::xml_node<>* node,
                    std::vector<std::string> steps, std::string value, bool overwrite, bool write);
    // Replaces the file with the printed document; false when it could not.
    bool writeToFile(rapidxml::xml_document<>& doc);
    bool removeNodeByPath(rapidxml::xml_document<>& doc, const std::string& path);

    // The whole file with a terminating zero, as the parser wants it;
    // `held` is the caller's update lock on it, if any.
    static std::vector<char> loadFile(const std::string& path, const FileHelper::UpdateLock* held = nullptr);

private:
    // Holds the file's update lock while an operation reads, changes and
    // writes it, so that another process's change in between is not lost.
    class Update;

    bool parsed = false;
    std::string filePath;
    const FileHelper::UpdateLock* heldLock = nullptr;
};

}  // namespace Qiv
