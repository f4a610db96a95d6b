/*
 * Moves bytes between a socket and the input buffer, and turns the result of each receive and send
 * into one state: open, or closed and reported. A read goes from ReceiveIntoBuffer through the
 * wait to Receive, whose outcome may set peerClosed_; CheckClosed then closes the socket and
 * raises if the caller asked for it. Buffered bytes count as read work when they are taken, not
 * when they arrive. Sends loop in SendBytes and settle in SendOutcome. ResetForConnect has to run
 * before the same object carries another connection.
 */
#include "net/conn/tcp_connection.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"

namespace kestro {

TIdTCPConnection::TIdTCPConnection(Component* owner)
    : TIdComponent(owner), binding_(std::make_unique<TIdSocketHandle>()) {
  SetRecvBufferSize(kDefaultBufferSize);
}

TIdTCPConnection::~TIdTCPConnection() {
  inputBuffer_.Clear();
  recvArea_.Clear();
  binding_.reset();  // closes an open socket, without reports
}

void TIdTCPConnection::SetRecvBufferSize(std::int32_t size) {
  // At least 1: a receive into no space would return 0, which ReceiveOutcome takes for the end of
  // data.
  recvBufferSize_ = std::max(size, 1);
  if (recvArea_.Capacity() != 0) recvArea_.Resize(static_cast<std::size_t>(recvBufferSize_));
}

void TIdTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(*this);
}

void TIdTCPConnection::CloseAndNotify() {
  std::lock_guard lock(closeLock_);
  if (!binding_->Allocated()) return;
  ReportStatus(TIdStatus::stDisconnecting, {binding_->RemoteIP()});
  binding_->Close(true);
  peerClosed_ = true;
  ReportStatus(TIdStatus::stDisconnected, {binding_->RemoteIP()});
  // Runs with the close lock still held: a handler that waits for another thread which is closing
  // this same connection would never return.
  NotifyDisconnected();
}

void TIdTCPConnection::CloseConnection() {
  CloseAndNotify();
}

// Closes first and raises after, so the socket is gone whichever way the call ends. With
// kRaiseWhenDrained and 5 bytes buffered it closes and returns; once those 5 are taken, the next
// such call raises.
void TIdTCPConnection::CheckClosed(OnClosed onClosed) {
  if (!peerClosed_ && binding_->Allocated()) return;
  if (binding_->Allocated()) CloseAndNotify();
  if (onClosed == OnClosed::kRaise ||
      (onClosed == OnClosed::kRaiseWhenDrained && inputBuffer_.Size() == 0)) {
    throw EIdConnClosedGracefully();
  }
}

void TIdTCPConnection::NoteEndOfData() {
  if (const SocketLease socket = binding_->Lease()) socket->NoteEndOfData();
}

void TIdTCPConnection::EndOfDataSeen() {
  // Before the close, which looks at this note to know that it need not drain the input.
  NoteEndOfData();
  peerClosed_ = true;
  CheckClosed(OnClosed::kClose);
}

bool TIdTCPConnection::IsConnected() {
  CheckClosed(OnClosed::kClose);
  return binding_->Allocated();
}

void TIdTCPConnection::ResetForConnect() {
  // Bytes left from the last connection would be read as the new one's, and a peerClosed_ still
  // true would make the next CheckClosed close the new socket at once.
  binding_->ClearState(true);
  inputBuffer_.Clear();
  peerClosed_ = false;
}

std::int32_t TIdTCPConnection::ReceiveOutcome(std::int32_t n) {
  peerClosed_ = (n == 0);
  if (n == 0) {
    NoteEndOfData();
    return 0;
  }
  if (GlobalStack()->CheckResult(n, {kErrShutdown})) {
    // The socket was shut down under us: it is closed now. Bytes already
    // buffered are still the caller's, so only an empty buffer raises.
    if (binding_->Allocated()) CloseAndNotify();
    if (inputBuffer_.Size() == 0) GlobalStack()->RaiseError(kErrShutdown);
    return 0;
  }
  return n;
}

void TIdTCPConnection::SendOutcome(std::int32_t n) {
  peerClosed_ = (n == 0);
  CheckClosed(OnClosed::kRaiseWhenDrained);
  if (GlobalStack()->CheckResult(n, {kErrShutdown})) {
    CloseAndNotify();
    GlobalStack()->RaiseError(kErrShutdown);
  }
  CountWork(TWorkMode::wkWrite, n);
}

std::int32_t TIdTCPConnection::Receive(char* into, std::int32_t capacity) {
  const std::int32_t n = ReceiveOutcome(binding_->Receive(into, capacity, 0));
  if (n == 0) return 0;
  // Filtered before the intercept looks, so it sees the same bytes as the reader: 0xC1 reaches
  // both as 0x41.
  if (ASCIIFilter) {
    for (std::int32_t i = 0; i < n; ++i) into[i] = static_cast<char>(into[i] & 0x7F);
  }
  if (TIdConnectionIntercept* intercept = ActiveIntercept()) {
    intercept->Received({into, static_cast<std::size_t>(n)});
  }
  return n;
}

std::int32_t TIdTCPConnection::ReceiveIntoBuffer(OnClosed onClosed, std::int32_t timeout,
                                                 KeepIn keep, TIdBuffer* destination) {
  // Bytes received before are the caller's to read first.
  if (onClosed == OnClosed::kRaise) onClosed = OnClosed::kRaiseWhenDrained;
  CheckClosed(onClosed);
  if (!IsConnected()) return 0;
  // A time-out and a closed connection both give 0; a caller that must tell them apart asks
  // IsConnected afterwards, as ReadLine does.
  if (!binding_->WaitReadable(timeout)) return 0;
  return ReceiveReady(onClosed, keep, destination);
}

std::int32_t TIdTCPConnection::ReceiveReady(OnClosed onClosed, KeepIn keep,
                                            TIdBuffer* destination) {
  std::int32_t n = 0;
  if (destination == nullptr && keep == KeepIn::kInputBuffer) {
    // Land straight in the input buffer: the receive area's size still
    // bounds one receive, but the bytes are not copied a second time.
    const std::int32_t capacity = RecvBufferSize();
    n = Receive(inputBuffer_.AppendSpace(static_cast<std::size_t>(capacity)), capacity);
    inputBuffer_.Commit(static_cast<std::size_t>(n));
  } else {
    if (destination == nullptr) recvArea_.Resize(static_cast<std::size_t>(recvBufferSize_));
    TIdBuffer& landing = destination != nullptr ? *destination : recvArea_;
    // The landing buffer's present size is the limit of the receive, so a caller's destination has
    // to be sized beforehand; an empty one would look like the end of data.
    n = Receive(landing.Data(), static_cast<std::int32_t>(landing.Size()));
    if (keep == KeepIn::kInputBuffer) {
      inputBuffer_.Append(landing.Data(), static_cast<std::size_t>(n));
    } else {
      // Bytes that go to the input buffer are counted later, by DropFromBuffer; counting them here
      // too would count them twice.
      CountWork(TWorkMode::wkRead, n);
    }
  }
  // Only after the bytes are stored: a receive of 0 has set peerClosed_, and the socket is closed
  // within this same call.
  CheckClosed(onClosed);
  return n;
}

std::string TIdTCPConnection::ReadAvailable() {
  const std::string_view bytes = PeekAvailable();
  std::string text(bytes);
  DropFromBuffer(static_cast<std::int32_t>(bytes.size()));
  return text;
}

std::string_view TIdTCPConnection::PeekAvailable() {
  if (!IsConnected()) return {};
  // Waits without limit for a new receive even when bytes are already buffered. The view returned
  // holds only until the buffer changes.
  ReceiveIntoBuffer(OnClosed::kClose, InfiniteWait);
  return inputBuffer_.View();
}

std::string TIdTCPConnection::TakeFromBuffer(std::int32_t count) {
  if (count < 0 || static_cast<std::size_t>(count) > inputBuffer_.Size()) {
    throw EIdNotEnoughDataInBuffer();
  }
  std::string text(inputBuffer_.Data(), static_cast<std::size_t>(count));
  DropFromBuffer(count);
  return text;
}

void TIdTCPConnection::DropFromBuffer(std::int32_t count) {
  inputBuffer_.RemoveFront(count);
  CountWork(TWorkMode::wkRead, count);
}

void TIdTCPConnection::SendBytes(const void* data, std::int32_t count, SendWhen when) {
  if (count <= 0 || data == nullptr) return;
  CheckClosed(OnClosed::kRaise);
  if (OutputBuffer != nullptr && when == SendWhen::kBufferedIfAny) {
    OutputBuffer->Append(data, static_cast<std::size_t>(count));
    if (OutputThreshold > 0 && OutputBuffer->Size() >= static_cast<std::size_t>(OutputThreshold)) {
      TIdBuffer* pending = OutputBuffer;
      // kNow keeps this inner call from appending the pending bytes to the buffer they come from.
      // With a threshold of 1000, 900 bytes waiting and 300 added, the first 1000 go out and 200
      // stay. They are removed only after the send, so a send that raises leaves them in place.
      SendBytes(pending->Data(), OutputThreshold, SendWhen::kNow);
      pending->RemoveFront(OutputThreshold);
    }
    return;
  }
  const char* bytes = static_cast<const char*>(data);
  std::int32_t offset = 0;
  do {
    const std::int32_t n = binding_->Transmit(bytes + offset, count - offset, 0);
    // Before n is used: a failed send raises here, so a negative result never reaches the
    // intercept or the offset. After 6000 of 10000 bytes, the next turn offers the other 4000.
    SendOutcome(n);
    if (TIdConnectionIntercept* intercept = ActiveIntercept()) {
      intercept->Sent({bytes + offset, static_cast<std::size_t>(n)});
    }
    offset += n;
  } while (offset < count);
}

void TIdTCPConnection::WriteText(std::string_view text) {
  if (text.empty()) return;
  SendBytes(text.data(), static_cast<std::int32_t>(text.size()), SendWhen::kBufferedIfAny);
}

void TIdTCPConnection::WriteLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteText(line);
}

void TIdTCPConnection::ReadExactly(void* destination, std::int32_t count) {
  if (count <= 0 || destination == nullptr) return;
  while (inputBuffer_.Size() < static_cast<std::size_t>(count)) {
    ReceiveIntoBuffer(OnClosed::kRaiseWhenDrained, InfiniteWait);
  }
  std::memcpy(destination, inputBuffer_.Data(), static_cast<std::size_t>(count));
  DropFromBuffer(count);
}

std::string TIdTCPConnection::ReadUntilClosed() {
  WorkPhase phase(*this, TWorkMode::wkRead, 0);
  // The receive that meets the end of data closes the socket inside ReadAvailable, and the next
  // IsConnected ends the loop.
  std::string text;
  while (IsConnected()) text += ReadAvailable();
  return text;
}

void TIdTCPConnection::ProbeClosed() {
  ReceiveIntoBuffer(OnClosed::kClose, 1);
}

std::string TIdTCPConnection::ReadLine() {
  for (;;) {
    const std::string_view buffered = inputBuffer_.View();
    const std::size_t lf = buffered.find('\n');
    if (lf != std::string_view::npos) {
      // Takes the LF along, so that the next line starts clean: from "ab\r\ncd" the LF is at 3, 4
      // bytes are taken, "ab" is returned and "cd" stays buffered.
      std::string line = TakeFromBuffer(static_cast<std::int32_t>(lf + 1));
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The first call raises EIdConnClosedGracefully once nothing is left;
    // an unterminated last line is returned as it is.
    if (ReceiveIntoBuffer(OnClosed::kRaiseWhenDrained, InfiniteWait) == 0 && !IsConnected()) {
      return TakeFromBuffer(BufferedCount());
    }
  }
}

void TIdTCPConnection::WriteStreamData(std::istream& stream, std::int64_t size) {
  if (size < 0) {
    // Measured from the present position, which is then restored: at 100 of 1000 bytes, 900 are
    // sent. The stream must therefore be able to seek.
    const auto here = stream.tellg();
    stream.seekg(0, std::ios::end);
    size = static_cast<std::int64_t>(stream.tellg() - here);
    stream.seekg(here);
  }
  WorkPhase phase(*this, TWorkMode::wkWrite, static_cast<std::int32_t>(size));
  std::vector<char> chunk(static_cast<std::size_t>(std::max(SendBufferSize, 1)));
  while (size > 0) {
    const auto want = static_cast<std::streamsize>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(chunk.size())));
    stream.read(chunk.data(), want);
    const auto got = static_cast<std::int32_t>(stream.gcount());
    // A short read is sent first and raises only on the next turn: with 50 bytes left of 80 asked
    // for, the 50 go out before the exception.
    if (got == 0) throw EIdNoDataToRead();
    SendBytes(chunk.data(), got, SendWhen::kBufferedIfAny);
    size -= got;
  }
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* intercept) {
  // The old intercept's notice is dropped before the pointer changes. Replacing one intercept by
  // another leaves the enabled flag as it was; setting null clears it, as nothing may be enabled
  // without an intercept.
  if (intercept_ != nullptr) RemoveRemovalNotice(intercept_);
  intercept_ = intercept;
  if (intercept_ == nullptr) {
    interceptEnabled_ = false;
  } else {
    RequestRemovalNotice(intercept_);
  }
}

void TIdTCPConnection::SetInterceptEnabled(bool enabled) {
  if (enabled && intercept_ == nullptr) throw EIdInterceptPropIsNil();
  interceptEnabled_ = enabled;
}

void TIdTCPConnection::Notification(Component* component, Operation operation) {
  TIdComponent::Notification(component, operation);
  // The intercept is not owned and may go first; forgetting it here keeps ActiveIntercept from
  // returning a dangling pointer.
  if (operation == Operation::Remove && component == intercept_) SetIntercept(nullptr);
}

}  // namespace kestro
