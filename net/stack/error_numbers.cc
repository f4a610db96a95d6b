#include "net/stack/error_numbers.h"

#include <netdb.h>

#include <cerrno>

namespace kestro {

namespace {

struct ErrnoRow {
  int errnoValue;
  int number;
};

// The one table from the platform's errno values to the reported numbers.
// EWOULDBLOCK and ENOTSUP are the same values as EAGAIN and EOPNOTSUPP on
// Linux and need no rows of their own.
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, kErrInterrupted},
    {EBADF, kErrBadFile},
    {EACCES, kErrAccess},
    // A firewall rule refusing a connect reports EPERM: the same failure to
    // the user as an access check.
    {EPERM, kErrAccess},
    {EFAULT, kErrFault},
    {EINVAL, kErrInvalid},
    {EMFILE, kErrTooManyFiles},
    // The system-wide descriptor table being full is, to this program, the
    // same as its own being full.
    {ENFILE, kErrTooManyFiles},
    {EAGAIN, kErrWouldBlock},
    {EINPROGRESS, kErrInProgress},
    {EALREADY, kErrAlready},
    {ENOTSOCK, kErrNotSocket},
    {EDESTADDRREQ, kErrDestAddrRequired},
    {EMSGSIZE, kErrMsgSize},
    {EPROTOTYPE, kErrProtoType},
    {ENOPROTOOPT, kErrNoProtoOpt},
    {EPROTONOSUPPORT, kErrProtoNoSupport},
    {ESOCKTNOSUPPORT, kErrSocketNoSupport},
    {EOPNOTSUPP, kErrOpNotSupported},
    {EPFNOSUPPORT, kErrPfNoSupport},
    {EAFNOSUPPORT, kErrAfNoSupport},
    {EADDRINUSE, kErrAddrInUse},
    {EADDRNOTAVAIL, kErrAddrNotAvail},
    {ENETDOWN, kErrNetDown},
    {ENETUNREACH, kErrNetUnreach},
    {ENETRESET, kErrNetReset},
    {ECONNABORTED, kErrConnAborted},
    {ECONNRESET, kErrConnReset},
    {ENOBUFS, kErrNoBufs},
    // Out of kernel memory for a socket: the same remedy as out of buffers.
    {ENOMEM, kErrNoBufs},
    {EISCONN, kErrIsConn},
    {ENOTCONN, kErrNotConn},
    // A send on a socket that can no longer send, whichever end shut it.
    {EPIPE, kErrShutdown},
    {ESHUTDOWN, kErrShutdown},
    {ETOOMANYREFS, kErrTooManyRefs},
    {ETIMEDOUT, kErrTimedOut},
    {ECONNREFUSED, kErrConnRefused},
    {ELOOP, kErrLoop},
    {ENAMETOOLONG, kErrNameTooLong},
    {EHOSTDOWN, kErrHostDown},
    {EHOSTUNREACH, kErrHostUnreach},
    {ENOTEMPTY, kErrNotEmpty},
};

}  // namespace

int ErrorNumberFromErrno(int errnoValue) {
  if (errnoValue == 0) return 0;
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.errnoValue == errnoValue) return row.number;
  }
  // Above every number that has a text, so the message is the bare first
  // line, and the errno value can still be read off it.
  return kErrUnmappedBase + errnoValue;
}

int ErrorNumberFromLookup(int gaiError) {
  switch (gaiError) {
    case EAI_NONAME:
    case EAI_SERVICE:
      return kErrHostNotFound;
    case EAI_AGAIN:
      return kErrTryAgain;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kErrNoData;
    case EAI_MEMORY:
      return kErrNoBufs;
    default:  // EAI_FAIL, and failures the request itself cannot cause
      return kErrNoRecovery;
  }
}

}  // namespace kestro
