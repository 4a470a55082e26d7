// Runs a program other than the server (the admin command) as a child
// process for end-to-end tests: arguments, a controlled environment, text on
// its standard input, and its standard output and error captured whole.

#ifndef STROV_TESTS_SUPPORT_PROGRAM_RUN_H_
#define STROV_TESTS_SUPPORT_PROGRAM_RUN_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strov::test {

struct ProgramRun {
  std::string binary;
  std::vector<std::string> args;              // after the program's name
  std::optional<std::string> data_dir;        // STROV_DATA; nullopt = unset
  std::filesystem::path working_dir;          // the child's cwd (must exist)
  std::vector<std::string> extra_env = {};    // "NAME=value" entries added as they are
};

struct ProgramOutput {
  int status = -1;  // the exit status (128 + signal number when killed by one)
  std::string out;
  std::string err;
};

// A started child. Its environment is the parent's minus every STROV_
// variable, plus STROV_DATA when set and `extra_env`. Standard input is a pipe that stays
// open until finish(); standard output and error go to anonymous files read
// once it has exited, so nothing it writes can block it.
class RunningProgram {
 public:
  explicit RunningProgram(const ProgramRun& run);
  ~RunningProgram();  // SIGKILL and reap if still running
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Writes `input` to standard input, closes it and waits for the exit.
  ProgramOutput finish(std::string_view input = "");
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

// Runs the child to its end with `input` as its whole standard input.
ProgramOutput run_program(const ProgramRun& run, std::string_view input = "");

// The executable `name` in a directory of PATH (the child is started by its
// full path), or none.
std::optional<std::filesystem::path> program_on_path(std::string_view name);

// Whether process `pid` holds an exclusive flock(2) on `file`, as /proc/locks
// tells, once it does or when `timeout_ms` passes.
bool wait_for_flock(pid_t pid, const std::filesystem::path& file, int timeout_ms = 10000);

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_PROGRAM_RUN_H_
