#pragma once
// RelayFlow: one direction of a relayed connection, from one non-blocking
// socket to another, as the relay loop drives it.
//
// Bytes are copied through the loop thread's scratch area while messages
// are small; once a read fills that area the flow moves bytes inside the
// system (splice through a pipe) until reads get small again. What the
// receiving side cannot take yet stays in the flow: in a buffer of just
// that size, or in the pipe. While anything waits, nothing more is read
// from the sending side, so a slow receiver slows its sender down and the
// flow never holds more than one buffer or pipe; an idle flow holds none.
//
// Not thread safe: a flow belongs to the one loop thread that serves its
// connection.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "net/conn/relay_pipe.h"

namespace kestro {

class TIdStack;

class RelayFlow {
 public:
  // `early`: bytes already taken from `from` that must go first.
  RelayFlow(TIdStack& stack, int from, int to, std::string_view early);
  ~RelayFlow();
  RelayFlow(const RelayFlow&) = delete;
  RelayFlow& operator=(const RelayFlow&) = delete;

  // Writes what waits for `to`, then, if nothing is left waiting and
  // `fromReadable`, reads once from `from` and writes what came.
  void Move(bool fromReadable, std::span<char> scratch);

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
  // Keeps what `to` did not take of `bytes`.
  void Keep(std::string_view bytes);
  // The outcome of a failed call: a wait for readiness, or the flow's end.
  void Failed();

  TIdStack& stack_;
  const int from_;
  const int to_;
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
