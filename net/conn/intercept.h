#pragma once
// Intercepts would see every byte a connection receives and sends. This
// program attaches none; the classes exist so that a connection can refer to
// one and forget it when it is destroyed.

#include "net/conn/component.h"

namespace kestro {

class TIdConnectionIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
};

class TIdSocketHandle;

class TIdServerIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  // The intercept for a newly accepted connection.
  virtual TIdConnectionIntercept* Accept(TIdSocketHandle& binding) = 0;
};

}  // namespace kestro
