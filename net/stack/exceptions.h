#pragma once
// Every failure of the network layer is one of these kinds. They live with
// the socket stack, the lowest network layer, because the stack and the
// socket handles raise them and every layer above catches them.
//
// Kinds with a fixed text construct it themselves; grouping kinds take the
// text of whoever raises them.

#include <cstdint>
#include <string>

#include "platform/exception.h"

namespace kestro {

class EIdException : public Exception {
 public:
  using Exception::Exception;
};

// Failures that are part of normal operation, such as the other side closing.
class EIdSilentException : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdConnClosedGracefully : public EIdSilentException {
 public:
  EIdConnClosedGracefully() : EIdSilentException("Connection Closed Gracefully.") {}
};

class EIdAlreadyConnected : public EIdException {
 public:
  EIdAlreadyConnected() : EIdException("Already connected.") {}
};

// Never raised; the peer threads let it pass silently.
class EIdClosedSocket : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdInvalidServiceName : public EIdException {
 public:
  explicit EIdInvalidServiceName(const std::string& service);
};

class EIdInvalidSocket : public EIdException {
 public:
  EIdInvalidSocket() : EIdException("Cannot allocate socket.") {}
};

class EIdMoreThanOneTIdAntiFreeze : public EIdException {
 public:
  EIdMoreThanOneTIdAntiFreeze()
      : EIdException("Only one TIdAntiFreeze can exist per application.") {}
};

class EIdProtocolReplyError : public EIdException {
 public:
  EIdProtocolReplyError(std::int32_t replyCode, std::string lastReplyLine)
      : EIdException(std::move(lastReplyLine)), replyCode_(replyCode) {}
  std::int32_t ReplyCode() const { return replyCode_; }

 private:
  std::int32_t replyCode_;
};

// A socket call failed; the message is the stack's ErrorMessage(number).
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(std::int32_t errorNumber, std::string message)
      : EIdException(std::move(message)), errorNumber_(errorNumber) {}
  std::int32_t ErrorNumber() const { return errorNumber_; }

 private:
  std::int32_t errorNumber_;
};

class EIdStackCanNotLoadWinsock : public EIdException {
 public:
  explicit EIdStackCanNotLoadWinsock(const std::string& libraryName);
};

class EIdSocketHandleError : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdCouldNotBindSocket : public EIdSocketHandleError {
 public:
  EIdCouldNotBindSocket()
      : EIdSocketHandleError("Could not bind socket. Address and port are already in use.") {}
};

class EIdStackError : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdStackInitializationFailed : public EIdStackError {
 public:
  EIdStackInitializationFailed() : EIdStackError("Winsock Initialization Error.") {}
};

class EIdStackSetSizeExceeded : public EIdStackError {
 public:
  EIdStackSetSizeExceeded() : EIdStackError("Set Size Exceeded.") {}
};

class EIdTCPConnectionError : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError {
 public:
  EIdNotEnoughDataInBuffer() : EIdTCPConnectionError("Not enough data in buffer.") {}
};

class EIdInterceptPropIsNil : public EIdTCPConnectionError {
 public:
  EIdInterceptPropIsNil()
      : EIdTCPConnectionError("InterceptEnabled cannot be set to true when Intercept is nil.") {}
};

class EIdNoDataToRead : public EIdTCPConnectionError {
 public:
  EIdNoDataToRead() : EIdTCPConnectionError("No data to read.") {}
};

class EIdTCPServerError : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdNoExecuteSpecified : public EIdTCPServerError {
 public:
  EIdNoExecuteSpecified() : EIdTCPServerError("No execute handler found.") {}
};

class EIdThreadMgrError : public EIdException {
 public:
  using EIdException::EIdException;
};

class EIdThreadClassNotSpecified : public EIdThreadMgrError {
 public:
  EIdThreadClassNotSpecified() : EIdThreadMgrError("Thread Class Not Specified.") {}
};

// Proxy negotiation failures. The client builds no proxy negotiation, so
// nothing raises these; they keep their places in the tree.
class EIdSocksError : public EIdException {
 public:
  using EIdException::EIdException;
};

#define KESTRO_SOCKS_ERROR(Name, Text) \
  class Name : public EIdSocksError {  \
   public:                             \
    Name() : EIdSocksError(Text) {}    \
  }

KESTRO_SOCKS_ERROR(EIdSocksRequestFailed, "Request rejected or failed.");
KESTRO_SOCKS_ERROR(EIdSocksRequestServerFailed,
                   "Request rejected because SOCKS server cannot connect.");
KESTRO_SOCKS_ERROR(EIdSocksRequestIdentFailed,
                   "Request rejected because the client program and identd report different "
                   "user-ids.");
KESTRO_SOCKS_ERROR(EIdSocksUnknownError, "Unknown socks error.");
KESTRO_SOCKS_ERROR(EIdSocksServerRespondError, "Socks server did not respond.");
KESTRO_SOCKS_ERROR(EIdSocksAuthMethodError, "Invalid socks authentication method.");
KESTRO_SOCKS_ERROR(EIdSocksAuthError, "Authentication error to socks server.");
KESTRO_SOCKS_ERROR(EIdSocksServerGeneralError, "General SOCKS server failure.");
KESTRO_SOCKS_ERROR(EIdSocksServerPermissionError, "Connection not allowed by ruleset.");
KESTRO_SOCKS_ERROR(EIdSocksServerNetUnreachableError, "Network unreachable.");
KESTRO_SOCKS_ERROR(EIdSocksServerHostUnreachableError, "Host unreachable.");
KESTRO_SOCKS_ERROR(EIdSocksServerConnectionRefusedError, "Connection refused.");
KESTRO_SOCKS_ERROR(EIdSocksServerTTLExpiredError, "TTL expired.");
KESTRO_SOCKS_ERROR(EIdSocksServerCommandError, "Command not supported.");
KESTRO_SOCKS_ERROR(EIdSocksServerAddressError, "Address type not supported.");

#undef KESTRO_SOCKS_ERROR

}  // namespace kestro
