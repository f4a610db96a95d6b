#pragma once
// A test host of the test's own: a network namespace joined to this machine
// by a veth pair. Services started in it listen on its own address, so they
// do not collide with the mapper's listeners on all local addresses here.
// The namespace and the veth pair are removed with the object, also when
// the test fails.

#include <memory>
#include <string>
#include <vector>

namespace kestro::testing {

// Runs a command (searched in PATH); its exit code, or -1.
int RunCommand(const std::vector<std::string>& argv);

class TestHost {
 public:
  // Null, with the reason, where namespaces cannot be made (not root, no
  // iproute2, a sandbox without network namespaces).
  static std::unique_ptr<TestHost> Create(std::string* whyNot);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::string& Address() const { return address_; }
  // The host's IPv6 address; empty where this machine has no IPv6.
  const std::string& Address6() const { return address6_; }
  // Makes the host discard every packet it would send back to this
  // machine (over IPv6 too, where it has an IPv6 address): a connect to it
  // is never answered, neither accepted nor refused, until the system
  // gives up after about two minutes.
  bool Silence();
  // Switches IPv6 off inside the host, as on a machine without IPv6.
  bool DisableIPv6();
  // The network namespace's name, as `ip netns` knows it.
  const std::string& Name() const { return namespace_; }
  // `argv` run inside the namespace.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;

 private:
  TestHost() = default;
  void Remove();

  static constexpr int kSubnets = 250;

  int lock_ = -1;  // holds the reservation of the subnet
  std::string namespace_;
  std::string link_;
  std::string address_;
  std::string outerAddress_;  // this machine's end of the veth pair
  std::string address6_;
  std::string outerAddress6_;
};

}  // namespace kestro::testing
