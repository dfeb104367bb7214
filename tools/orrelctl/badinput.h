#pragma once

#include <stdexcept>
#include <string>

// A command line or value that the tool refuses before it changes anything; the text names the
// argument. The tool ends with exit status 2 for it.
class BadInput : public std::runtime_error {
  public:
    explicit BadInput(const std::string& message) : std::runtime_error(message) {}
};
