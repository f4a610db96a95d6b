#pragma once
// The root of every failure this program raises: an exception that carries
// the message text a user may be shown.

#include <exception>
#include <string>

namespace kestro {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A position outside a list: "List index out of bounds (%d)".
class EListError : public Exception {
 public:
  explicit EListError(long long index);
};

// A text that is not an integer: "'%s' is not a valid integer value".
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  static EConvertError NotAnInteger(const std::string& text);
};

}  // namespace kestro
