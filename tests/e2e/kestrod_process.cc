/*
 * Runs a program as a child process for the tests and gathers what it writes. The constructor
 * spawns it with pipes on stdout and stderr; reader threads split collected output into lines
 * under one mutex, where the waiting and listing calls find them. An output mode can leave a pipe
 * unread instead, so that a test can fill it. Wait reaps the child and then joins the readers,
 * while the destructor first kills a child not yet reaped. The temporary folder at the end holds
 * the files a test hands to such a child.
 */
#include "tests/e2e/kestrod_process.h"

#include "tests/support/peers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace kestro::testing {

namespace {

std::string_view NameOf(std::string_view variable) {
  // Without a '=', find gives npos and the whole text is the name.
  return variable.substr(0, variable.find('='));
}

// Whether a variable of this process's environment reaches the child. The
// service manager's variables never do: a test run from a service (a CI
// runner under systemd) would otherwise have every program it starts talk to
// that manager. Nor does one the test sets itself, which would otherwise be
// shadowed, as the first of two equal names is the one a program reads.
bool Inherited(std::string_view variable, const std::vector<std::string>& ownVariables) {
  static constexpr std::string_view kManagerVariables[] = {
      "NOTIFY_SOCKET", "LISTEN_FDS",    "LISTEN_PID",    "LISTEN_FDNAMES",
      "WATCHDOG_PID",  "WATCHDOG_USEC", "INVOCATION_ID", "JOURNAL_STREAM"};
  const std::string_view name = NameOf(variable);
  for (std::string_view managerVariable : kManagerVariables) {
    if (name == managerVariable) return false;
  }
  for (const std::string& own : ownVariables) {
    if (NameOf(own) == name) return false;
  }
  return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, Output output) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these four descriptors out of the child; the copies that dup2 makes at 1
  // and 2 lack the flag and stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With AllUnread both streams share the stderr pipe, so filling that one pipe stalls stdout too.
  posix_spawn_file_actions_adddup2(&actions, output == Output::AllUnread ? err[1] : out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!Inherited(*variable, environment)) continue;
    variables.push_back(*variable);
  }
  for (const std::string& variable : environment) {
    variables.push_back(const_cast<char*>(variable.c_str()));
  }
  variables.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), variables.data());
  // The parent's writing ends must be closed as well: a reader sees the end of output only when no
  // writing end is left open.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (output == Output::AllUnread) {
    ::close(out[0]);
  } else {
    outReader_ = std::thread([this, fd = out[0]] { Collect(fd, stdout_); });
  }
  if (output == Output::Collected) {
    errReader_ = std::thread([this, fd = err[0]] { Collect(fd, stderr_); });
  } else {
    // Held open though nobody reads it: with no reading end left, the child's writes would fail
    // instead of blocking once the pipe is full.
    unread_ = err[0];
  }
}

// The kill comes before the joins, since a reader blocks in read for as long as the child keeps
// its output open.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (unread_ >= 0) ::close(unread_);
}

// A read may end in mid-line, so the tail waits in `pending`: the chunks "rea" and "dy: 2\nx" give
// the line "ready: 2" and keep "x".
void ChildProcess::Collect(int fd, std::vector<std::string>& lines) {
  std::string pending;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    pending.append(chunk, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& prefix,
                                                     std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // `consumed_` outlives the call, so each line is examined once: a second wait for "ready:" finds
  // the next such line, not the one already returned. Lines passed over stay in StdoutLines.
  changed_.wait_for(lock, limit, [&] {
    for (; consumed_ < stdout_.size(); ++consumed_) {
      if (stdout_[consumed_].rfind(prefix, 0) == 0) {
        found = stdout_[consumed_++];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> ChildProcess::StdoutLines() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::vector<std::string> ChildProcess::StderrLines() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

void ChildProcess::Signal(int signal) {
  ::kill(pid_, signal);
}

void ChildProcess::FillUnreadOutput() {
  // A second writing end of the same pipe, of our own, that never blocks.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(unread_)).c_str(),
                        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the unread pipe for writing");
  const char byte = '#';
  // Single bytes fill the pipe completely; a longer write could be turned down while some room
  // remained.
  while (::write(fd, &byte, 1) == 1) {
  }
  ::close(fd);
}

// Empty both when the limit passes and when a signal ended the child. Once reaped, further calls
// skip waitpid and return the same result.
std::optional<int> ChildProcess::Wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Everything the process wrote is collected before its end is reported:
  // the readers end at the end of its output.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

int ChildProcess::ThreadCount() const {
  return CountDirectoryEntries("/proc/" + std::to_string(pid_) + "/task");
}

int ChildProcess::DescriptorCount() const {
  return CountDirectoryEntries("/proc/" + std::to_string(pid_) + "/fd");
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::vector<std::string>& lines) {
  const std::string file = path_ + "/" + name;
  // Truncating lets a test write the same name again to replace its content before a reload.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << "\r\n";
  return file;
}

}  // namespace kestro::testing
