/*
 * Bounds-checked lookup of a row's field, turning a bad position into an exception.
 */
#include "config/mapping_table.h"

#include "platform/exception.h"

namespace kestro {

const std::string& MappingEntry::Field(int position) const {
  if (position < 0 || static_cast<std::size_t>(position) >= Fields.size()) {
    throw EListError(position);
  }
  // The reference points into Fields and may dangle once that vector changes.
  return Fields[static_cast<std::size_t>(position)];
}

}  // namespace kestro
