/*
 * Pins down two contracts: which handlers catch which exceptions, with the texts and numbers they
 * carry, and how TakeToken splits a string at a delimiter. The hierarchy is tested both by real
 * throws and by dynamic_cast from base types, so moving one of the tested classes to another
 * parent fails here even when its message is unchanged. The TakeToken rows check the returned
 * token first and then what the call left in its input.
 */
#include "net/stack/exceptions.h"

#include <gtest/gtest.h>

#include "net/stack/take_token.h"

namespace kestro {
namespace {

TEST(ExceptionTree, SilentGroupCatchesGracefulClose) {
  bool caught = false;
  try {
    throw EIdConnClosedGracefully();
  } catch (const EIdSilentException& e) {
    caught = true;
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
  EXPECT_TRUE(caught);

  try {
    // Same throw, now caught through the root type; the flag is still true from the first half, so
    // clearing it shows that this handler ran.
    throw EIdConnClosedGracefully();
  } catch (const EIdException&) {
    caught = false;
  }
  EXPECT_FALSE(caught);
}

TEST(ExceptionTree, SocketErrorIsNeitherSilentNorStackError) {
  auto throwSocketError = [] { throw EIdSocketError(10061, "x"); };
  EXPECT_THROW(
      {
        try {
          throwSocketError();
        } catch (const EIdSilentException&) {
          FAIL() << "caught as silent";
        } catch (const EIdStackError&) {
          FAIL() << "caught as stack error";
        }
      },
      EIdSocketError);
  try {
    throwSocketError();
  } catch (const EIdException& e) {
    // The reference cast raises std::bad_cast if the caught object is of another type, so a wrong
    // type fails the test as well as a wrong number.
    EXPECT_EQ(dynamic_cast<const EIdSocketError&>(e).ErrorNumber(), 10061);
  }
}

TEST(ExceptionTree, ParentsAndMessages) {
  // Holds a reference, so the exceptions named below must outlive the rows; Message() is called
  // through EIdException.
  struct Row {
    const EIdException& error;
    const char* message;
  };
  const EIdCouldNotBindSocket bind;
  const EIdStackSetSizeExceeded setSize;
  const EIdStackInitializationFailed init;
  const EIdNotEnoughDataInBuffer notEnough;
  const EIdNoExecuteSpecified noExecute;
  const EIdThreadClassNotSpecified noClass;
  const EIdInvalidServiceName service("ftpx");
  const EIdStackCanNotLoadWinsock load("libc.so.6");
  const EIdSocksServerTTLExpiredError ttl;
  const Row rows[] = {
      {bind, "Could not bind socket. Address and port are already in use."},
      {setSize, "Set Size Exceeded."},
      {init, "Winsock Initialization Error."},
      {notEnough, "Not enough data in buffer."},
      {noExecute, "No execute handler found."},
      {noClass, "Thread Class Not Specified."},
      {service, "ftpx is not a valid service."},
      {load, "libc.so.6 could not be loaded."},
      {ttl, "TTL expired."},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.Message(), row.message);

  EXPECT_NE(dynamic_cast<const EIdSocketHandleError*>(&bind), nullptr);
  EXPECT_NE(dynamic_cast<const EIdStackError*>(&setSize), nullptr);
  EXPECT_NE(dynamic_cast<const EIdTCPConnectionError*>(&notEnough), nullptr);
  EXPECT_NE(dynamic_cast<const EIdTCPServerError*>(&noExecute), nullptr);
  EXPECT_NE(dynamic_cast<const EIdThreadMgrError*>(&noClass), nullptr);
  EXPECT_NE(dynamic_cast<const EIdSocksError*>(&ttl), nullptr);
  EXPECT_EQ(EIdProtocolReplyError(550, "550 No such file").ReplyCode(), 550);
}

TEST(TakeToken, CutsAndKeeps) {
  struct Case {
    std::string input;
    bool remove;
    std::string token;
    std::string rest;
  };
  const Case cases[] = {
      {"10.0.0.1", true, "10", "0.0.1"},
      {"1", true, "1", ""},
      {"10.0.0.1", false, "10", "10.0.0.1"},
      {"1", false, "1", "1"},
      {".5", true, "", "5"},
      {"5.", true, "5", ""},
      {"", true, "", ""},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TakeToken(c.input, ".", c.remove), c.token);
    EXPECT_EQ(c.input, c.rest);
  }
  // A longer delimiter is cut as a whole: the rest is "b", not ":b".
  std::string multi = "a::b";
  EXPECT_EQ(TakeToken(multi, "::", true), "a");
  EXPECT_EQ(multi, "b");
}

}  // namespace
}  // namespace kestro
