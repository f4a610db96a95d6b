#pragma once
// TIdSocketHandles: a server's bindings. Also reachable through
// socket_handle.h, which declares the handles themselves.

#include <memory>
#include <vector>

namespace kestro {

class TIdSocketHandle;

// A server's bindings: an ordered collection that owns its handles.
// Items are added and removed by the thread that owns the server only.
class TIdSocketHandles {
 public:
  TIdSocketHandles() = default;
  ~TIdSocketHandles();  // destroys (and so closes) every handle

  TIdSocketHandles(const TIdSocketHandles&) = delete;
  TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;

  int DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(int port) { defaultPort_ = port; }

  // A new handle at the end, with Port = DefaultPort.
  TIdSocketHandle& AddBinding();
  // The bindings of a server on all local addresses at DefaultPort: one on
  // every IPv4 address, then an Optional one on every IPv6 address, which a
  // machine without IPv6 leaves out.
  void AddAllAddressBindings();
  // Removes the handle at `index` and destroys it (closing its socket);
  // EListError outside 0..Count()-1.
  void Delete(int index);
  // EListError "List index out of bounds (%d)" outside 0..Count()-1.
  TIdSocketHandle& BindingAt(int index) const;
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear();
  // Makes this collection a copy of `source`: one handle per item, each
  // copying its endpoints (not its socket).
  void Assign(const TIdSocketHandles& source);

 private:
  std::vector<std::unique_ptr<TIdSocketHandle>> items_;
  int defaultPort_ = 0;
};

}  // namespace kestro
