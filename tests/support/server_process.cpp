/*
 * Runs the server as a child and gathers its output while the test goes on. A reader thread moves
 * both pipes into stdout_ and stderr_ under mutex_ and signals output_changed_, on which the
 * waiting methods sleep. pid_ and exit_status_ have no lock, so one test thread at a time should
 * wait for, signal or destroy a ServerProcess. TestServer builds on this: it picks a port, starts
 * the child and takes the banner as the sign that it is ready.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/http_client.h"

extern char** environ;

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBannerPrefix = "orvex-strov listening on ";

// The binary under test. The build names it with STROV_BINARY where this file
// is compiled with it; otherwise it is the one built beside the running test
// executable, which is where the build puts both.
std::string server_binary() {
#ifdef STROV_BINARY
  return STROV_BINARY;
#else
  // The link names the running executable whatever the current directory is.
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot locate the test executable: " + error.message());
  return (self.parent_path() / "orvex-strov").string();
#endif
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Only lines ended by a newline count, since a read may stop in the middle of one: the prefix and
// an address without '\n' give false until the rest arrives.
bool has_banner_line(const std::string& text) {
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    if (std::string_view(text).substr(start, end - start).starts_with(kBannerPrefix)) return true;
    start = end + 1;
  }
  return false;
}

// Entries are appended without a check for duplicates, so a name given both in a field and in
// extra_env appears twice.
std::vector<std::string> child_environment(const ServerEnv& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("STROV_")) continue;
    entries.emplace_back(*entry);
  }
  if (env.data_dir) entries.push_back("STROV_DATA=" + *env.data_dir);
  if (env.addr) entries.push_back("STROV_ADDR=" + *env.addr);
  entries.insert(entries.end(), env.extra_env.begin(), env.extra_env.end());
  return entries;
}

// Only async-signal-safe calls: the parent may have other threads running.
[[noreturn]] void exec_child(const char* working_dir, const ServerEnv& env, int null_fd, int out_fd, int err_fd,
                             char* const argv[], char* const envp[]) {
  // The limits, CPU and mask are set in the child alone, so the test program keeps its own. A
  // failure up to the dup2 calls shows only as exit status 127.
  if (env.open_files_limit) {
    rlimit limit{*env.open_files_limit, *env.open_files_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  if (env.file_size_limit) {
    rlimit limit{*env.file_size_limit, *env.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  if (env.cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*env.cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(127);
  }
  if (env.umask) ::umask(*env.umask);
  // The signal mask survives execve, so a signal blocked in the test's thread would stay blocked
  // in the server.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across execve, so a test program that ignores SIGPIPE would
  // hide a server that does not.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);  // the server must ignore it by itself

  // The copies made by dup2 lose the close-on-exec flag and stay open in the program. From here
  // on, messages written to descriptor 2 reach stderr_text().
  if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
  if (chdir(working_dir) != 0) {
    static const char message[] = "test harness: chdir failed\n";
    [[maybe_unused]] auto n = write(2, message, sizeof message - 1);
    _exit(127);
  }
  execve(argv[0], argv, envp);
  static const char message[] = "test harness: execve failed\n";
  [[maybe_unused]] auto n = write(2, message, sizeof message - 1);
  _exit(127);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X's in this string with the name it chose, so the string has to be
  // writable.
  std::string pattern = (std::filesystem::temp_directory_path() / "strov-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, as a destructor must; what
  // cannot be removed stays behind.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

ServerProcess::ServerProcess(const ServerEnv& env) {
  // All strings and pointer arrays are built before the fork, because the child may not allocate
  // memory.
  std::vector<std::string> environment = child_environment(env);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = env.binary.value_or(server_binary());
  // Checked here so that a missing binary throws with its path instead of showing up as a child
  // that exits with 127.
  if (::access(binary.c_str(), X_OK) != 0) fail_errno("server binary " + binary);
  std::vector<std::string> arguments = env.arguments;
  std::vector<char*> argv{binary.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string working_dir = env.working_dir.string();

  int out_pipe[2];
  int err_pipe[2];
  // Nothing is ever written to this pipe. Closing its write end wakes the reader's poll, which is
  // needed when a descendant of the child still holds an output pipe open.
  int wake_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail_errno("open /dev/null");

  pid_ = ::fork();
  if (pid_ < 0) fail_errno("fork");
  if (pid_ == 0) exec_child(working_dir.c_str(), env, null_fd, out_pipe[1], err_pipe[1], argv.data(), envp.data());

  ::close(null_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's copies of the output write ends are closed by now; while one was open, the reader
  // would never see end of file.
  wake_write_fd_ = wake_pipe[1];
  // The thread takes over the three read ends and closes them itself.
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0], wake = wake_pipe[0]] {
    read_output(out, err, wake);
  });
}

ServerProcess::~ServerProcess() {
  // A set exit_status_ means the child was reaped, and its pid may already be in use by another
  // process.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The thread uses the members, so it has to be joined before they are destroyed.
  stop_reader();
}

void ServerProcess::stop_reader() {
  if (wake_write_fd_ >= 0) {
    ::close(wake_write_fd_);
    wake_write_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::read_output(int stdout_fd, int stderr_fd, int wake_fd) {
  pollfd fds[3] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  std::string* sinks[2] = {&stdout_, &stderr_};
  int open_pipes = 2;
  char chunk[4096];
  while (open_pipes > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop wins over output that is still unread, which is then dropped.
    if (fds[2].revents != 0) break;  // asked to stop
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up too: what is left in the pipe is taken first, and
      // then a read of 0 closes it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // The read happens outside the lock, which is held only to change the shared state.
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_pipes;
      }
      output_changed_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  ::close(wake_fd);
  // Set however the loop ended, at end of file, on a stop or on a failed poll, so that no waiter
  // sleeps on for output that will not come.
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  output_changed_.notify_all();
}

bool ServerProcess::wait_for_banner(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return output_changed_.wait_for(lock, timeout, [this] {
    // Closed output ends the wait early, so a server that fails at startup gives false without
    // using up the timeout. The second check tells the two cases apart.
    return has_banner_line(stderr_) || output_closed_;
  }) && has_banner_line(stderr_);
}

std::string ServerProcess::stderr_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts newlines, so "a\nb" holds one line. The text returned may have more lines than asked
  // for, or a partial last one.
  output_changed_.wait_for(lock, timeout, [this, lines] {
    return output_closed_ || static_cast<std::size_t>(std::count(stderr_.begin(), stderr_.end(), '\n')) >= lines;
  });
  return stderr_;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A status found once is kept, so later calls return it without another waitpid.
  while (!exit_status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) fail_errno("waitpid");
    // Tested after waitpid, so a timeout of 0 still looks once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes close with the child; let the reader take what is still in them.
  std::unique_lock lock(mutex_);
  // Bounded, because a descendant that inherited the pipes can keep them open after the child is
  // gone.
  output_changed_.wait_for(lock, std::chrono::seconds(5), [this] { return output_closed_; });
  return exit_status_;
}

std::string ServerProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string ServerProcess::stdout_text() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

void ServerProcess::send_signal(int signo) {
  // A child that has exited but was not yet waited for still owns its pid, so the signal cannot
  // hit another process.
  if (!exit_status_) ::kill(pid_, signo);
}

pid_t ServerProcess::pid() const { return pid_; }

// `process` is declared after `dir`, so it is destroyed first: the server is dead before its
// directory is removed.
TestServer::TestServer(TestServerOptions options_in) : options(std::move(options_in)) { start(); }

// The old process is reaped before the new one starts, so the two never share the data dir.
void TestServer::restart() {
  process.reset();  // SIGKILL and reap
  start();
}

void TestServer::start() {
  std::string last_stderr;
  // The free port can be taken by someone else before the child binds it; retry then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_loopback_port();
    // The values are matched to ServerEnv's fields by position; the {} stands for `arguments`. A
    // field added in the middle there must be added here too.
    ServerEnv env{data_dir().string(), "127.0.0.1:" + std::to_string(port), dir.path, options.open_files_limit,
                  options.file_size_limit, options.extra_env, options.binary, {}, options.cpu, options.umask};
    if (options.database_url) env.extra_env.push_back("STROV_DATABASE_URL=" + *options.database_url);
    process = std::make_unique<ServerProcess>(env);
    if (process->wait_for_banner()) return;
    // Copied before the reset, which destroys the text. Only the last attempt's output reaches the
    // exception.
    last_stderr = process->stderr_text();
    process.reset();
  }
  throw std::runtime_error("server did not print its banner; stderr: " + last_stderr);
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB" the text after the colon is parsed: stol skips the blanks, stops at
    // the unit and gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace strov::test
