#pragma once

#include <stdexcept>
#include <string>

namespace Qiv {
namespace exception {

// A link to a unit or peer is gone; the text starts with "connection_lost: ".
class connection_lost : public std::logic_error {
public:
    explicit connection_lost(const std::string& text) : std::logic_error(text) {}
    explicit connection_lost(const char* text) : std::logic_error(text) {}
};

// A device frame of a type the reply factory does not know.
class msg_type_not_known : public std::logic_error {
public:
    explicit msg_type_not_known(const std::string& text) : std::logic_error(text) {}
    explicit msg_type_not_known(const char* text) : std::logic_error(text) {}
};

// A device frame that does not decode.
class msg_parse_error : public std::logic_error {
public:
    explicit msg_parse_error(const std::string& text) : std::logic_error(text) {}
    explicit msg_parse_error(const char* text) : std::logic_error(text) {}
};

}  // namespace exception
}  // namespace Qiv
