#pragma once
// Socket failures are reported with the error numbers users and the upper
// layers know (10048 for an address in use, 10054 for a reset connection,
// ...), whatever the platform's own codes are. The mapping from errno lives
// in one table in error_numbers.cc.

namespace kestro {

constexpr int kErrInterrupted = 10004;
constexpr int kErrBadFile = 10009;
constexpr int kErrAccess = 10013;
constexpr int kErrFault = 10014;
constexpr int kErrInvalid = 10022;
constexpr int kErrTooManyFiles = 10024;
constexpr int kErrWouldBlock = 10035;
constexpr int kErrInProgress = 10036;
constexpr int kErrAlready = 10037;
constexpr int kErrNotSocket = 10038;
constexpr int kErrDestAddrRequired = 10039;
constexpr int kErrMsgSize = 10040;
constexpr int kErrProtoType = 10041;
constexpr int kErrNoProtoOpt = 10042;
constexpr int kErrProtoNoSupport = 10043;
constexpr int kErrSocketNoSupport = 10044;
constexpr int kErrOpNotSupported = 10045;
constexpr int kErrPfNoSupport = 10046;
constexpr int kErrAfNoSupport = 10047;
constexpr int kErrAddrInUse = 10048;
constexpr int kErrAddrNotAvail = 10049;
constexpr int kErrNetDown = 10050;
constexpr int kErrNetUnreach = 10051;
constexpr int kErrNetReset = 10052;
constexpr int kErrConnAborted = 10053;
constexpr int kErrConnReset = 10054;
constexpr int kErrNoBufs = 10055;
constexpr int kErrIsConn = 10056;
constexpr int kErrNotConn = 10057;
constexpr int kErrShutdown = 10058;
constexpr int kErrTooManyRefs = 10059;
constexpr int kErrTimedOut = 10060;
constexpr int kErrConnRefused = 10061;
constexpr int kErrLoop = 10062;
constexpr int kErrNameTooLong = 10063;
constexpr int kErrHostDown = 10064;
constexpr int kErrHostUnreach = 10065;
constexpr int kErrNotEmpty = 10066;
// Name lookup failures: numbers without a text of their own.
constexpr int kErrHostNotFound = 11001;
constexpr int kErrTryAgain = 11002;
constexpr int kErrNoRecovery = 11003;
constexpr int kErrNoData = 11004;
// An errno value without a counterpart is reported as this base plus the
// errno value: a number with no text, from which the errno can be read.
constexpr int kErrUnmappedBase = 20000;

// The reported number for an errno value (and for errno values without a
// counterpart, a number of their own that has no text).
int ErrorNumberFromErrno(int errnoValue);
// The reported number for a getaddrinfo()/getnameinfo() failure code
// (EAI_SYSTEM is reported by its errno instead, see sockets_ops.cc).
int ErrorNumberFromLookup(int gaiError);

}  // namespace kestro
