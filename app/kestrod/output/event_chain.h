#pragma once
// Several handlers on one event of a server: the connection log and the
// counters both follow every connection of a mapper.

#include <functional>
#include <utility>

namespace kestro {

// Adds `handler` to `event`, to run after the handlers it has.
template <typename... Args>
void AddHandler(std::function<void(Args...)>& event, std::function<void(Args...)> handler) {
  if (!event) {
    event = std::move(handler);
    return;
  }
  event = [first = std::move(event), then = std::move(handler)](Args... args) {
    first(args...);
    then(args...);
  };
}

}  // namespace kestro
