// The admin command's password prompt on a real pseudo-terminal: what is
// typed does not show, and however the prompt ends - a password, end of
// input, Ctrl-C or a signal from outside - the terminal echoes again, and a
// signal still ends the process as that signal.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/file_read.h"
#include "support/api_client.h"
#include "support/server_process.h"

extern char** environ;

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The admin command started on the slave side of a fresh pseudo-terminal, as
// a shell would start it: its own session, the terminal its controlling one
// and its standard input, output and error. The test keeps both sides open
// to read the terminal's settings whatever the child does.
class PromptOnPty {
 public:
  PromptOnPty(const std::string& data_dir, const std::filesystem::path& working_dir, const std::string& name) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("STROV_")) environment.emplace_back(*entry);
    }
    environment.push_back("STROV_DATA=" + data_dir);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = STROV_ADMIN_BINARY, command = "set-password", account = name;
    char* argv[] = {binary.data(), command.data(), account.data(), nullptr};
    const std::string cwd = working_dir.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
      ::close(master_);
      ::close(slave_);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal_number, SIG_DFL);
      if (::chdir(cwd.c_str()) == 0) ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  ~PromptOnPty() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
  }
  PromptOnPty(const PromptOnPty&) = delete;
  PromptOnPty& operator=(const PromptOnPty&) = delete;

  // What the child has written to the terminal so far, once `wanted` is in
  // it or `timeout` passes.
  std::string output_once_it_holds(std::string_view wanted, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(wanted) == std::string::npos && Clock::now() < deadline) {
      pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;  // EIO once the child is gone and its output read
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    return output_;
  }

  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  void send_signal(int signal_number) { ASSERT_EQ(::kill(pid_, signal_number), 0); }

  termios settings() const {
    termios now{};
    EXPECT_EQ(::tcgetattr(slave_, &now), 0);
    return now;
  }

  // The child's wait status once it has ended, none after `timeout`.
  std::optional<int> wait_status(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else {
        output_once_it_holds("\x01\x02", 50ms);  // keeps its output drained meanwhile
      }
    }
    return status_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string output_;
  std::optional<int> status_;
};

bool echoes(const termios& settings) { return (settings.c_lflag & ECHO) != 0; }

TEST(PasswordPrompt, EveryWayOutOfThePromptLeavesTheTerminalEchoing) {
  TestServer server;
  ASSERT_EQ(api_call(server.port, "POST", "/api/signup", credentials_body("ada", "pass1")).status, 200);
  server.process.reset();  // the admin command works on a directory no server runs on
  const std::filesystem::path users = server.data_dir() / "users.json";

  struct Case {
    std::string_view what;
    std::string_view keys;        // typed at the prompt, if any
    int signal_from_outside = 0;  // sent to the process, if any
    int ended_by_signal = 0;      // the signal it must end by; 0: it exits
    int exit_status = 0;
  };
  const Case cases[] = {
      {"Ctrl-C", "\x03", 0, SIGINT},
      {"Ctrl-C half-way through the password", "half-typ\x03", 0, SIGINT},
      {"SIGTERM", "", SIGTERM, SIGTERM},
      {"SIGHUP, as when the terminal goes away", "", SIGHUP, SIGHUP},
      {"end of input (Ctrl-D)", "\x04", 0, 0, 1},
      {"a password and Enter", "newpass1\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string users_before = read_whole_file(users).bytes;
    PromptOnPty prompt(server.data_dir().string(), server.dir.path, "ada");
    const termios before = prompt.settings();
    ASSERT_TRUE(echoes(before));
    ASSERT_NE(prompt.output_once_it_holds("new password for ada: ").find("new password for ada: "), std::string::npos)
        << prompt.output_once_it_holds("", 0ms);
    EXPECT_FALSE(echoes(prompt.settings())) << "the password would show";

    if (!c.keys.empty()) prompt.type(c.keys);
    if (c.signal_from_outside != 0) prompt.send_signal(c.signal_from_outside);
    const std::optional<int> status = prompt.wait_status();
    ASSERT_TRUE(status) << "still running: " << prompt.output_once_it_holds("", 0ms);
    if (c.ended_by_signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.ended_by_signal) << "wait status " << *status;
      EXPECT_EQ(read_whole_file(users).bytes, users_before);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_status) << "wait status " << *status;
    }
    const termios after = prompt.settings();
    EXPECT_TRUE(echoes(after));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(prompt.output_once_it_holds("", 0ms).find("newpass1"), std::string::npos) << "the password showed";
  }
  // Only the password typed whole took effect.
  server.restart();
  EXPECT_EQ(api_call(server.port, "POST", "/api/login", credentials_body("ada", "newpass1")).status, 200);
  EXPECT_EQ(api_call(server.port, "POST", "/api/login", credentials_body("ada", "pass1")).status, 401);
}

}  // namespace
}  // namespace strov::test
