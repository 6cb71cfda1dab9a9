// Runs a helper program (a browser driver, promtool, a Prometheus server) as
// a child process with an environment of the test's choosing, and collects
// what it writes to standard output and standard error.
#ifndef LARK_WIRE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define LARK_WIRE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace lw::testing {

class ChildProcess {
 public:
  // argv[0] is the program, looked up on PATH. The child's environment is
  // exactly `env` plus PATH and HOME; stdin is /dev/null.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills the child (and its process group) if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until the output holds `text`, the child ends or `timeoutMs` passes.
  bool waitForOutput(const std::string& text, int timeoutMs);
  // Waits for the child to end; its exit status, or -1 on time-out or signal.
  int waitExit(int timeoutMs);
  void signal(int sig);
  // The port of the child's listening TCP socket, once it listens: start it
  // on port 0 and ask here. 0 on time-out.
  int listeningPort(int timeoutMs);
  const std::string& output() const { return output_; }

 private:
  void drain(int timeoutMs);
  void reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int exitStatus_ = -2;  // -2 while running
  std::string output_;
};

// Runs a program to its end (bounded by `timeoutMs`); exit status and output.
struct ChildResult {
  int exitStatus = -1;
  std::string output;
};
ChildResult runChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int timeoutMs);

// Whether `program` is an executable file (absolute path) or found on PATH.
bool programExists(const std::string& program);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_CHILD_PROCESS_H_
