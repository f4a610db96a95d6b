#pragma once
// Plain values shared by the whole socket layer.

#include <cstdint>

namespace kestro {

// A socket is the operating system's descriptor; -1 stands for no socket and
// is also the error result of every socket call.
using TIdSocket = std::int32_t;
constexpr TIdSocket kInvalidSocket = -1;
constexpr int kSocketError = -1;

// The time-out that means no time limit; every other time is milliseconds.
constexpr int InfiniteWait = -2;

// The address families, numbered as the system numbers them. IPv4 is the
// family of every socket unless an address written in IPv6 asks for the
// other.
constexpr int kAddressFamilyInet = 2;
constexpr int kAddressFamilyInet6 = 10;
constexpr int kSocketTypeStream = 1;
// Added to a socket type: the socket is made non-blocking from the start.
constexpr int kSocketNonBlocking = 04000;
constexpr int kShutdownSend = 1;

// Whether an accepted socket comes blocking or non-blocking from its accept.
enum class AcceptAs { kBlocking, kNonBlocking };

}  // namespace kestro
