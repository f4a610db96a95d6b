#pragma once
// Proxy settings of an outbound client. This program never sets a proxy;
// the settings exist as data, and a client asked to use one refuses to
// connect (see TIdTCPClient::ConnectToHost).

#include <cstdint>
#include <string>

namespace kestro {

enum class TSocksAuthentication { saNoAuthentication = 0, saUsernamePassword = 1 };
enum class TSocksVersion { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };

struct TSocksInfo {
  TSocksAuthentication Authentication = TSocksAuthentication::saNoAuthentication;
  std::string Host;
  std::string Password;
  std::int32_t Port = 0;
  std::string UserID;
  TSocksVersion Version = TSocksVersion::svNoSocks;
};

}  // namespace kestro
