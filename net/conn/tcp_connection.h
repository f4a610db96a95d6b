#pragma once
// TIdTCPConnection: one TCP connection — its socket (Binding) and an input
// buffer that collects received bytes until a reader takes them. It notices
// when the other side has closed, closes its own socket in answer and reports
// that as statuses, as OnDisconnected and, to callers that ask for it, as
// EIdConnClosedGracefully.
//
// Thread safety. A connection is used by the one thread that serves it.
// The exception is CloseAndNotify (and so CloseConnection), which a server
// calls from another thread to end a peer that may be blocked on the socket:
// the test of Binding's socket, the close and the reports run as one step
// under the connection's close lock, so of two closers exactly one closes
// and reports; the blocked call then returns through the socket handle's
// safe cross-thread close. Everything else is not thread safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn/buffer.h"
#include "net/conn/component.h"
#include "net/conn/intercept.h"
#include "net/stack/socket_handle.h"

namespace kestro {

class TIdTCPConnection : public TIdComponent {
 public:
  static constexpr std::int32_t kDefaultBufferSize = 32768;

  // What a call does once it finds the connection closed: close the socket
  // only; or also raise EIdConnClosedGracefully, at once or only when no
  // received bytes are left in InputBuffer for the caller to read first.
  enum class OnClosed { kClose, kRaiseWhenDrained, kRaise };
  // Where a receive keeps the bytes: in InputBuffer, or only in the
  // destination given (counted as read at once).
  enum class KeepIn { kInputBuffer, kDestinationOnly };
  // Whether a send may wait in OutputBuffer, or goes out now.
  enum class SendWhen { kBufferedIfAny, kNow };

  explicit TIdTCPConnection(Component* owner);
  // Closes an open socket without any report.
  ~TIdTCPConnection() override;

  std::function<void(TIdTCPConnection& sender)> OnDisconnected;
  bool ASCIIFilter = false;  // clear the top bit of every received byte

  // --- thread safe ---
  // Closes the socket if it is open: stDisconnecting, close, stDisconnected,
  // OnDisconnected. Closing twice reports and fires once.
  virtual void CloseAndNotify();
  virtual void CloseConnection();

  // --- not thread safe: the serving thread only ---
  TIdSocketHandle& Binding() { return *binding_; }
  const TIdSocketHandle& Binding() const { return *binding_; }
  TIdBuffer& InputBuffer() { return inputBuffer_; }
  bool PeerClosed() const { return peerClosed_; }

  virtual void NotifyDisconnected();
  virtual void ResetForConnect();
  // Concatenates ReadAvailable results while connected (one read work phase).
  virtual std::string ReadUntilClosed();
  virtual void CheckClosed(OnClosed onClosed);
  // One receive with a 1 ms wait, to notice a closed connection.
  virtual void ProbeClosed();
  // Never raises on its own account; closes a connection whose other side
  // has closed.
  virtual bool IsConnected();
  virtual std::string TakeFromBuffer(std::int32_t count);
  // One wait (ms, or InfiniteWait) and at most one receive, into
  // `destination` if given, else the receive area; the bytes are kept as
  // `keep` says. Returns the number of bytes received. Raises only as
  // `onClosed` allows (kRaise counts as kRaiseWhenDrained here).
  virtual std::int32_t ReceiveIntoBuffer(OnClosed onClosed, std::int32_t timeout,
                                         KeepIn keep = KeepIn::kInputBuffer,
                                         TIdBuffer* destination = nullptr);
  // A line ended by LF (a CR before it is dropped); at the end of the
  // connection, what is left.
  virtual std::string ReadLine();
  virtual void DropFromBuffer(std::int32_t count);
  virtual void WriteText(std::string_view text);
  virtual void WriteLine(std::string_view text);  // appends CR LF
  // Sends `size` bytes of the stream (all that is left when negative) in
  // chunks of SendBufferSize; EIdNoDataToRead when the stream runs dry.
  virtual void WriteStreamData(std::istream& stream, std::int64_t size = -1);

  // Receives what has arrived and returns everything buffered; the empty text
  // when the connection is closed (or the other side closed it now).
  std::string ReadAvailable();
  // ReadAvailable without copying: the bytes stay in InputBuffer, and the
  // caller drops them (DropFromBuffer) once it has passed them on.
  std::string_view PeekAvailable();

  std::int32_t BufferedCount() const { return static_cast<std::int32_t>(inputBuffer_.Size()); }
  // Sends all `count` bytes, offering all that remains on every turn.
  void SendBytes(const void* data, std::int32_t count, SendWhen when);
  void ReadExactly(void* destination, std::int32_t count);

  std::int32_t RecvBufferSize() const { return recvBufferSize_; }
  void SetRecvBufferSize(std::int32_t size);
  std::int32_t SendBufferSize = kDefaultBufferSize;

  // An intercept, once enabled, sees every chunk the connection receives
  // and sends (see intercept.h).
  TIdConnectionIntercept* Intercept() const { return intercept_; }
  void SetIntercept(TIdConnectionIntercept* intercept);
  bool InterceptEnabled() const { return interceptEnabled_; }
  // EIdInterceptPropIsNil when set to true without an Intercept.
  void SetInterceptEnabled(bool enabled);
  // The intercept while it is enabled; null otherwise.
  TIdConnectionIntercept* ActiveIntercept() const {
    return interceptEnabled_ ? intercept_ : nullptr;
  }

  // The other side's end of data, seen by someone reading the socket for
  // this connection: closes it and reports it as a receive of 0 would.
  void EndOfDataSeen();

  // Write buffering; nothing in this program opens it.
  TIdBuffer* OutputBuffer = nullptr;
  std::int32_t OutputThreshold = 0;

 protected:
  void Notification(Component* component, Operation operation) override;

 private:
  std::int32_t Receive(char* into, std::int32_t capacity);
  // What a receive's result `n` means for this connection: the bytes taken,
  // or 0 at the end of data or when the socket was shut down under us
  // (which closes it, and raises with nothing buffered).
  std::int32_t ReceiveOutcome(std::int32_t n);
  // Tells the socket that its input has ended (its close need not drain it).
  void NoteEndOfData();
  // The same for a send's result on this connection; raises when it failed.
  void SendOutcome(std::int32_t n);
  // The receive of ReceiveIntoBuffer once the socket is readable.
  std::int32_t ReceiveReady(OnClosed onClosed, KeepIn keep, TIdBuffer* destination);

  std::unique_ptr<TIdSocketHandle> binding_;
  TIdBuffer inputBuffer_;
  // Made on the first receive that needs it: the relay reads into its own
  // scratch area or splices, and thousands of held connections would
  // otherwise each keep 32 KiB they never touch, scattering their small
  // objects over many more pages.
  TIdBuffer recvArea_;
  std::int32_t recvBufferSize_ = kDefaultBufferSize;
  std::atomic<bool> peerClosed_{false};  // also set by a closing thread
  std::recursive_mutex closeLock_;       // a handler may close again from inside
  TIdConnectionIntercept* intercept_ = nullptr;
  bool interceptEnabled_ = false;
};

}  // namespace kestro
