/*
 * Runs a program in a process group of its own, with its two output streams joined in one pipe,
 * and gathers what it writes. No thread reads the pipe: the waiting methods loop over drain(),
 * which appends to output_, and reap(), which records the child's end in exitStatus_. Signals go
 * out only while exitStatus_ is -2, since a reaped pid may belong to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/service_process.h"

namespace lw::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool isExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

bool programExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return isExecutable(program);
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon, so end becomes size() and start goes one past it: for the
  // 13-character fallback, start runs 0, 9, 14 and the loop stops. Empty entries are skipped.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start && isExecutable(dirs.substr(start, end - start) + "/" + program)) return true;
    start = end + 1;
  }
  return false;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  int fds[2];
  if (argv.empty() || pipe(fds) != 0) return;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name); value && !env.count(name)) {
      envStrings.push_back(std::string(name) + "=" + value);
    }
  }
  // envp and argp only point into envStrings and args, which must not change from here on. Both
  // are built before fork(), because allocating in the child could hang on a lock another thread
  // held.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, so stopping it also stops what it started
    // (a browser's helper processes).
    setpgid(0, 0);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Nothing else of the test's: not its fixtures' listening sockets,
    // which would keep their ports busy and confuse listeningPort().
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execvpe(argp[0], argp.data(), envp.data());
    // Reached only if the exec failed; _exit leaves the test's inherited exit handlers and stdio
    // buffers alone.
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Set on both sides of the fork, so that the group exists whichever process runs first; a later
  // kill(-pid_) relies on it.
  setpgid(pid_, pid_);
  outFd_ = fds[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && exitStatus_ == -2) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
}

void ChildProcess::drain(int timeoutMs) {
  if (outFd_ < 0) return;
  pollfd p{outFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[8192];
  ssize_t n;
  while ((n = read(outFd_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
}

void ChildProcess::reap(bool block) {
  if (pid_ <= 0 || exitStatus_ != -2) return;
  int status = 0;
  if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline && output_.find(text) == std::string::npos) {
    drain(50);
    reap(false);
    if (exitStatus_ != -2) {
      // What the child wrote just before it ended may still be in the pipe.
      drain(0);
      break;
    }
  }
  return output_.find(text) != std::string::npos;
}

int ChildProcess::waitExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (exitStatus_ == -2 && Clock::now() < deadline) {
    drain(50);
    reap(false);
  }
  drain(0);
  return exitStatus_ == -2 ? -1 : exitStatus_;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && exitStatus_ == -2) kill(-pid_, sig);
}

int ChildProcess::listeningPort(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && exitStatus_ == -2 && Clock::now() < deadline) {
    if (int port = listeningPortOf(pid_); port > 0) return port;
    drain(50);
    reap(false);
  }
  return 0;
}

ChildResult runChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int timeoutMs) {
  // On time-out the status is -1 and the child's destructor kills it on return.
  ChildProcess child(argv, env);
  ChildResult result;
  result.exitStatus = child.waitExit(timeoutMs);
  result.output = child.output();
  return result;
}

}  // namespace lw::testing
