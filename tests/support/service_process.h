// Runs the lark-wire binary (LARK_WIRE_TEST_BINARY) as a child process with
// an environment of the test's choosing, and reads its log.
#ifndef LARK_WIRE_TESTS_SUPPORT_SERVICE_PROCESS_H_
#define LARK_WIRE_TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>

namespace lw::testing {

class ServiceProcess {
 public:
  // Starts the binary with exactly `env` as its environment (plus PATH/TZ).
  // A positive `openFileLimit` becomes the child's soft and hard
  // RLIMIT_NOFILE.
  explicit ServiceProcess(const std::map<std::string, std::string>& env, int openFileLimit = 0);
  ~ServiceProcess();  // kills the child if it still runs

  bool started() const { return pid_ > 0; }
  // Waits until the log holds `text` or the child ends or `timeoutMs` passes.
  bool waitForLog(const std::string& text, int timeoutMs = 10000);
  // Waits for the child to end; its exit status, or -1 on time-out or signal.
  int waitExit(int timeoutMs = 10000);
  void signal(int sig);
  // The port of the child's listening TCP socket, read from /proc once it
  // listens: start it with port 0 and ask here. 0 on time-out. The default
  // is generous because the child runs the start-up schema steps first,
  // which take tens of seconds on a loaded machine.
  int listeningPort(int timeoutMs = 60000);
  const std::string& log() const { return log_; }
  pid_t pid() const { return pid_; }

 private:
  void drain(int timeoutMs);

  pid_t pid_ = -1;
  int errFd_ = -1;
  int exitStatus_ = -2;
  std::string log_;
};

std::string serviceBinary();

// The local port of the first listening TCP socket of process `pid` that
// this process does not hold too, read from /proc; 0 when it has none yet.
int listeningPortOf(pid_t pid);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_SERVICE_PROCESS_H_
