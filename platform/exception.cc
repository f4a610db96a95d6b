/*
 * Builds the error messages with Format: index 7 gives "List index out of bounds (7)".
 */
#include "platform/exception.h"

#include "platform/format.h"

namespace kestro {

EListError::EListError(long long index)
    : Exception(Format("List index out of bounds (%d)", {index})) {}

EConvertError EConvertError::NotAnInteger(const std::string& text) {
  return EConvertError(Format("'%s' is not a valid integer value", {text}));
}

}  // namespace kestro
