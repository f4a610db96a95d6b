#include "net/stack/stack.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/sockets_ops.h"
#include "net/stack/take_token.h"
#include "platform/format.h"
#include "platform/integer_conversion.h"

namespace kestro {

namespace {

struct ErrorTextRow {
  int number;
  const char* text;
};

// The texts users see under the numbered first line. 10035's text ends in a
// blank and 10066's has no full stop: users and scripts match these texts
// as they always were.
constexpr ErrorTextRow kErrorTexts[] = {
    {kErrInterrupted, "Interrupted system call."},
    {kErrBadFile, "Bad file number."},
    {kErrAccess, "Access denied."},
    {kErrFault, "Bad address."},
    {kErrInvalid, "Invalid argument."},
    {kErrTooManyFiles, "Too many open files."},
    {kErrWouldBlock, "Operation would block. "},
    {kErrInProgress, "Operation now in progress."},
    {kErrAlready, "Operation already in progress."},
    {kErrNotSocket, "Socket operation on non-socket."},
    {kErrDestAddrRequired, "Destination address required."},
    {kErrMsgSize, "Message too long."},
    {kErrProtoType, "Protocol wrong type for socket."},
    {kErrNoProtoOpt, "Bad protocol option."},
    {kErrProtoNoSupport, "Protocol not supported."},
    {kErrSocketNoSupport, "Socket type not supported."},
    {kErrOpNotSupported, "Operation not supported on socket."},
    {kErrPfNoSupport, "Protocol family not supported."},
    {kErrAfNoSupport, "Address family not supported by protocol family."},
    {kErrAddrInUse, "Address already in use."},
    {kErrAddrNotAvail, "Cannot assign requested address."},
    {kErrNetDown, "Network is down."},
    {kErrNetUnreach, "Network is unreachable."},
    {kErrNetReset, "Net dropped connection or reset."},
    {kErrConnAborted, "Software caused connection abort."},
    {kErrConnReset, "Connection reset by peer."},
    {kErrNoBufs, "No buffer space available."},
    {kErrIsConn, "Socket is already connected."},
    {kErrNotConn, "Socket is not connected."},
    {kErrShutdown, "Cannot send or receive after socket is closed."},
    {kErrTooManyRefs, "Too many references, cannot splice."},
    {kErrTimedOut, "Connection timed out."},
    {kErrConnRefused, "Connection refused."},
    {kErrLoop, "Too many levels of symbolic links."},
    {kErrNameTooLong, "File name too long."},
    {kErrHostDown, "Host is down."},
    {kErrHostUnreach, "No route to host."},
    {kErrNotEmpty, "Directory not empty"},
};

// A number without a row gives an empty text, so ErrorMessage still has its numbered first line.
const char* ErrorText(int number) {
  for (const ErrorTextRow& row : kErrorTexts) {
    if (row.number == number) return row.text;
  }
  return "";
}

// The four parts of a dotted address: three cut at the first "." each, the
// fourth the whole rest (further dots included).
std::array<std::string, 4> SplitDotted(const std::string& text) {
  // "1.2.3.4.5" is cut into 1, 2, 3 and 4.5; as 4.5 is no integer, IsDottedIP refuses the text.
  std::string rest = text;
  std::array<std::string, 4> parts;
  for (std::size_t i = 0; i < 3; ++i) parts[i] = TakeToken(rest, ".", true);
  parts[3] = rest;
  return parts;
}

char LowerAscii(char c) {
  // Independent of the locale: bytes outside A to Z, UTF-8 letters included, come back unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

TIdStack::TIdStack() = default;

TIdStack::~TIdStack() = default;

std::string TIdStack::ErrorMessage(int errorNumber) {
  // 10045 becomes "Socket Error # 10045", a line break and "Operation not supported on socket."
  return Format("Socket Error # %d\r\n%s", {errorNumber, ErrorText(errorNumber)});
}

TIdSocket TIdStack::SockAcceptNonBlocking(TIdSocket listening, std::string& remoteIP,
                                          int& remotePort) {
  const TIdSocket accepted = SockAccept(listening, remoteIP, remotePort);
  if (accepted == kSocketError) return accepted;
  if (sockops::SetNonBlocking(accepted) != 0) {
    // Closed quietly: the switch's error is the one to tell.
    const int error = sockops::LastError();
    sockops::CloseQuietly(accepted);
    sockops::SetLastError(error);
    return kSocketError;
  }
  return accepted;
}

int TIdStack::SockSplice(int /*fdIn*/, int /*fdOut*/, int /*length*/) {
  // Recorded with the -1 so that CheckResult does not read the number of some earlier failure.
  sockops::SetLastError(kErrOpNotSupported);
  return kSocketError;
}

int TIdStack::SockConnectWatching(TIdSocket socket, int family, const std::string& ip, int port,
                                  TIdSocket /*watch*/, int /*timeoutMs*/) {
  if (sockops::SetBlocking(socket) != 0) return kSocketError;
  const int result = SockConnect(socket, family, ip, port);
  // Switching back to non-blocking can record an error of its own, so the connect's number is
  // saved first and stored again afterwards.
  const int error = sockops::LastError();
  sockops::SetNonBlocking(socket);
  sockops::SetLastError(error);
  return result;
}

std::vector<std::string> TIdStack::HostAddresses(const std::string& host) {
  // A stack that builds HostByName on HostAddresses must override this too, or the two call each
  // other without end.
  return {HostByName(host)};
}

bool TIdStack::CheckResult(int result, std::initializer_list<int> tolerated) {
  // Byte counts and 0 are successes. With 10035 tolerated, a -1 carrying 10035 returns true and
  // one carrying 10045 throws.
  if (result != kSocketError) return false;
  const int number = LastErrorNumber();
  if (std::find(tolerated.begin(), tolerated.end(), number) != tolerated.end()) return true;
  RaiseError(number);
}

void TIdStack::RaiseError(int errorNumber) {
  throw EIdSocketError(errorNumber, ErrorMessage(errorNumber));
}

TIdSocket TIdStack::NewSocket(int socketType, int protocol) {
  return NewSocket(kAddressFamilyInet, socketType, protocol);
}

TIdSocket TIdStack::NewSocket(int family, int socketType, int protocol) {
  const TIdSocket socket = SockCreate(family, socketType, protocol);
  if (socket == kInvalidSocket) throw EIdInvalidSocket();
  return socket;
}

std::string TIdStack::HostToIP(const std::string& host) {
  // Decided before any lookup, so the answer is the IPv4 loopback address whatever the system's
  // host table says.
  if (EqualsIgnoringCase(host, "LOCALHOST")) return "127.0.0.1";
  if (IsIP(host)) return host;
  return HostByName(host);
}

std::vector<std::string> TIdStack::HostToIPs(const std::string& host) {
  if (EqualsIgnoringCase(host, "LOCALHOST")) return {"127.0.0.1"};
  if (IsIP(host)) return {host};
  return HostAddresses(host);
}

bool TIdStack::IsIP(const std::string& text) {
  return IsDottedIP(text) || sockops::IsIPv6Text(text);
}

// Does not validate: a host name gets the Internet family too, so use IsIP to tell an address from
// a name.
int TIdStack::FamilyOf(const std::string& ip) {
  return sockops::IsIPv6Text(ip) ? kAddressFamilyInet6 : kAddressFamilyInet;
}

bool TIdStack::IsDottedIP(const std::string& text) {
  for (const std::string& part : SplitDotted(text)) {
    const std::optional<std::int32_t> value = TryStrictInteger(part);
    if (!value || *value < 0 || *value > 255) return false;
  }
  return true;
}

std::uint32_t TIdStack::IPToAddress(const std::string& ip) {
  IPv4Bytes bytes{};
  TextToAddress(ip, bytes);
  std::uint32_t address = 0;
  std::memcpy(&address, bytes.data(), sizeof address);
  return address;
}

void TIdStack::DottedToBytes(const std::string& ip, IPv4Bytes& address) {
  const std::array<std::string, 4> parts = SplitDotted(ip);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // There is no range check: 300 is stored as 44 and -1 as 255. When a part throws, the bytes
    // before it are already written.
    address[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(StrictInteger(parts[i])));
  }
}

}  // namespace kestro
