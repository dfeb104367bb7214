#pragma once

#include <exception>
#include <string>

class Inotify;

// Thrown by every failing operation of the inotify wrapper. The message is the signature of the
// operation, ": " and the reason; the errno value is that of the failing system call, 0 when no
// call failed.
class InotifyException : public std::exception {
  public:
    InotifyException(const std::string& message, int error = 0, Inotify* source = nullptr);

    const std::string& GetMessage() const { return message; }
    int GetErrorNumber() const { return error; }
    Inotify* GetSource() const { return source; }
    const char* what() const noexcept override { return message.c_str(); }

  private:
    std::string message;
    int error;
    Inotify* source;
};

// Builds the exception of the enclosing function: its full signature, ": " and the reason.
#define INOTIFY_EXCEPTION(reason, error, source) \
    InotifyException(std::string(__PRETTY_FUNCTION__) + ": " + (reason), (error), (source))
