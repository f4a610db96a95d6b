#pragma once
// An intercept that changes nothing; a connection that has one is relayed
// by its own thread to the end, every byte copied past the hook.

#include "net/conn/intercept.h"

namespace kestro::testing {

class PassThroughIntercept : public TIdServerIntercept {
 public:
  PassThroughIntercept() : TIdServerIntercept(nullptr) {}
  TIdConnectionIntercept* Accept(TIdSocketHandle& /*binding*/) override { return &given_; }

 private:
  TIdConnectionIntercept given_{nullptr};
};

}  // namespace kestro::testing
