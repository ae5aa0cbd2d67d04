// The program's exception type. Expected failures travel as a false result
// and an error text; kx::Error is reserved for the JSON parser and for
// failures inside the crypto library.
#pragma once

#include <stdexcept>
#include <string>

namespace kx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  explicit Error(const char* message) : std::runtime_error(message) {}
};

}  // namespace kx
