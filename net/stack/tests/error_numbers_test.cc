/*
 * Pins down the error numbers the stack reports and the texts it shows for them. Two conversions
 * are checked, one from errno values and one from the results of failed name lookups, and then the
 * messages that TIdStackBsd builds from the resulting numbers. The tests are tables walked row by
 * row, with expected values written out as literals, so a changed number or text shows up as a
 * failing row.
 */
#include "net/stack/error_numbers.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include "net/stack/stack_bsd.h"

namespace kestro {
namespace {

// Walks the errno values that have a number of their own in the 10000 range. The mapping is not
// one to one: EACCES and EPERM both give 10013, EMFILE and ENFILE both 10024, so a number cannot
// be turned back into a single errno.
TEST(ErrorNumbers, EveryErrnoHasItsNumber) {
  struct Row {
    int errnoValue;
    const char* name;
    int number;
  };
  const Row rows[] = {
      {EINTR, "EINTR", 10004},
      {EBADF, "EBADF", 10009},
      {EACCES, "EACCES", 10013},
      {EPERM, "EPERM", 10013},
      {EFAULT, "EFAULT", 10014},
      {EINVAL, "EINVAL", 10022},
      {EMFILE, "EMFILE", 10024},
      {ENFILE, "ENFILE", 10024},
      {EAGAIN, "EAGAIN", 10035},
      {EWOULDBLOCK, "EWOULDBLOCK", 10035},
      {EINPROGRESS, "EINPROGRESS", 10036},
      {EALREADY, "EALREADY", 10037},
      {ENOTSOCK, "ENOTSOCK", 10038},
      {EDESTADDRREQ, "EDESTADDRREQ", 10039},
      {EMSGSIZE, "EMSGSIZE", 10040},
      {EPROTOTYPE, "EPROTOTYPE", 10041},
      {ENOPROTOOPT, "ENOPROTOOPT", 10042},
      {EPROTONOSUPPORT, "EPROTONOSUPPORT", 10043},
      {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", 10044},
      {EOPNOTSUPP, "EOPNOTSUPP", 10045},
      {ENOTSUP, "ENOTSUP", 10045},
      {EPFNOSUPPORT, "EPFNOSUPPORT", 10046},
      {EAFNOSUPPORT, "EAFNOSUPPORT", 10047},
      {EADDRINUSE, "EADDRINUSE", 10048},
      {EADDRNOTAVAIL, "EADDRNOTAVAIL", 10049},
      {ENETDOWN, "ENETDOWN", 10050},
      {ENETUNREACH, "ENETUNREACH", 10051},
      {ENETRESET, "ENETRESET", 10052},
      {ECONNABORTED, "ECONNABORTED", 10053},
      {ECONNRESET, "ECONNRESET", 10054},
      {ENOBUFS, "ENOBUFS", 10055},
      {ENOMEM, "ENOMEM", 10055},
      {EISCONN, "EISCONN", 10056},
      {ENOTCONN, "ENOTCONN", 10057},
      {EPIPE, "EPIPE", 10058},
      {ESHUTDOWN, "ESHUTDOWN", 10058},
      {ETOOMANYREFS, "ETOOMANYREFS", 10059},
      {ETIMEDOUT, "ETIMEDOUT", 10060},
      {ECONNREFUSED, "ECONNREFUSED", 10061},
      {ELOOP, "ELOOP", 10062},
      {ENAMETOOLONG, "ENAMETOOLONG", 10063},
      {EHOSTDOWN, "EHOSTDOWN", 10064},
      {EHOSTUNREACH, "EHOSTUNREACH", 10065},
      {ENOTEMPTY, "ENOTEMPTY", 10066},
  };
  for (const Row& row : rows) {
    // All rows share one EXPECT line, so the trace is what names the failing row. EXPECT rather
    // than ASSERT lets the remaining rows run after a failure.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorNumberFromErrno(row.errnoValue), row.number);
  }
}

// An errno outside the table is added to kErrUnmappedBase, which keeps different errnos apart and
// lets the original be recovered by subtraction. Its message is the first line alone, still ending
// in the line break.
TEST(ErrorNumbers, ErrnoWithoutCounterpartGetsANumberWithoutText) {
  struct Row {
    int errnoValue;
    const char* name;
  };
  const Row rows[] = {{ENOENT, "ENOENT"}, {EPROTO, "EPROTO"}, {EIO, "EIO"}, {ENOSPC, "ENOSPC"}};
  TIdStackBsd stack;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int number = ErrorNumberFromErrno(row.errnoValue);
    EXPECT_EQ(number, kErrUnmappedBase + row.errnoValue);
    EXPECT_EQ(stack.ErrorMessage(number), "Socket Error # " + std::to_string(number) + "\r\n");
  }
  // Zero means no error and must stay zero rather than become the bare kErrUnmappedBase.
  EXPECT_EQ(ErrorNumberFromErrno(0), 0);
}

TEST(ErrorNumbers, NameLookupFailures) {
  struct Row {
    int gaiError;
    const char* name;
    int number;
  };
  // Lookup results have their own numbers from 11001 to 11004, several of them shared: EAI_NODATA
  // and EAI_ADDRFAMILY both give 11004. EAI_MEMORY is the exception, joining ENOMEM at the socket
  // number 10055.
  const Row rows[] = {
      {EAI_NONAME, "EAI_NONAME", 11001},
      {EAI_AGAIN, "EAI_AGAIN", 11002},
      {EAI_FAIL, "EAI_FAIL", 11003},
      {EAI_NODATA, "EAI_NODATA", 11004},
      {EAI_ADDRFAMILY, "EAI_ADDRFAMILY", 11004},
      {EAI_SERVICE, "EAI_SERVICE", 11001},
      {EAI_MEMORY, "EAI_MEMORY", 10055},
      {EAI_BADFLAGS, "EAI_BADFLAGS", 11003},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorNumberFromLookup(row.gaiError), row.number);
  }
}

TEST(ErrorMessage, EveryNumberWithItsText) {
  struct Row {
    int number;
    const char* text;
  };
  // Texts are compared to the character, including the trailing space of 10035 and the missing
  // full stop of 10066. Tidying either one breaks this test.
  const Row rows[] = {
      {10004, "Interrupted system call."},
      {10009, "Bad file number."},
      {10013, "Access denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported on socket."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Net dropped connection or reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send or receive after socket is closed."},
      {10059, "Too many references, cannot splice."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10062, "Too many levels of symbolic links."},
      {10063, "File name too long."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10066, "Directory not empty"},
  };
  TIdStackBsd stack;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(stack.ErrorMessage(row.number),
              "Socket Error # " + std::to_string(row.number) + "\r\n" + row.text);
  }
}

// Spells out whole messages, whereas the table test assembles its expectation from prefix, number
// and text. The samples are an ordinary text and the two with irregular endings.
TEST(ErrorMessage, ExactFormsThatUsersSee) {
  TIdStackBsd stack;
  EXPECT_EQ(stack.ErrorMessage(10061), "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(stack.ErrorMessage(10035), "Socket Error # 10035\r\nOperation would block. ");
  EXPECT_EQ(stack.ErrorMessage(10066), "Socket Error # 10066\r\nDirectory not empty");
}

TEST(ErrorMessage, NumbersWithoutTextGiveTheBareFirstLine) {
  // Includes 10067, just past the last number with a text, as well as zero and a negative value.
  // The lookup numbers 11001 to 11004 are here too: they are valid results of
  // ErrorNumberFromLookup, yet their messages carry no text.
  const int numbers[] = {10067, 0, 11001, 11002, 11003, 11004, 10000, 10003, -1, 20002};
  TIdStackBsd stack;
  for (int number : numbers) {
    SCOPED_TRACE(number);
    EXPECT_EQ(stack.ErrorMessage(number), "Socket Error # " + std::to_string(number) + "\r\n");
  }
}

}  // namespace
}  // namespace kestro
