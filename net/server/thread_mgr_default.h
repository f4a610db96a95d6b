#pragma once
// TIdThreadMgrDefault: a fresh thread for every connection, no pooling. A
// thread given back from within itself destroys itself when its body
// returns; one given back from another thread is stopped, waited for and
// destroyed by the caller.

#include "net/server/thread_mgr.h"

namespace kestro {

class TIdThreadMgrDefault : public TIdThreadMgr {
 public:
  using TIdThreadMgr::TIdThreadMgr;

  TIdThread* AcquireThread() override;
  void GiveBackThread(TIdThread* thread) override;

 protected:
  void List(TIdThread* thread);
};

}  // namespace kestro
