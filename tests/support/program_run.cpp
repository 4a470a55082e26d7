/*
 * Starts a child with pipes and files in place of its standard streams, feeds it text and returns
 * its exit status and output. The constructor prepares everything that allocates before it forks;
 * finish() then writes, closes, waits and reads the files, in that order, and is called once. The
 * destructor kills and reaps a child that finish() did not. Two helpers look up a program in PATH
 * and poll the kernel's lock table.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace strov::test {
namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The child writes through the same open file, so its offset stands at the end of the output.
// pread keeps an offset of its own and starts at 0.
std::string read_from_start(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// A child killed by SIGKILL (9) gives 137.
int exit_status_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

RunningProgram::RunningProgram(const ProgramRun& run) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("STROV_")) environment.emplace_back(*entry);
  }
  if (run.data_dir) environment.push_back("STROV_DATA=" + *run.data_dir);
  environment.insert(environment.end(), run.extra_env.begin(), run.extra_env.end());
  std::vector<char*> envp;
  // These pointers, like those in argv, point into the strings, which must stay unchanged until
  // the child has called execve.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = run.binary;
  std::vector<std::string> args = run.args;
  std::vector<char*> argv = {binary.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string working_dir = run.working_dir.string();

  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it end.
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  out_fd_ = ::memfd_create("program-stdout", MFD_CLOEXEC);
  err_fd_ = ::memfd_create("program-stderr", MFD_CLOEXEC);
  if (out_fd_ < 0 || err_fd_ < 0) fail_errno("memfd_create");

  pid_ = ::fork();
  if (pid_ < 0) fail_errno("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls: the parent may have other threads running.
    if (::dup2(in_pipe[0], 0) < 0 || ::dup2(out_fd_, 1) < 0 || ::dup2(err_fd_, 2) < 0) _exit(127);
    // The directory changes first, so a relative binary path is resolved from working_dir.
    if (::chdir(working_dir.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
}

RunningProgram::~RunningProgram() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

ProgramOutput RunningProgram::finish(std::string_view input) {
  // A child that exits before reading all of it must not end the test.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  while (!input.empty()) {
    const ssize_t n = ::write(stdin_fd_, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    // EPIPE ends up here: the rest of the input is dropped, and the status and output are still
    // collected.
    if (n <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(stdin_fd_);
  // The pipe has to be closed before the wait, as a child that reads to the end of its input would
  // not exit otherwise.
  stdin_fd_ = -1;

  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail_errno("waitpid");
  }
  reaped_ = true;
  return ProgramOutput{exit_status_of(status), read_from_start(out_fd_), read_from_start(err_fd_)};
}

ProgramOutput run_program(const ProgramRun& run, std::string_view input) {
  return RunningProgram(run).finish(input);
}

bool wait_for_flock(pid_t pid, const std::filesystem::path& file, int timeout_ms) {
  struct stat info;
  if (::stat(file.c_str(), &info) != 0) return false;
  // The colon keeps inode 1234 from matching a line that ends in 08:01:51234.
  const std::string inode = ":" + std::to_string(info.st_ino);
  const std::string holder = std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The table is read at least once, even with a timeout of 0.
  do {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, mode, access, owner, device_inode;
      fields >> number >> kind >> mode >> access >> owner >> device_inode;
      // A process still waiting for the lock is listed with "->" before FLOCK, which shifts the
      // fields, so it does not match.
      if (kind == "FLOCK" && access == "WRITE" && owner == holder && device_inode.ends_with(inode)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<std::filesystem::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Empty PATH entries are skipped, and the first directory with a match wins.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace strov::test
