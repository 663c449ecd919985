/*
 * Keeps one element id in a small file, scrambled and framed by two markers. Reading goes through
 * readHead, decrypt and leadingNumber; writing frames the number, encrypts it and has FileHelper
 * replace the file. incrementIDInFile joins the two, and canUpdateFile tells beforehand whether a
 * write could work. These operations share path, which must be set first. getVersionFromFile
 * stands apart: it parses a file name without opening the file.
 */
#include "helpers/QivSWIOHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iterator>
#include <stdexcept>

#include "core/LoggerQiv.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace {

bool onlyWhiteSpace(const std::string& text) {
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The decimal number at the start of text as the standard stream reads it
// (white space and a sign accepted, 0 without digits), taken modulo 2^32.
uint32_t leadingNumber(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    uint32_t value = 0;
    // Stops at the first character that is not a digit, so "42abc" gives 42, and "4294967297"
    // wraps to 1.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10u + static_cast<uint32_t>(text[at] - '0');
    }
    return negative ? 0u - value : value;
}

// Up to max bytes of the regular file at path. Looked at before and after
// the open, which never blocks: a FIFO or a device is refused unread.
std::string readHead(const std::string& path, std::size_t max) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("Can't open file for reading.");
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("Not a regular file.");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Can't open file for reading.");
    std::string content(max, '\0');
    std::size_t got = 0;
    // The name may have come to mean another file between stat and open, so the descriptor itself
    // is checked again.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    while (ok && got < max) {
        const ssize_t n = ::read(fd, content.data() + got, max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file, so a file shorter than max is a success; a negative
            // result is a failure.
            ok = n == 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) throw std::runtime_error("Can't open file for reading.");
    // Cuts off the zero bytes left over from the max-sized buffer, which would otherwise count as
    // content.
    content.resize(got);
    return content;
}

}  // namespace

// XORs each byte with a mask that starts at the key and grows by one per position. With base 90,
// byte 0 gets 90, byte 164 gets 254 and byte 165 wraps to 0. Applying the same mask twice restores
// the text, so decrypt can call this. A changed key or formula makes existing files unreadable.
std::string QivSWIOHelper::encrypt(const std::string& text) const {
    std::string out = text;
    const uint32_t base = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key)));
    for (uint32_t i = 0; i < out.size(); ++i) {
        const uint32_t mask = (base + i) % 255u;
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ static_cast<unsigned char>(mask & 0xFFu));
    }
    return out;
}

std::string QivSWIOHelper::decrypt(const std::string& text) const { return encrypt(text); }

uint32_t QivSWIOHelper::getIDFromFile() {
    uint32_t id = kNoId;
    try {
        // Read as bytes: a scrambled byte may be anything, white space included.
        const std::string content = readHead(path, kMaxFileSize + 1);
        // The test is on the scrambled bytes. A file written here starts with '#' (0x23) XOR 0x5A,
        // which is 0x79, so it never counts as blank.
        if (content.empty() || onlyWhiteSpace(content)) throw std::runtime_error("FILE with ID is EMPTY!");
        const std::string plain = decrypt(content);
        const std::size_t begin = plain.find(beginMarker);
        // When either marker is missing, id stays kNoId and nothing is thrown.
        if (begin != std::string::npos) {
            const std::size_t from = begin + beginMarker.size();
            const std::size_t end = plain.find(endMarker, from);
            if (end != std::string::npos) id = leadingNumber(plain.substr(from, end - from));
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Problem getting ID from file: " << e.what() << ", re-throwing...");
        throw std::runtime_error(std::string("Problem getting ID from file: ") + e.what());
    }
    QIV_LOG_INFO("Geting ID from file - ID: " << id);
    return id;
}

bool QivSWIOHelper::writeIDToFile(uint32_t id) {
    if (id == kNoId) return false;
    // Replaced whole through a file beside it: never truncated in place, and
    // never written through a link or into anything but a regular file.
    if (!FileHelper::writeFileAtomically(path, encrypt(beginMarker + std::to_string(id) + endMarker))) {
        throw std::runtime_error("Can't open file for writing.");
    }
    return true;
}

bool QivSWIOHelper::initIDInFile(uint32_t id) {
    if (id == kNoId) throw std::runtime_error("No ID hass been given to InitIdInFile operation");
    // The false return can't happen after the check above, and a failed write throws, so the
    // success line is logged only after a completed write.
    writeIDToFile(id);
    QIV_LOG_INFO("ID " << id << " SET OK!");
    return true;
}

bool QivSWIOHelper::incrementIDInFile() {
    if (path.empty()) {
        QIV_LOG_WARNING("Config was not set up, this means that ID is explicitly defined via Command line params, "
                        "incrementing ID in file won't be performed.");
        return true;
    }
    // A stored 41 becomes 42; a stored 65529 would become kNoId, which writeIDToFile refuses with
    // false.
    return writeIDToFile(getIDFromFile() + 1u);
}

bool QivSWIOHelper::canUpdateFile() const {
    struct stat info {};
    // lstat looks at a link itself rather than its target, so a link to a regular file is refused.
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Opened for writing, without truncating it, as the fallback of the write would.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

bool QivSWIOHelper::isUnitId(uint32_t id) {
    constexpr uint32_t kFirstReserved = 0xFFFA;
    constexpr uint32_t kLastReserved = 0xFFFD;
    constexpr uint32_t kNotSet = 0xFFFFFFFF;
    return (id < kFirstReserved || id > kLastReserved) && id != kNotSet;
}

// For "tool_a_v2-15.bin" the search starts at the last underscore, the extension is cut at the
// last dot, and "2-15" gives major 2 and minor 15.
void QivSWIOHelper::getVersionFromFile(const std::string& name, uint16_t& major, uint16_t& minor) {
    try {
        const std::size_t underscore = name.rfind('_');
        if (underscore == std::string::npos) throw std::runtime_error("No version.");
        const std::size_t v = name.find('v', underscore);
        if (v == std::string::npos) throw std::runtime_error("Wrong version naming.");
        std::string version = name.substr(v + 1);
        if (const std::size_t dot = version.rfind('.'); dot != std::string::npos) version.resize(dot);
        const std::size_t dash = version.find('-');
        if (dash == std::string::npos) throw std::runtime_error("Wrong major/minor version naming.");
        // stoi throws when there are no digits or the number exceeds int, which leads to the catch
        // below; trailing text is ignored, so "15rc" gives 15.
        const int parsedMajor = std::stoi(version.substr(0, dash));
        const int parsedMinor = std::stoi(version.substr(dash + 1));
        major = static_cast<uint16_t>(parsedMajor);
        minor = static_cast<uint16_t>(parsedMinor);
    } catch (const std::exception& e) {
        QIV_LOG_INFO("Couldn't get version from file name.");
        QIV_LOG_INFO("Following problem occured during file name parsing: " << e.what());
        major = 0;
        minor = 0;
    }
}

}  // namespace Qiv
