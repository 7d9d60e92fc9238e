#ifndef SCAN_TESTS_SUPPORT_CHILD_PROCESS_H_
#define SCAN_TESTS_SUPPORT_CHILD_PROCESS_H_

// A helper program (a loopback server, say) that a test starts and stops.
// Its standard input and output are pipes to the test; a program that ends
// when its input closes also goes away if the test process dies.

#include <sys/types.h>

#include <string>
#include <vector>

namespace scan::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up in PATH) with the rest as arguments.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Closes its input, sends SIGTERM and waits for it to end.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its output, without the line feed. Throws when the
  // output ends first.
  std::string ReadLine();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the child's stdin, write end
  int out_ = -1;  // the child's stdout, read end
};

// The live (not zombie) children of process `parent`, in no order.
std::vector<pid_t> ChildPids(pid_t parent);

// Runs a program to its end and throws unless it exits with status 0.
void RunProgram(const std::vector<std::string>& argv);

// RunProgram, returning what the program wrote on its standard output.
std::string ProgramOutput(const std::vector<std::string>& argv);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_CHILD_PROCESS_H_
