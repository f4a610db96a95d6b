#pragma once
// RelayFlow: one direction of a relayed connection, from one non-blocking
// socket to another.
//
// Bytes are copied through the caller's scratch area while messages are
// small; once a read fills that area the flow moves bytes inside the system
// (splice through a pipe) until reads get small again. What the receiving
// side cannot take yet stays in the flow: in a buffer of just that size, or
// in the pipe. While anything waits, nothing more is read from the sending
// side, so a slow receiver slows its sender down and the flow never holds
// more than one buffer or pipe; an idle flow holds none.
//
// Not thread safe: a flow belongs to the one thread that serves its
// connection at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "net/conn/relay_pipe.h"

namespace kestro {

class TIdConnectionIntercept;
class TIdStack;

// What must see or change a flow's bytes on their way. A flow with any of
// it copies and never splices, so that every byte passes through here.
struct FlowHooks {
  bool clearTopBit = false;                  // the reading connection's ASCII filter
  TIdConnectionIntercept* reader = nullptr;  // told of every chunk received
  TIdConnectionIntercept* writer = nullptr;  // told of every chunk sent
  bool Any() const { return clearTopBit || reader != nullptr || writer != nullptr; }
};

class RelayFlow {
 public:
  // `early`: bytes already taken from `from` that must go first.
  RelayFlow(TIdStack& stack, int from, int to, std::string_view early, FlowHooks hooks = {});
  ~RelayFlow();
  RelayFlow(const RelayFlow&) = delete;
  RelayFlow& operator=(const RelayFlow&) = delete;

  // Whether this turn may read from `from`, or only write what waits.
  enum class Read { kMay, kNot };
  // Writes what waits for `to`, then, if nothing is left waiting and
  // reading is allowed, reads once from `from` and writes what came.
  void Move(Read read, std::span<char> scratch);

  bool Waiting() const { return waitingBytes_ > 0; }  // read, not yet written
  // The last read filled the space it was given: more is likely to come.
  bool LastReadFull() const { return lastReadFull_; }
  bool Ended() const { return ended_; }     // `from` reported its end of data
  int Failure() const { return failure_; }  // error number; 0 while none
  std::int64_t BytesRead() const { return read_; }
  std::int64_t BytesWritten() const { return written_; }

 private:
  // Writes what waits; false while some of it is still waiting.
  bool Flush();
  void ReadCopying(std::span<char> scratch);
  // False when nothing was read and the caller should copy instead.
  bool ReadSplicing();
  // Lets the reader's hooks see and change what was just received.
  void Filter(std::span<char> bytes);
  // Counts `count` bytes written from `bytes` and tells the writer's hook.
  void Wrote(const char* bytes, int count);
  // Keeps what `to` did not take of `bytes`.
  void Keep(std::string_view bytes);
  // The outcome of a failed call: a wait for readiness, or the flow's end.
  void Failed();

  TIdStack& stack_;
  const int from_;
  const int to_;
  const FlowHooks hooks_;
  const bool hooked_;               // any of hooks_
  std::unique_ptr<char[]> buffer_;  // waiting bytes copied out of a read
  std::size_t bufferOffset_ = 0;
  std::unique_ptr<RelayPipe> pipe_;  // waiting bytes inside the system
  std::int32_t waitingBytes_ = 0;
  bool splicing_ = false;
  bool lastReadFull_ = false;
  bool spliceRefused_ = false;
  bool ended_ = false;
  int failure_ = 0;
  std::int64_t read_ = 0;
  std::int64_t written_ = 0;
};

}  // namespace kestro
