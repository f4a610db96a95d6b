#pragma once
// The base of whatever a user hangs on a worker thread for the thread's
// lifetime (the port mapper keeps its per-connection record there). The
// thread owns it and destroys it with itself.

namespace kestro {

class TIdThreadAttachment {
 public:
  TIdThreadAttachment() = default;
  virtual ~TIdThreadAttachment() = default;

  TIdThreadAttachment(const TIdThreadAttachment&) = delete;
  TIdThreadAttachment& operator=(const TIdThreadAttachment&) = delete;
};

}  // namespace kestro
