// Runs the real server binary as a child process for end-to-end tests: a
// controlled environment, a chosen working directory, and its standard output
// and standard error captured so tests can check them byte for byte.

#ifndef STROV_TESTS_SUPPORT_SERVER_PROCESS_H_
#define STROV_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace strov::test {

// The resident set of process `pid` in KiB (VmRSS), -1 when it cannot be read.
long resident_kib(pid_t pid);

// A fresh directory under the system temp dir, removed recursively on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

struct ServerEnv {
  std::optional<std::string> data_dir;  // STROV_DATA; nullopt = unset
  std::optional<std::string> addr;      // STROV_ADDR; nullopt = unset
  std::filesystem::path working_dir;    // the child's cwd (must exist)
  std::optional<unsigned> open_files_limit = std::nullopt;  // RLIMIT_NOFILE (soft and hard) for the child
  std::optional<std::uint64_t> file_size_limit = std::nullopt;  // RLIMIT_FSIZE in bytes: larger writes fail
  std::vector<std::string> extra_env = {};                   // "NAME=value" entries added as they are
  std::optional<std::string> binary = std::nullopt;          // another build of the server, or another program
  std::vector<std::string> arguments = {};                   // after argv[0]
  std::optional<unsigned> cpu = std::nullopt;                // the one CPU the child may run on
  std::optional<mode_t> umask = std::nullopt;                // the child's file mode mask; none: the parent's
};

// The real binary (path from the compile definition STROV_BINARY when the
// support library is built with it, else the orvex-strov beside the running
// test executable) as a child process with the given environment: the
// parent's environment minus every STROV_ variable, plus the ones set above.
// `arguments` are passed (none for the server). Standard output and standard error are drained
// continuously by a reader thread, so a chatty child never blocks on a full pipe.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerEnv& env);
  ~ServerProcess();  // SIGKILL and reap if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once standard error holds a full line starting "orvex-strov listening on ";
  // false on timeout or when the child closes standard error first.
  bool wait_for_banner(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status (128 + signal number when killed by a signal), nullopt
  // while still running after `timeout`. Once it has exited, all its output
  // has been read.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  std::string stderr_text();  // everything read so far
  // Standard error once it holds at least `lines` complete lines, or whatever
  // it holds when `timeout` passes or the child closes it. The child writes a
  // line before it answers the request that caused it, but the reader thread
  // may not have taken it from the pipe yet when the test sees the reply.
  std::string stderr_lines(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string stdout_text();
  void send_signal(int signo);
  pid_t pid() const;

 private:
  void read_output(int stdout_fd, int stderr_fd, int wake_fd);
  void stop_reader();

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int wake_write_fd_ = -1;  // closing it tells the reader thread to stop
  std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string stdout_;
  std::string stderr_;
  bool output_closed_ = false;  // both pipes at EOF
  std::thread reader_;
};

struct TestServerOptions {
  std::optional<unsigned> open_files_limit = std::nullopt;
  std::optional<std::uint64_t> file_size_limit = std::nullopt;
  std::vector<std::string> extra_env = {};
  std::optional<std::string> binary = std::nullopt;
  std::optional<unsigned> cpu = std::nullopt;
  std::optional<mode_t> umask = std::nullopt;
  // STROV_DATABASE_URL: accounts, sessions, rate counts and worlds kept in
  // that database instead of the data dir (still named to the server, so a
  // test can see it is left alone).
  std::optional<std::string> database_url = std::nullopt;
};

// A server on a free loopback port with a fresh temporary data dir
// (dir.path / "data", working directory dir.path), or on a database, banner
// awaited. Throws std::runtime_error, with the child's standard error, when it
// does not come.
struct TestServer {
  explicit TestServer(TestServerOptions options = {});

  // Kills the process (SIGKILL: nothing gets a chance to be written at exit)
  // and starts a new one on the same data dir, possibly on another port.
  void restart();
  std::filesystem::path data_dir() const { return dir.path / "data"; }

  TempDir dir;
  TestServerOptions options;
  std::uint16_t port = 0;
  std::unique_ptr<ServerProcess> process;

 private:
  void start();
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_SERVER_PROCESS_H_
