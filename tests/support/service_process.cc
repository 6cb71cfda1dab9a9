/*
 * Starts the service with fork and execve, collects its stderr through a pipe and finds its
 * listening port through /proc. No thread reads the pipe: the log grows only while a waiting
 * method runs drain(), so log() shows what the last wait gathered. exitStatus_ stays -2 until
 * waitpid has collected the child, then holds its exit code, or -1 after a death by signal.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace lw::testing {
namespace {

// Inodes of the sockets among the open files of `pid`.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) {
      // A link reads "socket:[12345]": 8 characters stand before the number and 1 after it, so
      // substr(8, 14 - 9) keeps "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

}  // namespace

int listeningPortOf(pid_t pid) {
  std::set<std::string> inodes = socketInodes(pid);
  // Until it execs, the child holds copies of this process's sockets (a
  // fixture's listener among them): those are never the child's own.
  for (const std::string& ours : socketInodes(getpid())) inodes.erase(ours);
  // The table covers the child's whole network namespace, other processes' sockets included; only
  // the inode ties a row to the child. It lists IPv4 sockets only.
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The address is hexadecimal: "0100007F:1F90" gives 0x1F90, port 8080.
    return static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return 0;
}

std::string serviceBinary() {
  const char* env = std::getenv("LARK_WIRE_TEST_BINARY");
  if (env && *env) return env;
  return std::string(LW_BINARY_DIR) + "/lark-wire";
}

ServiceProcess::ServiceProcess(const std::map<std::string, std::string>& env, int openFileLimit) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  if (const char* path = std::getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  // Taken only once envStrings is complete: another push_back could move the strings and leave
  // these pointers dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = serviceBinary();
  // All that allocates memory is done by now. Another thread may hold the allocator's lock at the
  // fork, so the child makes only system calls until execve.
  pid_ = fork();
  if (pid_ == 0) {
    if (openFileLimit > 0) {
      rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    dup2(fds[1], STDERR_FILENO);
    // Nothing else of the test's: a fixture's listening socket inherited
    // here would be taken for the service's by listeningPort().
    close_range(STDERR_FILENO + 1, ~0U, 0);
    char* argv[] = {binary.data(), nullptr};
    execve(binary.c_str(), argv, envp.data());
    // Reached only when execve failed; _exit skips the exit handlers and stream buffers copied
    // from the test process.
    _exit(127);
  }
  // With the parent's copy of the write end open, the pipe would never report its end after the
  // child is gone.
  close(fds[1]);
  errFd_ = fds[0];
  // Lets the read loop in drain() stop at an empty pipe instead of blocking.
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ServiceProcess::~ServiceProcess() {
  // Once the child is collected its pid may belong to another process, so it must not be killed
  // then.
  if (pid_ > 0 && exitStatus_ == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) close(errFd_);
}

void ServiceProcess::drain(int timeoutMs) {
  pollfd p{errFd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(errFd_, buf, sizeof buf)) > 0) log_.append(buf, static_cast<size_t>(n));
}

bool ServiceProcess::waitForLog(const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_.find(text) != std::string::npos) return true;
    drain(50);
    int status = 0;
    if (exitStatus_ == -2 && waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // The child may have written its last lines between the drain above and its end.
      drain(0);
      return log_.find(text) != std::string::npos;
    }
  }
  return log_.find(text) != std::string::npos;
}

int ServiceProcess::waitExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (exitStatus_ == -2 && std::chrono::steady_clock::now() < deadline) {
    drain(20);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  drain(0);
  return exitStatus_ == -2 ? -1 : exitStatus_;
}

int ServiceProcess::listeningPort(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (int port = listeningPortOf(pid_); port > 0) return port;
    // Start-up logging must be read meanwhile: a full pipe would block the child before it
    // listens.
    drain(20);
  }
  return 0;
}

void ServiceProcess::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

}  // namespace lw::testing
