/*
 * Works out the install root while the singleton is constructed, then builds paths by joining it
 * with relative ones. The constructor writes a receipt for the chosen folder, parses it straight
 * back and keeps the resulting root; the getters do not look again, so a later change of
 * QIV_INSTALL_ROOT has no effect. The root ends in a slash, which is why plain concatenation is
 * enough in the path methods.
 */
#include "core/PathManager.h"

#include "core/file/rapidxml/RapidXml.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

const char kInstallLocation[] = "install-location";
const char kVolume[] = "volume";
const char kString[] = "string";

bool hasValue(const rapidxml::xml_node<>* node, const char* text) {
    return std::string(node->value(), node->value_size()) == text;
}

bool isNamed(const rapidxml::xml_node<>* node, const char* name) {
    return std::string(node->name(), node->name_size()) == name;
}

// Where this installation lives: the environment's choice, else the build's.
std::string installFolder() {
    const char* chosen = std::getenv("QIV_INSTALL_ROOT");
    return chosen && *chosen ? std::string(chosen) : std::string(QIV_DEFAULT_INSTALL_ROOT);
}

}  // namespace

PathManager::PathManager() {
    try {
        // The assignment happens only after parsing succeeds, so an exception leaves root empty
        // for the check below to replace.
        root = rootFromReceipt(makeReceipt(installFolder()));
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("exception (std::exception) - Shouldn't happen:" << e.what());
    } catch (...) {
        QIV_LOG_ERROR("exception (...) - Nasty catch, but this is ctor.");
    }
    // An empty root would make every path relative to the working directory.
    if (root.empty()) {
        root = defaultRoot();
    }
}

std::string PathManager::defaultRoot() {
    std::string fallback = QIV_DEFAULT_INSTALL_ROOT;
    if (fallback.empty() || fallback.back() != '/') fallback += '/';
    return fallback;
}

std::string PathManager::makeReceipt(const std::string& folder) {
    std::string location = boost::filesystem::absolute(folder).string();
    while (location.size() > 1 && location.back() == '/') location.pop_back();
    // The volume entry supplies the leading slash, so it is removed here: "/opt/qiv/" is stored as
    // "opt/qiv" with volume "/".
    location.erase(0, location.find_first_not_of('/'));

    // Printed by the XML printer, so any folder name comes back unchanged.
    rapidxml::xml_document<> doc;
    auto* declaration = doc.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
    declaration->append_attribute(doc.allocate_attribute("encoding", "UTF-8"));
    doc.append_node(declaration);
    auto* plist = doc.allocate_node(rapidxml::node_element, "plist");
    plist->append_attribute(doc.allocate_attribute("version", "1.0"));
    doc.append_node(plist);
    auto* dict = doc.allocate_node(rapidxml::node_element, "dict");
    plist->append_node(dict);
    const std::pair<const char*, std::string> entries[] = {{kInstallLocation, location}, {kVolume, "/"}};
    for (const auto& [key, value] : entries) {
        dict->append_node(doc.allocate_node(rapidxml::node_element, "key", key));
        // RapidXml nodes hold pointers, not copies, so the value goes into the document's own
        // pool; the names are constants that outlive it.
        dict->append_node(doc.allocate_node(rapidxml::node_element, kString,
                                            doc.allocate_string(value.c_str(), value.size()), 0,
                                            value.size()));
    }
    std::string text;
    rapidxml::print(std::back_inserter(text), doc, 0);
    return text;
}

std::string PathManager::rootFromReceipt(std::string receipt) {
    // RapidXml parses in place: it writes into the text and its nodes point there, so it needs a
    // mutable, zero-terminated buffer that lives as long as the document.
    std::vector<char> buffer(receipt.begin(), receipt.end());
    buffer.push_back('\0');
    rapidxml::xml_document<> doc;
    doc.parse<0>(buffer.data());
    rapidxml::xml_node<>* plist = doc.first_node();
    if (!plist) return defaultRoot();

    std::string location;
    std::string volume;
    rapidxml::xml_node<>* dict = plist->first_node();
    while (dict && dict->type() != rapidxml::node_element) dict = dict->next_sibling();
    bool afterLocationKey = false;
    bool afterVolumeKey = false;
    // The flags describe the previous sibling, so they are tested before being updated: a string
    // counts only when it comes directly after its key.
    for (auto* child = dict ? dict->first_node() : nullptr; child; child = child->next_sibling()) {
        if (afterLocationKey && isNamed(child, kString)) location.assign(child->value(), child->value_size());
        if (afterVolumeKey && isNamed(child, kString)) volume.assign(child->value(), child->value_size());
        afterLocationKey = hasValue(child, kInstallLocation);
        afterVolumeKey = hasValue(child, kVolume);
    }

    // Tried without a separator first, because volume may already end in one: "/" and "opt/qiv"
    // give "/opt/qiv". For "/Volumes/Data" the second form gives "/Volumes/Data/opt/qiv". If
    // neither exists, the default root is used.
    const std::string first = volume + location;
    if (boost::filesystem::exists(first)) return first + "/";
    const std::string second = volume + "/" + location;
    if (boost::filesystem::exists(second)) return second + "/";
    return defaultRoot();
}

std::string PathManager::getConfigPath() { return root; }

// Converts a copy, so the caller's text keeps its backslashes: "hw\a.hex" becomes the root
// followed by "hw/a.hex".
std::string PathManager::getPathOf(const std::string& relative) {
    std::string copy = relative;
    OSConvert(copy);
    return root + copy;
}

std::string PathManager::getZorvManagerPath() {
    return getPathOf("ZorvManager.app/Contents/MacOS/ZorvManager");
}

std::string PathManager::getVendorBinPathOf(const std::string& file, const std::string& vendor) {
    return getPathOf("deploy/bin/" + vendor + "/" + file);
}

std::string PathManager::getVendorConfigPathOf(const std::string& file, const std::string& vendor) {
    return getPathOf("deploy/config/" + vendor + "/" + file);
}

void PathManager::OSConvert(std::string& path) { std::replace(path.begin(), path.end(), '\\', '/'); }

}  // namespace Qiv
