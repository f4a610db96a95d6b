#pragma once
// A kestrod process under test: started with a settings file, its stdout and
// stderr collected line by line, waited on with deadlines only.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing {

// Runs a program with its output captured.
class ChildProcess {
 public:
  // Whether anyone reads the process's output. Unread output goes into a
  // pipe that is held open and never read, like a pager that was paused:
  // stderr alone, or stdout and stderr together (`2>&1 | less`).
  enum class Output { Collected, StderrUnread, AllUnread };

  // The child gets this process's environment without the service
  // manager's variables (NOTIFY_SOCKET and the like), with `environment`
  // ("NAME=value") set on top, replacing variables of the same names.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {},
                        Output output = Output::Collected);
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until stdout has a line starting with `prefix` that was not
  // returned before; nullopt on time-out.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::seconds limit = std::chrono::seconds(60));
  std::vector<std::string> StdoutLines();
  std::vector<std::string> StderrLines();
  void Signal(int signal);
  // Fills the unread output's pipe to its last byte, as the process's own
  // blocking writes would in time. A writer that waits for room first
  // leaves the last page partly free.
  void FillUnreadOutput();
  // The exit code, or nullopt when it did not end in time (or died by a
  // signal).
  std::optional<int> Wait(std::chrono::seconds limit = std::chrono::seconds(60));

  int ThreadCount() const;
  int DescriptorCount() const;

 private:
  void Collect(int fd, std::vector<std::string>& lines);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> stdout_;
  std::vector<std::string> stderr_;
  std::size_t consumed_ = 0;  // stdout lines handed out by WaitForLine
  int unread_ = -1;           // the read end of the unread output's pipe
  std::thread outReader_;
  std::thread errReader_;
};

// A scratch directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes the lines, each ended with CR LF, to `name` in the directory.
  std::string Write(const std::string& name, const std::vector<std::string>& lines);

 private:
  std::string path_;
};

}  // namespace kestro::testing
