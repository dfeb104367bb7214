/*
 * Stores the message, errno value and source that the accessors return.
 */
#include "inotifyexception.h"

InotifyException::InotifyException(const std::string& message_, int error_, Inotify* source_)
    : message(message_), error(error_), source(source_) {}
