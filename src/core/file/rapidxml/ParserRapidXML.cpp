/*
 * Reads and edits one XML file by element path. A read loads the text, parses it and walks the
 * tree; an edit does so under the file's update lock, changes the tree in memory and prints it
 * back to the file. An Update object takes the lock before the load, and heldLock hands it to
 * loadFile and writeToFile while that object lives. initialize_from_file has to run first, since
 * it sets the path the other operations use. Exceptions from loading and parsing are caught and
 * logged by the operation that asked for the load.
 */
#include "core/file/rapidxml/ParserRapidXML.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <iterator>
#include <stdexcept>

#include "core/LoggerQiv.h"
#include "utilities/FileHelper.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

using Node = rapidxml::xml_node<>;
using Document = rapidxml::xml_document<>;

const char kRootName[] = "qiv-config";

std::string nameOf(const rapidxml::xml_base<>* item) { return std::string(item->name(), item->name_size()); }

// Steps of a path to look up: the first character dropped, split at "/".
std::vector<std::string> lookupSteps(const std::string& path) {
    // "/qiv-config/logs" gives qiv-config and logs. The first character is dropped whatever it is,
    // so lookup paths need their leading slash, while creationSteps accepts paths without one. An
    // empty path returns early because substr(1) would throw on it.
    if (path.empty()) return {};
    return StringHelper::split(path.substr(1), std::string("/"));
}

// Steps of a path to create, the first one being the root element's name.
std::vector<std::string> creationSteps(const std::string& path) {
    std::string copy = path;
    if (!copy.empty() && copy.front() == '/') copy.erase(0, 1);
    return StringHelper::split(copy, '/');
}

// Takes the first child with a matching name at each step and does not go back, so later siblings
// of the same name are not reached.
Node* walk(Node& from, const std::vector<std::string>& steps) {
    Node* node = &from;
    for (const auto& step : steps) {
        node = node->first_node(step.c_str(), step.size());
        if (!node) return nullptr;
    }
    return node;
}

}  // namespace

// Scope of one read-change-write. heldLock points into this object, so it cannot be copied, and a
// second instance on the same parser would clear the pointer for the first.
class ParserRapidXML::Update {
public:
    explicit Update(ParserRapidXML& owner) : parser(owner), lock(owner.filePath) {
        if (lock.ok()) parser.heldLock = &lock;
    }
    // Runs before the lock member is destroyed, so heldLock is cleared while the lock it points to
    // still exists.
    ~Update() { parser.heldLock = nullptr; }
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    bool ok() const {
        if (!lock.ok()) QIV_LOG_ERROR("Cannot lock file: " << parser.filePath);
        return lock.ok();
    }

private:
    ParserRapidXML& parser;
    FileHelper::UpdateLock lock;
};

std::vector<char> ParserRapidXML::loadFile(const std::string& path, const FileHelper::UpdateLock* held) {
    std::string text;
    switch (FileHelper::readRegularFile(path, text, held)) {
        case FileHelper::ReadResult::OK: break;
        case FileHelper::ReadResult::FAILED: throw std::runtime_error("cannot read file " + path);
        default: throw std::runtime_error("cannot open file " + path);
    }
    std::vector<char> data(text.begin(), text.end());
    data.push_back('\0');
    return data;
}

void ParserRapidXML::initialize_from_file(const std::string& path) {
    filePath = path;
    try {
        // Never through a link: a linked file is only read, never rewritten here.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Not ours to update; the loader tells why when it cannot even be read.
            loadFile(path);
            return;
        }
        struct stat info {};
        char first = 0;
        // Reading zero bytes from a regular file shows it is empty; the type check comes first so
        // that a pipe or device is not taken for an empty file.
        const bool empty = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::read(fd, &first, 1) == 0;
        ::close(fd);
        if (!empty) return;

        // Only while it is still empty: another process may have given it
        // content since we looked.
        const Update update(*this);
        if (!update.ok()) return;
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != 0) return;
        FileHelper::setAllPermissions(path);
        Document doc;
        // The tree borrows these literals and kRootName without copying them. The declaration is
        // appended first because XML allows it only at the start.
        Node* declaration = doc.allocate_node(rapidxml::node_declaration);
        declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
        declaration->append_attribute(doc.allocate_attribute("encoding", "UTF-8"));
        doc.append_node(declaration);
        doc.append_node(doc.allocate_node(rapidxml::node_element, kRootName));
        writeToFile(doc);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
    } catch (...) {
    }
}

bool ParserRapidXML::parseFile(std::map<std::string, std::string>& map) {
    try {
        // parse<0> works inside this buffer and the nodes point into it, so the buffer is declared
        // before the document and outlives it.
        std::vector<char> text = loadFile(filePath);
        Document doc;
        doc.parse<0>(text.data());
        if (Node* root = doc.first_node()) {
            getInto(root->first_node() ? root->first_node() : root, map);
            parsed = true;
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML parsing failed: " << e.what());
    }
    return parsed;
}

bool ParserRapidXML::getInto(Node* node, std::map<std::string, std::string>& map) {
    for (; node; node = node->next_sibling()) {
        if (Node* child = node->first_node()) {
            getInto(child, map);
        } else {
            // Text sits in a node of its own inside the element, so the entry is filed under the
            // parent's path; emplace keeps the first value when elements repeat.
            map.emplace(getFullPath(node->parent()), std::string(node->value(), node->value_size()));
        }
    }
    return false;
}

// Builds the path from the node upwards. Attributes of its ancestors, but not its own, become
// extra steps: a level element inside logs with id 1 under qiv-config gives
// "/qiv-config/logs/id=1/level". The leading slash comes from the document node, whose name is
// empty.
std::string ParserRapidXML::getFullPath(Node* node) {
    if (!node) return std::string();
    std::string path = nameOf(node);
    for (Node* ancestor = node->parent(); ancestor; ancestor = ancestor->parent()) {
        std::string prefix = nameOf(ancestor);
        for (auto* attribute = ancestor->first_attribute(); attribute; attribute = attribute->next_attribute()) {
            prefix += "/" + nameOf(attribute) + "=" +
                      std::string(attribute->value(), attribute->value_size());
        }
        path = prefix + "/" + path;
    }
    return path;
}

bool ParserRapidXML::find(Node& from, const std::string& path, std::string& out) {
    const auto steps = lookupSteps(path);
    if (steps.size() < 2) return false;
    Node* node = walk(from, steps);
    if (!node) return false;
    out.assign(node->value(), node->value_size());
    return true;
}

bool ParserRapidXML::getValue(const std::string& path, std::string& out) {
    try {
        std::vector<char> text = loadFile(filePath);
        Document doc;
        doc.parse<0>(text.data());
        return find(doc, path, out);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML parsing failed (getValue): " << e.what());
        return false;
    }
}

bool ParserRapidXML::setValue(const std::string& path, const std::string& value) {
    return createIntoBegin(path, value, true);
}

bool ParserRapidXML::setValues(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return createIntoBegin(pairs);
}

bool ParserRapidXML::createNode(const std::string& path, const std::string& value) {
    return createIntoBegin(path, value, false);
}

bool ParserRapidXML::createIntoBegin(const std::string& path, const std::string& value, bool overwrite) {
    try {
        const Update update(*this);
        if (!update.ok()) return false;
        std::vector<char> text = loadFile(filePath, heldLock);
        Document doc;
        doc.parse<0>(text.data());
        Node* root = doc.first_node();
        if (!root) {
            QIV_LOG_ERROR("No root element to write into: " << filePath);
            return false;
        }
        auto steps = creationSteps(path);
        // For "/qiv-config/logs/level" the root uses up the first step and createInto gets logs
        // and level. Another root name is refused, and a path naming just the root leaves no
        // steps, which createInto refuses too.
        if (steps.empty() || steps.front() != nameOf(root)) return false;
        steps.erase(steps.begin());
        return createInto(doc, root, std::move(steps), value, overwrite, true);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML exception: " << e.what());
        return false;
    }
}

bool ParserRapidXML::createIntoBegin(const std::vector<std::pair<std::string, std::string>>& pairs) {
    try {
        const Update update(*this);
        if (!update.ok()) return false;
        std::vector<char> text = loadFile(filePath, heldLock);
        Document doc;
        doc.parse<0>(text.data());
        Node* root = doc.first_node();
        if (!root) {
            QIV_LOG_ERROR("No root element to write into: " << filePath);
            return false;
        }
        bool result = false;
        for (const auto& [path, value] : pairs) {
            auto steps = creationSteps(path);
            // Nothing has been written yet, so one path with a different root drops the whole
            // batch and leaves the file as it was.
            if (steps.empty() || steps.front() != nameOf(root)) return false;
            steps.erase(steps.begin());
            // write is false here: the pairs gather in one tree, which is printed once after the
            // loop.
            result = createInto(doc, root, std::move(steps), value, true, false);
        }
        if (!writeToFile(doc)) return false;
        return result;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML exception: " << e.what());
        return false;
    }
}

// Follows the steps down from node, one per call, creating missing elements, and sets the text at
// the last one. With steps logs and level and logs already there, the first call descends into
// logs; the second appends level, stores the value and, if write is set, writes the file. With
// overwrite off, an existing last element ends the call before any write.
bool ParserRapidXML::createInto(Document& doc, Node* node, std::vector<std::string> steps, std::string value,
                                bool overwrite, bool write) {
    if (steps.empty()) return false;
    const std::string name = steps.front();
    steps.erase(steps.begin());

    // Elements only: a text node has no name to match and must not get children.
    Node* child = node->first_node();
    while (child && !(child->type() == rapidxml::node_element && nameOf(child) == name)) {
        child = child->next_sibling();
    }
    if (child) {
        if (!steps.empty()) return createInto(doc, child, std::move(steps), std::move(value), overwrite, write);
        if (!overwrite) return false;
    } else {
        // The tree needs its own copy: name is gone when this call returns, but a batch is printed
        // later. The copy has no terminating zero, hence the explicit size.
        char* copiedName = doc.allocate_string(name.data(), name.size());
        child = doc.allocate_node(rapidxml::node_element, copiedName, nullptr, name.size());
        node->append_node(child);
        if (!steps.empty()) return createInto(doc, child, std::move(steps), std::move(value), overwrite, write);
    }

    char* copiedValue = doc.allocate_string(value.c_str());
    // RapidXml prints an element's own value only when it has no child nodes, so an existing text
    // node gets the new text as well.
    child->value(copiedValue);
    if (Node* first = child->first_node()) {
        if (first->type() != rapidxml::node_data && first->type() != rapidxml::node_cdata) {
            // Its text would not be printed, and the first inner element is not ours to change.
            QIV_LOG_ERROR("Element holds other elements, no text set: " << getFullPath(child));
            return false;
        }
        // A CDATA section cannot hold its own end marker; plain text can.
        if (first->type() == rapidxml::node_cdata && value.find("]]>") != std::string::npos) {
            first->type(rapidxml::node_data);
        }
        first->value(copiedValue);
    }
    return write ? writeToFile(doc) : true;
}

bool ParserRapidXML::writeToFile(Document& doc) {
    std::string text;
    try {
        rapidxml::print(std::back_inserter(text), doc, 0);
        // Never leave a file behind that the next read could not parse.
        std::vector<char> check(text.begin(), text.end());
        // Parsing alters its buffer, so the test runs on a copy and text stays exactly as it will
        // be written.
        check.push_back('\0');
        Document reparsed;
        reparsed.parse<0>(check.data());
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML exception: " << e.what());
        return false;
    }
    const bool written = heldLock ? FileHelper::writeFileAtomically(filePath, text, *heldLock)
                                  : FileHelper::writeFileAtomically(filePath, text);
    if (!written) {
        QIV_LOG_ERROR("Can't open FILE!");
        return false;
    }
    return true;
}

bool ParserRapidXML::removeNodeByPath(Document& doc, const std::string& path) {
    const auto steps = lookupSteps(path);
    // With two or more steps the target lies below the root, so the root itself cannot be removed
    // and parent() is an element.
    if (steps.size() < 2) return false;
    Node* node = walk(doc, steps);
    if (!node) return false;
    node->parent()->remove_node(node);
    return true;
}

bool ParserRapidXML::removeNode(const std::string& path) {
    try {
        const Update update(*this);
        if (!update.ok()) return false;
        std::vector<char> text = loadFile(filePath, heldLock);
        Document doc;
        doc.parse<0>(text.data());
        if (!removeNodeByPath(doc, path)) return false;
        return writeToFile(doc);
    } catch (const std::exception& e) {
        QIV_LOG_INFO("Rapid XML parsing failed (removeNode): " << e.what());
        return false;
    }
}

}  // namespace Qiv
