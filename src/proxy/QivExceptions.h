#pragma once

#include <stdexcept>
#include <string>

namespace Qiv {
namespace exception {

// "Exception at: <file>:<line>, what: <cause>"
inline std::string where(const std::string& file, long line, const std::string& cause) {
    return "Exception at: " + file + ":" + std::to_string(line) + ", what: " + cause;
}

// A frame of the device protocol that does not parse.
class msg_parse_error : public std::logic_error {
public:
    explicit msg_parse_error(const std::string& text) : std::logic_error("msg_parse_error: " + text) {}
    msg_parse_error(const std::string& file, long line, const std::string& cause)
        : msg_parse_error(where(file, line, cause)) {}
};

// A frame whose message type the factory does not know.
class msg_type_not_known : public std::logic_error {
public:
    explicit msg_type_not_known(const std::string& text)
        : std::logic_error("msg_type_not_known: " + text) {}
    msg_type_not_known(const std::string& file, long line, const std::string& cause)
        : msg_type_not_known(where(file, line, cause)) {}
};

// The link to a unit is dead.
class connection_lost : public std::logic_error {
public:
    explicit connection_lost(const std::string& reason) : std::logic_error("connection_lost: " + reason) {}
};

}  // namespace exception
}  // namespace Qiv
