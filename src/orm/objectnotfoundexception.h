#pragma once

#include <exception>

// A configuration row that was asked for does not exist.
class ObjectNotFoundException : public std::exception {
  public:
    const char* what() const noexcept override { return "object not found"; }
};
