/*
 * Fills and empties a server's list of bindings. New handles come from AddBinding, which
 * AddAllAddressBindings and Assign also use, so each starts with this list's defaultPort_.
 */
#include "net/stack/socket_handles.h"

#include "net/stack/socket_handle.h"
#include "platform/exception.h"

namespace kestro {

TIdSocketHandles::~TIdSocketHandles() {
  Clear();
}

TIdSocketHandle& TIdSocketHandles::AddBinding() {
  // Each handle has its own allocation, so references given out earlier survive the vector's
  // growth.
  items_.push_back(std::make_unique<TIdSocketHandle>(this));
  TIdSocketHandle& handle = *items_.back();
  handle.SetPort(defaultPort_);
  return handle;
}

void TIdSocketHandles::AddAllAddressBindings() {
  AddBinding();  // an empty IP: every IPv4 address, as a server always had
  TIdSocketHandle& everyIPv6Address = AddBinding();
  everyIPv6Address.SetIP("::");
  everyIPv6Address.SetOptional(true);
}

void TIdSocketHandles::Delete(int index) {
  BindingAt(index);  // raises for a bad index
  // Later handles move down one index: after Delete(0), the old item 1 is item 0.
  items_.erase(items_.begin() + index);
}

TIdSocketHandle& TIdSocketHandles::BindingAt(int index) const {
  if (index < 0 || index >= Count()) throw EListError(index);
  return *items_[static_cast<std::size_t>(index)];
}

void TIdSocketHandles::Clear() {
  items_.clear();
}

void TIdSocketHandles::Assign(const TIdSocketHandles& source) {
  // Without this, Clear would destroy the very items about to be copied.
  if (&source == this) return;
  Clear();
  // The source's defaultPort_ is not taken over.
  for (const std::unique_ptr<TIdSocketHandle>& item : source.items_) AddBinding().CopyFrom(*item);
}

}  // namespace kestro
