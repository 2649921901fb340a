// The program's one failure type, common::Error, which carries the Spanish text shown to the user.

#pragma once

#include <stdexcept>
#include <string>

namespace common {

// A failure whose message is the Spanish text shown to the user as it stands.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace common
