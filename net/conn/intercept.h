#pragma once
// Intercepts: objects that see the bytes of a connection on their way.
// TIdConnectionIntercept is told of every chunk its connection receives and
// sends; TIdServerIntercept gives each accepted connection its own. The
// program attaches none of its own; a connection can refer to one and
// forgets it when it is destroyed.

#include <span>
#include <string_view>

#include "net/conn/component.h"

namespace kestro {

class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  // Bytes just received, before anyone else sees them; may change them in
  // place. Called on the thread that serves the connection.
  virtual void Received(std::span<char> /*bytes*/) {}
  // Bytes just sent.
  virtual void Sent(std::string_view /*bytes*/) {}
};

class TIdSocketHandle;

class TIdServerIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  // The intercept for a newly accepted connection.
  virtual TIdConnectionIntercept* Accept(TIdSocketHandle& binding) = 0;
};

}  // namespace kestro
