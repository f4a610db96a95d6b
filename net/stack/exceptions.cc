/*
 * Formats the name the raiser passes into the message of two exception kinds.
 */
#include "net/stack/exceptions.h"

#include "platform/format.h"

namespace kestro {

// A service "abc" gives "abc is not a valid service."
EIdInvalidServiceName::EIdInvalidServiceName(const std::string& service)
    : EIdException(Format("%s is not a valid service.", {service})) {}

EIdStackCanNotLoadWinsock::EIdStackCanNotLoadWinsock(const std::string& libraryName)
    : EIdException(Format("%s could not be loaded.", {libraryName})) {}

}  // namespace kestro
