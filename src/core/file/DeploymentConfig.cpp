/*
 * Reads XML deployment files into a catalogue of firmware per vendor, host version and hardware
 * type, answers lookups from it, and writes such files. The getters first call initialize, which
 * parses the files below the deploy folder once, in sorted order, into the shared catalogue.
 * Parsing descends from document to vendor to host to unit, and the level at which an error occurs
 * decides how much is dropped: a bad unit costs only itself, a bad host all host entries of its
 * file. Writing builds a document tree in memory and replaces the target file in one step.
 */
#include "core/file/DeploymentConfig.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "core/file/rapidxml/RapidXml.h"

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/ScopeLogger.h"
#include "core/file/XMLChecker.h"
#include "utilities/FileHelper.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace fs = std::filesystem;

namespace {

using Node = rapidxml::xml_node<>;
using Attr = rapidxml::xml_attribute<>;

// Copies the text out of the parse buffer, so the result outlives the document. The pointer is
// used unchecked, so callers test for a missing attribute first.
std::string valueOf(const Attr* attribute) { return std::string(attribute->value(), attribute->value_size()); }

// Leading white space, one sign and digits; whatever follows is ignored.
int parseInt(const std::string& text) {
    // Both handlers keep the exception type and add the offending text, since the message is what
    // reaches the log. " 12abc" gives 12, "abc" is not a number, and "99999999999" is out of
    // range.
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("not a number: \"" + text + "\"");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("number out of range: \"" + text + "\"");
    }
}

// Numbers of a deployment file are 16-bit; a negative or larger value would
// silently turn into one of the wildcards once cut to 16 bits.
uint16_t parseNumber(const std::string& text) {
    // The number is read as a full int so that the range can be tested before the cut: 65536
    // throws here instead of becoming 0, and -1 throws instead of becoming 65535. 65535 itself is
    // accepted.
    const int value = parseInt(text);
    if (value < 0 || value > 0xFFFF) {
        throw std::out_of_range("number out of range 0..65535: \"" + text + "\"");
    }
    return static_cast<uint16_t>(value);
}

// Only the exact text "*" selects the wildcard the caller passes in; " *" goes on to the number
// parser and throws.
uint16_t parsePart(const std::string& text, uint16_t wildcard) {
    if (text == "*") {
        QIV_LOG_INFO("Wildcard...Setting 0xFFFF");
        return wildcard;
    }
    try {
        return parseNumber(text);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        // Different exception types leave as one runtime_error with the same message. Within a
        // unit this drops the unit; in a host's own version it ends the reading of the file.
        throw std::runtime_error(e.what());
    }
}

// Relative paths must stay below the folder they are resolved in.
void requireInside(const std::string& path) {
    // Throwing makes readVersions drop the one unit that holds the path and carry on with the
    // next.
    if (!DeploymentConfig::staysInside(path)) {
        throw std::runtime_error("Firmware path leaves the install root: " + path);
    }
}

// The vendor name becomes a folder name for "rpath".
void requireFolderName(const std::string& vendorName) {
    if (!DeploymentConfig::isFolderName(vendorName)) {
        throw std::runtime_error("Vendor name can't be used as a folder name: " + vendorName);
    }
}

// False when the unit is left out without raising.
bool readUnit(const Node& node, const std::string& vendorName, DeploymentConfig::UNIT& unit) {
    // Fills unit from one element and its firmware child. There are two ways to reject it: an
    // exception, which the caller logs, and a false result for a version that equals a
    // default-constructed one. Either way the caller must not store the partly filled unit.
    const Attr* hwType = node.first_attribute(DeploymentConfig::STRING_ATTR_HW_TYPE);
    if (hwType == nullptr) {
        QIV_LOG_ERROR("Attribute " << DeploymentConfig::STRING_ATTR_HW_TYPE << " is missing! Ignoring element...");
        throw std::runtime_error("Parsing ERROR!");
    }
    // The hardware type has no wildcard: "*" fails in parseNumber and the unit is dropped.
    unit.hwType = parseNumber(valueOf(hwType));

    const Attr* hwVersion = node.first_attribute(DeploymentConfig::STRING_ATTR_HW_VERSION);
    // A missing hardware version means the same as "*", so the unit serves all hardware versions
    // of its type.
    unit.hwVersion = hwVersion ? DeploymentConfig::parseHWVersionFromAttrValue(valueOf(hwVersion))
                               : HW_VERSION_WILDCARD;

    // Only the first child is looked at; further children of the unit are ignored.
    const Node* firmware = node.first_node();
    if (firmware == nullptr) throw std::runtime_error("NO FIRMWARE INFORMATION!");
    XMLChecker::checkNode(DeploymentConfig::STRING_FIRMWARE, firmware, true);

    // A version part that is left out counts as a wildcard, just like "*".
    auto part = [&](const char* name) {
        const Attr* attribute = firmware->first_attribute(name);
        return attribute ? DeploymentConfig::parseVersionFromAttrValue(valueOf(attribute)) : VERSION_WILDCARD;
    };
    unit.version.major = part(DeploymentConfig::STRING_ATTR_VER_MAJOR);
    unit.version.minor = part(DeploymentConfig::STRING_ATTR_VER_MINOR);
    unit.version.build = part(DeploymentConfig::STRING_ATTR_VER_BUILD);

    PathManager* paths = PathManager::GetInstance();
    // The first attribute present wins, in the order path, apath, rpath. The two relative forms
    // are checked before they are resolved, while the absolute one is taken as written. With none
    // of them the unit is still kept, but with an empty path, and upgradableHWTypes then passes it
    // over.
    if (const Attr* path = firmware->first_attribute(DeploymentConfig::STRING_ATTR_PATH)) {
        QIV_LOG_INFO("Firmware path in Zorv system relative path found.");
        requireInside(valueOf(path));
        unit.path = paths->getPathOf(valueOf(path));
    } else if (const Attr* apath = firmware->first_attribute(DeploymentConfig::STRING_ATTR_APATH)) {
        QIV_LOG_INFO("Firmware absolute path found");
        unit.path = valueOf(apath);
    } else if (const Attr* rpath = firmware->first_attribute(DeploymentConfig::STRING_ATTR_RPATH)) {
        // The vendor name becomes part of the resolved path only in this form, so a name unfit for
        // a folder costs only the units that use rpath.
        requireFolderName(vendorName);
        requireInside(valueOf(rpath));
        unit.path = paths->getVendorBinPathOf(valueOf(rpath), vendorName);
    }

    if (unit.version == ZorvVersion{}) {
        QIV_LOG_ERROR("UNIT: " << unit.hwType << " version is not valid!");
        return false;
    }

    const Attr* conditional = firmware->first_attribute(DeploymentConfig::STRING_ATTR_COND_PATH);
    // An empty attribute counts as absent. Otherwise the conditional version and path keep their
    // initial values, which findVersion hands out as they are.
    if (conditional != nullptr && conditional->value_size() > 0) {
        // The file has no separate version for the conditional firmware; it shares the one read
        // above.
        unit.conditionalVersion = unit.version;
        QIV_LOG_INFO("Conditional firmware path in Zorv system relative path found.");
        requireInside(valueOf(conditional));
        unit.conditionalPath = paths->getPathOf(valueOf(conditional));
    }
    return true;
}

// Reads the version catalogue of one vendor element into versions; false when
// the file ends early, in which case nothing of it is stored.
bool readVersions(const Node& vendor, uint16_t vendorId, const std::string& vendorName,
                  std::map<uint16_t, DeploymentConfig::HostVersions>& versions) {
    const Node* versionsNode = vendor.first_node(DeploymentConfig::STRING_VERSIONS);
    // A vendor without a version catalogue is valid, and the caller goes on to its unit
    // descriptions.
    if (versionsNode == nullptr) return true;
    XMLChecker::checkNode(DeploymentConfig::STRING_VERSIONS, versionsNode, true);
    const Node* host = versionsNode->first_node();
    if (host == nullptr) {
        QIV_LOG_ERROR("End of XML!");
        return false;
    }

    // Work happens on a copy of what is already known for the vendor. A false result or an
    // exception further down then leaves the shared map untouched, including for hosts of this
    // file that were read successfully.
    DeploymentConfig::HostVersions pending;
    if (const auto known = versions.find(vendorId); known != versions.end()) pending = known->second;

    for (; host != nullptr; host = host->next_sibling()) {
        XMLChecker::checkNode(DeploymentConfig::STRING_ZORV_HOST, host, true);
        const Attr* major = host->first_attribute(DeploymentConfig::STRING_ATTR_VER_MAJOR);
        const Attr* minor = host->first_attribute(DeploymentConfig::STRING_ATTR_VER_MINOR);
        const Attr* build = host->first_attribute(DeploymentConfig::STRING_ATTR_VER_BUILD);
        // Unlike a unit's firmware, a host must spell out all three parts. The exception passes
        // through readDocument and ends the reading of this file.
        if (major == nullptr || minor == nullptr || build == nullptr) {
            QIV_LOG_ERROR("At least one of attributes for zorv-host is missing...Terminating...");
            throw std::runtime_error("zorv-host parsing failed...Terminating!");
        }
        ZorvVersion hostVersion;
        // The major part must be a number, while minor and build may be "*". So 2.*.* is a valid
        // host version and *.1.0 is not.
        hostVersion.major = parseNumber(valueOf(major));
        hostVersion.minor = DeploymentConfig::parseVersionFromAttrValue(valueOf(minor));
        hostVersion.build = DeploymentConfig::parseVersionFromAttrValue(valueOf(build));
        if (hostVersion == ZorvVersion{}) {
            QIV_LOG_ERROR("HOST version is not valid!");
            throw std::runtime_error("HOST version is not valid!");
        }

        const Node* first = host->first_node();
        // One host without units gives up the whole version list of this file, not just that host.
        if (first == nullptr) {
            QIV_LOG_ERROR("End of XML!");
            return false;
        }
        // Only the first child's name is checked here; its siblings go straight to readUnit.
        XMLChecker::checkNode(DeploymentConfig::STRING_UNIT, first, true);

        // The list may end up empty when its units are all rejected. The host is stored all the
        // same and then blocks a later entry for the same version.
        DeploymentConfig::UnitList units;
        for (const Node* element = first; element != nullptr; element = element->next_sibling()) {
            // The handler sits inside the loop so that a broken unit doesn't take its neighbours
            // with it.
            try {
                DeploymentConfig::UNIT unit;
                if (readUnit(*element, vendorName, unit)) units.push_back(std::move(unit));
            } catch (const std::exception& e) {
                QIV_LOG_ERROR("Error during parsing UNIT element: " << e.what());
            }
        }
        // An entry read earlier, from this file or another, wins.
        pending.emplace(hostVersion, std::move(units));
    }
    // The copy already contains the earlier entries, so replacing the vendor's map loses none of
    // them.
    versions[vendorId] = std::move(pending);
    return true;
}

// Collects the display texts per hardware type. They are assigned, so a later file replaces an
// earlier one's text, whereas for host versions the earlier entry stays.
void readUnitsCatalogue(const Node& vendor, uint16_t vendorId, DeploymentConfig::Catalogue& into) {
    const Node* units = vendor.first_node(DeploymentConfig::STRING_UNITS);
    // The node may be null here. The check has to answer false in that case, since units is
    // dereferenced right after it.
    if (!XMLChecker::checkNode(DeploymentConfig::STRING_UNITS, units, false)) return;
    for (const Node* child = units->first_node(); child != nullptr; child = child->next_sibling()) {
        try {
            XMLChecker::checkNode(DeploymentConfig::STRING_UNIT, child, true);
            const Attr* hwTypeAttr = child->first_attribute(DeploymentConfig::STRING_ATTR_HW_TYPE);
            if (hwTypeAttr == nullptr) {
                QIV_LOG_ERROR("Attribute " << DeploymentConfig::STRING_ATTR_HW_TYPE
                                           << " is missing! this element in UNITS tree, won't be parsed...");
                continue;
            }
            const uint16_t hwType = parseNumber(valueOf(hwTypeAttr));
            // Each text is optional and stored on its own, so a type can have a name but no
            // description; the getter for the absent one then returns false.
            if (const Attr* name = child->first_attribute(DeploymentConfig::STRING_ATTR_NAME)) {
                into.hwUnitNames[vendorId][hwType] = valueOf(name);
            }
            if (const Attr* description = child->first_attribute(DeploymentConfig::STRING_ATTR_DESCRIPTION)) {
                into.hwUnitDescriptions[vendorId][hwType] = valueOf(description);
            }
            if (const Attr* dev = child->first_attribute(DeploymentConfig::STRING_ATTR_DEV)) {
                into.hwUnitDevs[vendorId][hwType] = valueOf(dev);
            }
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Error during parsing UNITS element: " << e.what());
        }
    }
}

// Reads the first vendor below the root; further vendor elements are ignored. The vendor's name is
// stored before its versions are read, so it stays in the catalogue even when the rest fails.
bool readDocument(const rapidxml::xml_document<>& document, DeploymentConfig::Catalogue& into) {
    const Node* root = document.first_node();
    // Empty text parses to a document without a root and counts as success with nothing added.
    if (root == nullptr) return true;
    XMLChecker::checkNode(DeploymentConfig::STRING_ZORV_CONFIG, root, true);

    if (const Attr* format = root->first_attribute(DeploymentConfig::STRING_ATTR_VERSION)) {
        // The format number isn't limited to 16 bits, so it goes through parseInt. A newer format
        // only causes a warning, but text that isn't a number throws and ends the file. A negative
        // number becomes a huge unsigned one and gives the warning too.
        if (static_cast<uint32_t>(parseInt(valueOf(format))) > DeploymentConfig::CONFIG_VERSION) {
            QIV_LOG_WARNING("VERSION is bigger then current, parser can fail!");
        }
    } else {
        QIV_LOG_WARNING("No VERSION in ZORV VENDOR CONFIG!");
    }

    const Node* vendor = root->first_node();
    if (vendor == nullptr) {
        QIV_LOG_ERROR("End of XML!");
        return false;
    }
    XMLChecker::checkNode(DeploymentConfig::STRING_VENDOR, vendor, true);
    const Attr* id = vendor->first_attribute(DeploymentConfig::STRING_ATTR_ID);
    const Attr* name = vendor->first_attribute(DeploymentConfig::STRING_ATTR_NAME);
    if (id == nullptr || name == nullptr) {
        QIV_LOG_ERROR("No vendor id or vendor name attribute, terminating...");
        return false;
    }
    // The vendor id has no wildcard either; "*" throws before anything is stored.
    const uint16_t vendorId = parseNumber(valueOf(id));
    const std::string vendorName = valueOf(name);
    into.vendorNames[vendorId] = vendorName;

    // When the version list is given up, the unit descriptions of this file are skipped as well.
    if (!readVersions(*vendor, vendorId, vendorName, into.versions)) return false;
    readUnitsCatalogue(*vendor, vendorId, into);
    return true;
}

// Deployment files are small local files; anything but a regular file (a
// FIFO would block the reader) is refused like a missing one.
std::string readWholeFile(const std::string& file) {
    std::string content;
    // A failed read is reported apart from a file that can't be opened; the default branch covers
    // the remaining results.
    switch (FileHelper::readRegularFile(file, content)) {
        case FileHelper::ReadResult::OK: return content;
        case FileHelper::ReadResult::FAILED: throw std::runtime_error("cannot read file " + file);
        default: throw std::runtime_error("cannot open file " + file);
    }
}

// The wildcard works from both sides: a stored "*" fits any request, and a wildcard in the request
// fits any stored number.
bool partMatches(uint16_t a, uint16_t b) { return a == b || a == VERSION_WILDCARD || b == VERSION_WILDCARD; }

// With a stored host 2.*.*, a request for 2.1.5 matches and one for 3.1.5 doesn't.
bool hostMatches(const ZorvVersion& host, const ZorvVersion& version) {
    return partMatches(host.major, version.major) && partMatches(host.minor, version.minor) &&
           partMatches(host.build, version.build);
}

// --- writer ---

const char* keep(rapidxml::xml_document<>& document, const std::string& text) {
    // RapidXml measures attribute values as C strings, so a NUL inside the text would cut it short
    // without notice.
    if (text.find('\0') != std::string::npos) throw std::runtime_error("Text holds a NUL character");
    // RapidXml nodes store pointers, not text. The copy in the document's pool keeps temporaries
    // such as to_string results alive until printing; the extra character is the terminating zero.
    return document.allocate_string(text.c_str(), text.size() + 1);
}

// The name isn't copied, unlike the value, so it must outlive the document; the callers here pass
// constants.
void addAttribute(rapidxml::xml_document<>& document, Node* node, const char* name, const std::string& value) {
    node->append_attribute(document.allocate_attribute(name, keep(document, value)));
}

// A wildcard part is written as its number instead of "*". The reader accepts the full 16-bit
// range, so the same value comes back.
void addVersion(rapidxml::xml_document<>& document, Node* node, const ZorvVersion& version) {
    addAttribute(document, node, DeploymentConfig::STRING_ATTR_VER_MAJOR, std::to_string(version.major));
    addAttribute(document, node, DeploymentConfig::STRING_ATTR_VER_MINOR, std::to_string(version.minor));
    addAttribute(document, node, DeploymentConfig::STRING_ATTR_VER_BUILD, std::to_string(version.build));
}

// Builds the tree that readDocument expects, with one vendor and its versions, and returns it as
// text. Names, descriptions and devs of hardware types aren't written. To be readable again,
// versions needs at least one host and each host at least one unit, because readVersions stops at
// an element without children.
std::string printDocument(uint16_t vendorId, const std::string& vendorName,
                          const DeploymentConfig::HostVersions& versions) {
    rapidxml::xml_document<> document;
    Node* declaration = document.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(document.allocate_attribute("version", "1.0"));
    declaration->append_attribute(document.allocate_attribute("encoding", "UTF-8"));
    document.append_node(declaration);

    Node* root = document.allocate_node(rapidxml::node_element, DeploymentConfig::STRING_ZORV_CONFIG);
    addAttribute(document, root, DeploymentConfig::STRING_ATTR_VERSION,
                 std::to_string(DeploymentConfig::CONFIG_VERSION));
    document.append_node(root);

    Node* vendor = document.allocate_node(rapidxml::node_element, DeploymentConfig::STRING_VENDOR);
    addAttribute(document, vendor, DeploymentConfig::STRING_ATTR_ID, std::to_string(vendorId));
    addAttribute(document, vendor, DeploymentConfig::STRING_ATTR_NAME, vendorName);
    root->append_node(vendor);

    Node* versionsNode = document.allocate_node(rapidxml::node_element, DeploymentConfig::STRING_VERSIONS);
    vendor->append_node(versionsNode);

    // The hosts come out in the order of the map, so equal input gives equal text.
    for (const auto& [hostVersion, units] : versions) {
        Node* host = document.allocate_node(rapidxml::node_element, DeploymentConfig::STRING_ZORV_HOST);
        addVersion(document, host, hostVersion);
        versionsNode->append_node(host);
        for (const DeploymentConfig::UNIT& unit : units) {
            Node* unitNode = document.allocate_node(rapidxml::node_element, DeploymentConfig::STRING_UNIT);
            addAttribute(document, unitNode, DeploymentConfig::STRING_ATTR_HW_TYPE, std::to_string(unit.hwType));
            addAttribute(document, unitNode, DeploymentConfig::STRING_ATTR_HW_VERSION,
                         unit.hwVersion == HW_VERSION_WILDCARD ? std::string("*")
                                                               : std::to_string(unit.hwVersion));
            host->append_node(unitNode);

            Node* firmware = document.allocate_node(rapidxml::node_element, DeploymentConfig::STRING_FIRMWARE);
            // The conditional version isn't written, since the reader takes it from this one.
            addVersion(document, firmware, unit.version);
            // An empty "path" would read back as the install root itself.
            if (!unit.path.empty()) addAttribute(document, firmware, DeploymentConfig::STRING_ATTR_PATH, unit.path);
            // Both paths go out as given, and the reader resolves them with getPathOf. They
            // therefore need to be relative here, unlike the already resolved paths of units taken
            // from a catalogue.
            if (!unit.conditionalPath.empty()) {
                addAttribute(document, firmware, DeploymentConfig::STRING_ATTR_COND_PATH, unit.conditionalPath);
            }
            unitNode->append_node(firmware);
        }
    }

    std::string text;
    rapidxml::print(std::back_inserter(text), document);
    return text;
}

}  // namespace

// Returns the first fit, not the closest one. Hosts are tried in map order and units in file
// order, so a unit for any hardware version that is listed before an exact one hides it. When
// nothing fits, result is left unchanged.
bool DeploymentConfig::Catalogue::findVersion(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                              const ZorvVersion& version, FIRMWARE_VERSION& result,
                                              bool conditional) const {
    const auto vendorEntry = versions.find(vendor);
    if (vendorEntry == versions.end()) return false;
    for (const auto& [host, units] : vendorEntry->second) {
        // A matching host without a suitable unit doesn't end the search; the next matching host
        // is tried.
        if (!hostMatches(host, version)) continue;
        for (const UNIT& unit : units) {
            if (unit.hwType != hwType) continue;
            // Asked for any hardware version, only an entry for any version
            // answers: another version's image is never handed out for it.
            if (unit.hwVersion != hwVersion && unit.hwVersion != HW_VERSION_WILDCARD) continue;
            // True means only that a unit was found. Its path can still be empty, for instance
            // when the conditional one is asked for and the file gave none.
            result.version = conditional ? unit.conditionalVersion : unit.version;
            result.path = conditional ? unit.conditionalPath : unit.path;
            return true;
        }
    }
    return false;
}

// Lists the hardware types with a regular firmware path; the conditional path and the hardware
// version play no part. A type appears once per fitting unit, so the result may hold duplicates.
std::vector<uint16_t> DeploymentConfig::Catalogue::upgradableHWTypes(uint16_t vendor,
                                                                     const ZorvVersion& version) const {
    std::vector<uint16_t> result;
    const auto vendorEntry = versions.find(vendor);
    if (vendorEntry == versions.end()) return result;
    for (const auto& [host, units] : vendorEntry->second) {
        if (!hostMatches(host, version)) continue;
        for (const UNIT& unit : units) {
            if (!unit.path.empty()) {
                QIV_LOG_INFO("Unit : " << unit.hwType
                                       << ", has firmware path defined, it will be returned as upgradable.");
                result.push_back(unit.hwType);
            } else {
                QIV_LOG_INFO("Unit : " << unit.hwType
                                       << ", dosn't have firmware path defined, it won't be returned as upgradable.");
            }
        }
    }
    return result;
}

// Loads the files on the first call and returns at once afterwards. The lock is held during
// parsing and std::mutex isn't recursive, so nothing called from here may call a getter. The
// getters read the catalogue after the lock is released, which relies on it not changing once
// loaded.
void DeploymentConfig::initialize() {
    std::lock_guard<std::mutex> lock(mutex);
    if (initialized) return;
    const std::string dir = PathManager::GetInstance()->getPathOf("deploy/config/");
    std::vector<std::string> files = FileHelper::getDirectoryContentRecursive(dir, false, "xml");
    // A fixed order decides which file wins for a host version several hold.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        QIV_LOG_INFO("There are no custom deployment configuration.");
    }
    for (const std::string& file : files) {
        // The result is ignored, so a file that fails doesn't keep the others from being read.
        parseDeployementConfig(file);
    }
    // Set last: if listing the folder throws, the flag stays false and the next call tries again.
    initialized = true;
}

bool DeploymentConfig::getVersion(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, ZorvVersion version,
                                  FIRMWARE_VERSION& result, bool conditional) {
    initialize();
    return catalogue.findVersion(vendor, hwType, hwVersion, version, result, conditional);
}

namespace {

// Looks up vendor first and hardware type second, using find so that a miss adds no empty entry.
// On a miss, out keeps its old content.
bool lookUp(const DeploymentConfig::HwTypeTexts& table, uint16_t vendor, uint16_t hwType, std::string& out) {
    const auto vendorEntry = table.find(vendor);
    if (vendorEntry == table.end()) return false;
    const auto typeEntry = vendorEntry->second.find(hwType);
    if (typeEntry == vendorEntry->second.end()) return false;
    out = typeEntry->second;
    return true;
}

}  // namespace

// Returns false and leaves name alone for a vendor that no parsed file named.
bool DeploymentConfig::getVendorName(uint16_t vendor, std::string& name) {
    initialize();
    const auto entry = catalogue.vendorNames.find(vendor);
    if (entry == catalogue.vendorNames.end()) return false;
    name = entry->second;
    return true;
}

bool DeploymentConfig::getHWUnitName(uint16_t vendor, uint16_t hwType, std::string& name) {
    initialize();
    return lookUp(catalogue.hwUnitNames, vendor, hwType, name);
}

bool DeploymentConfig::getHWUnitDev(uint16_t vendor, uint16_t hwType, std::string& dev) {
    initialize();
    return lookUp(catalogue.hwUnitDevs, vendor, hwType, dev);
}

bool DeploymentConfig::getHWUnitDescription(uint16_t vendor, uint16_t hwType, std::string& description) {
    initialize();
    return lookUp(catalogue.hwUnitDescriptions, vendor, hwType, description);
}

std::vector<uint16_t> DeploymentConfig::getUpgradableHWTypes(uint16_t vendor, ZorvVersion version) {
    ScopeLogger scope(__FILE__, __LINE__, "getUpgradableHWTypes", ILoggerLevel::INFO_LEVEL);
    initialize();
    return catalogue.upgradableHWTypes(vendor, version);
}

// Adds one file to the shared catalogue and returns false when it can't be read or parsed. It
// takes no lock itself; initialize calls it with the mutex held.
bool DeploymentConfig::parseDeployementConfig(const std::string& file) {
    QIV_LOG_INFO("Starting to parse deployment config file: " << file);
    std::string content;
    try {
        content = readWholeFile(file);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML parsing failed: " << e.what());
        return false;
    }
    return parseDeploymentData(content.data(), content.size(), catalogue);
}

// Parses text from memory into the given catalogue, turning exceptions into a false result. After
// a failure the catalogue may still have gained the vendor's name.
bool DeploymentConfig::parseDeploymentData(const char* data, std::size_t size, Catalogue& into) {
    try {
        // RapidXml parses in place and needs the terminating zero.
        std::vector<char> buffer(data, data + size);
        buffer.push_back('\0');
        // The nodes point into buffer, which therefore has to be declared first and outlive the
        // document. The caller's data stays unmodified because only the copy is parsed.
        rapidxml::xml_document<> document;
        document.parse<rapidxml::parse_default>(buffer.data());
        return readDocument(document, into);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Rapid XML parsing failed: " << e.what());
        return false;
    }
}

// The unnamed second parameter has no effect on the result.
uint16_t DeploymentConfig::parseVersionFromAttrValue(const std::string& text, bool) {
    return parsePart(text, VERSION_WILDCARD);
}

// Differs from the version parser only in the wildcard that "*" stands for.
uint16_t DeploymentConfig::parseHWVersionFromAttrValue(const std::string& text, bool) {
    return parsePart(text, HW_VERSION_WILDCARD);
}

// Judges the text alone, step by step, without touching the file system. "a/../b" is refused
// although it would end up inside, while "a/..b/c" passes because only a whole step of ".."
// counts.
bool DeploymentConfig::staysInside(const std::string& path) {
    std::string converted = path;
    PathManager::OSConvert(converted);
    for (const std::string& step : StringHelper::split(converted, '/')) {
        if (step == "..") return false;
    }
    return true;
}

// Stricter than the path check: no separator of either kind, and no ".." even within a name, so
// "a..b" is refused too.
bool DeploymentConfig::isFolderName(const std::string& vendorName) {
    return vendorName.find_first_of("/\\") == std::string::npos && vendorName.find("..") == std::string::npos;
}

bool DeploymentConfig::createDeploymentConfig(std::string path, uint16_t vendorId, std::string vendorName,
                                              HostVersions versions) {
    QIV_LOG_INFO("Creating deploy xml file: " << path << ".");
    try {
        // Nothing is removed at this point, whatever the log line says; the old file stays until
        // the write below replaces it. A path that doesn't exist yet passes both tests.
        if (fs::is_regular_file(path)) {
            QIV_LOG_INFO("File already exist, removing...");
        } else if (fs::is_directory(path)) {
            QIV_LOG_ERROR("Given path is a directory! Terminating...");
            return false;
        }
        // Written beside the old file and renamed over it: a failed write
        // leaves the old file as it was.
        if (!FileHelper::writeFileAtomically(path, printDocument(vendorId, vendorName, versions))) {
            // Thrown so that a failed write ends in the same log line and false result as an error
            // while building the text.
            throw std::runtime_error("cannot open file " + path);
        }
        return true;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
    } catch (...) {
    }
    // Both handlers lead here. An exception that isn't derived from std::exception arrives without
    // a log line.
    return false;
}

}  // namespace Qiv
