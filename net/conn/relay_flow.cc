#include "net/conn/relay_flow.h"

#include <cstring>
#include <utility>

#include "net/conn/intercept.h"
#include "net/stack/error_numbers.h"
#include "net/stack/stack.h"

namespace kestro {

namespace {

// Reads at least this large are moved inside the system: below it, one
// receive and one send through the scratch area cost fewer system calls
// than a splice into a pipe and one out of it, and copying a few pages is
// cheap.
constexpr std::int32_t kSpliceFrom = 32 * 1024;

// A splice from a socket reports the socket's own pending error, and takes
// it: a receive after it would find only the end of data. These are the
// connection's failures, not a refusal to splice.
bool IsConnectionFailure(int error) {
  switch (error) {
    case kErrConnReset:
    case kErrConnAborted:
    case kErrTimedOut:
    case kErrNetReset:
    case kErrNetUnreach:
    case kErrHostUnreach:
    case kErrHostDown:
    case kErrConnRefused:
      return true;
    default:
      return false;
  }
}

}  // namespace

RelayFlow::RelayFlow(TIdStack& stack, int from, int to, std::string_view early, FlowHooks hooks)
    : stack_(stack),
      from_(from),
      to_(to),
      hooks_(hooks),
      hooked_(hooks.Any()),
      spliceRefused_(hooked_) {
  if (!early.empty()) {
    read_ += static_cast<std::int64_t>(early.size());
    Keep(early);
  }
}

// A pipe that still holds bytes is closed with the flow, never pooled: its
// bytes would reach the next connection.
RelayFlow::~RelayFlow() = default;

void RelayFlow::Move(Read read, std::span<char> scratch) {
  if (failure_ != 0) return;
  if (waitingBytes_ > 0 && !Flush()) return;
  if (read == Read::kNot || ended_) return;
  if (splicing_ && ReadSplicing()) return;
  if (failure_ != 0) return;
  ReadCopying(scratch.first(std::min<std::size_t>(scratch.size(), kSpliceFrom)));
}

bool RelayFlow::Flush() {
  while (waitingBytes_ > 0) {
    const char* from = pipe_ ? nullptr : buffer_.get() + bufferOffset_;
    const int sent = pipe_ ? stack_.SockSplice(pipe_->ReadEnd(), to_, waitingBytes_)
                           : stack_.SockSend(to_, from, waitingBytes_, 0);
    if (sent < 0) {
      Failed();
      return false;
    }
    Wrote(from, sent);
    waitingBytes_ -= sent;
    bufferOffset_ += static_cast<std::size_t>(sent);
  }
  if (pipe_) RelayPipe::GiveBack(std::move(pipe_));
  buffer_.reset();
  bufferOffset_ = 0;
  return true;
}

bool RelayFlow::ReadSplicing() {
  std::unique_ptr<RelayPipe> pipe = RelayPipe::Take();
  if (!pipe) return false;  // out of descriptors for now: copy
  const int spliced = stack_.SockSplice(from_, pipe->WriteEnd(), pipe->Capacity());
  if (spliced <= 0) {
    const int error = spliced < 0 ? stack_.LastErrorNumber() : 0;
    RelayPipe::GiveBack(std::move(pipe));  // nothing went into it
    splicing_ = false;
    if (IsConnectionFailure(error)) {
      failure_ = error;
      return false;
    }
    // Nothing read from a socket reported readable: an urgent byte heads
    // the queue (a splice stops in front of it, inline or not, and says
    // "would block" on a non-blocking socket) or the end of data has come;
    // or the system does not splice these sockets (a kind it cannot, a
    // filter that forbids it). A receive tells which; after a refusal the
    // flow copies for good, otherwise until its reads are large again.
    spliceRefused_ = spliced < 0 && error != kErrWouldBlock;
    return false;
  }
  read_ += spliced;
  lastReadFull_ = spliced >= kSpliceFrom;
  if (!lastReadFull_) splicing_ = false;
  pipe_ = std::move(pipe);
  waitingBytes_ = spliced;
  Flush();
  return true;
}

void RelayFlow::ReadCopying(std::span<char> scratch) {
  const int size = static_cast<int>(scratch.size());
  const int received = stack_.SockRecv(from_, scratch.data(), size, 0);
  if (received < 0) {
    Failed();
    return;
  }
  if (received == 0) {
    ended_ = true;
    return;
  }
  read_ += received;
  const std::span<char> bytes = scratch.first(static_cast<std::size_t>(received));
  if (hooked_) Filter(bytes);
  lastReadFull_ = received == size;
  if (lastReadFull_ && size >= kSpliceFrom && !spliceRefused_) splicing_ = true;
  const int sent = stack_.SockSend(to_, bytes.data(), received, 0);
  if (sent < 0) {
    Failed();
    if (failure_ == 0) Keep({bytes.data(), bytes.size()});
    return;
  }
  Wrote(bytes.data(), sent);
  if (sent < received) Keep({bytes.data() + sent, static_cast<std::size_t>(received - sent)});
}

void RelayFlow::Filter(std::span<char> bytes) {
  if (hooks_.clearTopBit) {
    for (char& byte : bytes) byte = static_cast<char>(byte & 0x7F);
  }
  if (hooks_.reader != nullptr) hooks_.reader->Received(bytes);
}

void RelayFlow::Wrote(const char* bytes, int count) {
  written_ += count;
  // Spliced bytes never pass here: a flow with hooks does not splice.
  if (hooked_ && hooks_.writer != nullptr && bytes != nullptr) {
    hooks_.writer->Sent({bytes, static_cast<std::size_t>(count)});
  }
}

void RelayFlow::Keep(std::string_view bytes) {
  buffer_ = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  bufferOffset_ = 0;
  waitingBytes_ = static_cast<std::int32_t>(bytes.size());
}

void RelayFlow::Failed() {
  const int error = stack_.LastErrorNumber();
  if (error != kErrWouldBlock) failure_ = error;
}

}  // namespace kestro
