#include "tests/support/test_host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/lock_file.h"

extern char** environ;

namespace kestro::testing {

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TestHost> TestHost::Create(std::string* whyNot) {
  if (::geteuid() != 0) {
    *whyNot = "network namespaces need root";
    return nullptr;
  }
  std::unique_ptr<TestHost> host(new TestHost());
  // A subnet of this host's own, reserved under a lock that every test
  // process honours; its number also names the namespace and the link, so
  // two hosts never share either, within one process or across several.
  int subnet = -1;
  for (int tried = 0; tried < kSubnets && subnet < 0; ++tried) {
    const int candidate = static_cast<int>((::getpid() + tried) % kSubnets);
    host->lock_ = TryLockReservation("subnet-" + std::to_string(candidate));
    if (host->lock_ >= 0) subnet = candidate;
  }
  if (subnet < 0) {
    *whyNot = "every test host subnet is taken";
    return nullptr;
  }
  const std::string id = std::to_string(subnet);
  host->namespace_ = "kestro-s" + id;
  host->link_ = "kvs" + id;
  const std::string prefix = "10.214." + id + ".";
  host->address_ = prefix + "2";
  host->outerAddress_ = prefix + "1";
  host->Remove();  // leftovers of a run that died holding the same subnet

  const std::string inner = host->link_ + "b";
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", host->namespace_},
      {"ip", "link", "add", host->link_, "type", "veth", "peer", "name", inner},
      {"ip", "link", "set", inner, "netns", host->namespace_},
      {"ip", "addr", "add", prefix + "1/30", "dev", host->link_},
      {"ip", "link", "set", host->link_, "up"},
      {"ip", "netns", "exec", host->namespace_, "ip", "addr", "add", host->address_ + "/30", "dev",
       inner},
      {"ip", "netns", "exec", host->namespace_, "ip", "link", "set", inner, "up"},
      {"ip", "netns", "exec", host->namespace_, "ip", "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (RunCommand(step) != 0) {
      *whyNot =
          "cannot set up a test host: '" + step[0] + " " + step[1] + " " + step[2] + "' failed";
      return nullptr;  // the destructor removes what was made
    }
  }
  // IPv6 on the same link, from a private prefix of the test's own;
  // without duplicate address detection, so the addresses work at once.
  const std::string prefix6 = "fd6b:7374:" + std::to_string(subnet) + "::";
  const std::vector<std::vector<std::string>> steps6 = {
      {"ip", "-6", "addr", "add", prefix6 + "1/64", "dev", host->link_, "nodad"},
      {"ip", "netns", "exec", host->namespace_, "ip", "-6", "addr", "add", prefix6 + "2/64", "dev",
       inner, "nodad"},
  };
  bool ipv6 = true;
  for (const auto& step : steps6) ipv6 = ipv6 && RunCommand(step) == 0;
  if (ipv6) {
    host->address6_ = prefix6 + "2";
    host->outerAddress6_ = prefix6 + "1";
  }
  return host;
}

bool TestHost::Silence() {
  if (RunCommand(Inside({"ip", "route", "add", "blackhole", outerAddress_ + "/32"})) != 0) {
    return false;
  }
  return outerAddress6_.empty() ||
         RunCommand(Inside({"ip", "-6", "route", "add", "blackhole", outerAddress6_ + "/128"})) ==
             0;
}

bool TestHost::DisableIPv6() {
  return RunCommand(Inside({"sysctl", "-w", "net.ipv6.conf.all.disable_ipv6=1"})) == 0 &&
         RunCommand(Inside({"sysctl", "-w", "net.ipv6.conf.default.disable_ipv6=1"})) == 0;
}

TestHost::~TestHost() {
  if (lock_ < 0) return;  // nothing was made
  Remove();
  ::close(lock_);  // the subnet is free for the next host
}

void TestHost::Remove() {
  RunCommand({"ip", "link", "del", link_});  // takes its peer along
  RunCommand({"ip", "netns", "del", namespace_});
}

std::vector<std::string> TestHost::Inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"/usr/bin/env", "ip", "netns", "exec", namespace_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace kestro::testing
