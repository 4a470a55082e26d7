#include "support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace strov::test {
namespace {

namespace fs = std::filesystem;

// Debian installs each major version's programs here; the newest present wins.
fs::path postgres_bin_dir() {
  fs::path best;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") &&
        (best.empty() || std::stoi(entry.path().filename().string()) > std::stoi(best.parent_path().filename().string())))
      best = bin;
  }
  if (best.empty()) throw std::runtime_error("no PostgreSQL under /usr/lib/postgresql (install the postgresql package)");
  return best;
}

// A loopback TCP port nobody listened on a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Runs `argv` to its end in `cwd`, as `identity` when given, its output
// appended to `log`; returns the exit status. The parent's PG* variables are
// left out, so a developer's own settings cannot point a step elsewhere.
int run_step(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log,
             const Identity* identity) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).starts_with("PG")) continue;
    env_strings.emplace_back(*entry);
  }
  env_strings.emplace_back("LC_ALL=C");
  std::vector<char*> env;
  for (std::string& entry : env_strings) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string cwd_text = cwd.string();
  const std::string log_text = log.string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent may have threads.
    const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (identity && (::setgroups(1, &identity->gid) != 0 || ::setgid(identity->gid) != 0 ||
                     ::setuid(identity->uid) != 0))
      ::_exit(126);
    if (::chdir(cwd_text.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

constexpr std::string_view kSuperuser = "strov_super";

// The user PostgreSQL's programs run as: `postgres` when the tests run as
// root, else (unused) the tests' own.
Identity server_identity(bool as_postgres_user) {
  if (!as_postgres_user) return {::geteuid(), ::getegid()};
  const passwd* user = ::getpwnam("postgres");
  if (!user) throw std::runtime_error("running as root, but there is no postgres user to run PostgreSQL as");
  return {user->pw_uid, user->pw_gid};
}

// A child that waits for the end of the pipe whose other end only this
// process holds: when the test program dies that end closes, and the child
// stops the server and removes `dir` (as `identity`, who owns `dir`).
pid_t start_guardian(const fs::path& bin, const fs::path& dir, const Identity* identity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string pg_ctl = (bin / "pg_ctl").string();
  const std::string data = (dir / "data").string();
  const std::string dir_text = dir.string();
  const char* args[] = {"/bin/sh", "-c", "\"$0\" -D \"$1\" -m immediate -w stop; rm -rf \"$2\"",
                        pg_ctl.c_str(), data.c_str(), dir_text.c_str(), nullptr};
  char* no_env[] = {nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Async-signal-safe calls only; its own session, so a signal to the
    // test program's group does not take it along.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (::dup2(ends[0], 0) < 0 || null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);  // ctest's pipes too, so it does not wait for this child
    char byte;
    while (::read(0, &byte, 1) != 0) {
      if (errno != EINTR) break;
    }
    if (identity && (::setgroups(1, &identity->gid) != 0 || ::setgid(identity->gid) != 0 ||
                     ::setuid(identity->uid) != 0))
      ::_exit(126);
    ::execve(args[0], const_cast<char* const*>(args), no_env);
    ::_exit(127);
  }
  // The write end stays open (close-on-exec, so no program started later
  // holds it) for as long as this process lives.
  ::close(ends[0]);
  return pid;
}

}  // namespace

void PostgresServer::make_directory() {
  std::string pattern = (fs::temp_directory_path() / "strov-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  as_postgres_user_ = ::geteuid() == 0;
  const Identity postgres = server_identity(as_postgres_user_);
  if (as_postgres_user_ && ::chown(dir_.c_str(), postgres.uid, postgres.gid) != 0) {
    throw std::runtime_error("chown failed");
  }
  guardian_ = start_guardian(bin_, dir_, as_postgres_user_ ? &postgres : nullptr);
}

PostgresServer::PostgresServer() : bin_(postgres_bin_dir()) {
  try {
    make_directory();
    const Identity postgres = server_identity(as_postgres_user_);
    const fs::path log = dir_ / "setup.log";
    // Local connections (the socket in dir_, for the superuser's set-up) are
    // trusted; TCP ones need the role's password, as a deployment's would.
    const int status = run_step({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U", std::string(kSuperuser),
                                 "-E", "UTF8", "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256",
                                 "--no-sync"},
                                dir_, log, as_postgres_user_ ? &postgres : nullptr);
    if (status != 0) throw std::runtime_error("initdb failed:\n" + file_text(log));
    std::ofstream conf(dir_ / "data" / "postgresql.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << dir_.string() << "'\n"
         << "fsync = on\n"
         << "shared_buffers = 32MB\n"
         << "max_connections = 60\n";
    conf.close();
    start();
    run_as_superuser("CREATE ROLE " + std::string(kRole) + " LOGIN PASSWORD " + sql_literal(kPassword));
    create_database(kDatabase);
  } catch (...) {
    release();
    throw;
  }
}

PostgresServer::PostgresServer(StandbyOf standby) : bin_(standby.primary.bin_) {
  try {
    make_directory();
    const Identity postgres = server_identity(as_postgres_user_);
    const PostgresServer& primary = standby.primary;
    const fs::path log = dir_ / "setup.log";
    // Over the primary's trusted local socket, as its superuser; the WAL
    // written meanwhile comes along, so the copy starts consistent.
    const int status = run_step({(bin_ / "pg_basebackup").string(), "-h", primary.dir_.string(), "-p",
                                 std::to_string(primary.port_), "-U", std::string(kSuperuser), "-D",
                                 (dir_ / "data").string(), "-X", "stream", "-c", "fast", "--no-sync"},
                                dir_, log, as_postgres_user_ ? &postgres : nullptr);
    if (status != 0) throw std::runtime_error("pg_basebackup failed:\n" + file_text(log));
    // The copied settings name the primary's socket directory; later lines win.
    std::ofstream conf(dir_ / "data" / "postgresql.conf", std::ios::app);
    conf << "unix_socket_directories = '" << dir_.string() << "'\n"
         << "primary_conninfo = 'host=" << primary.dir_.string() << " port=" << primary.port_
         << " user=" << kSuperuser << " application_name=" << kStandbyName << "'\n";
    conf.close();
    const fs::path signal = dir_ / "data" / "standby.signal";
    std::ofstream(signal).close();
    if (as_postgres_user_ && ::chown(signal.c_str(), postgres.uid, postgres.gid) != 0) {
      throw std::runtime_error("chown failed");
    }
    start();
  } catch (...) {
    release();
    throw;
  }
}

void PostgresServer::promote() {
  const Identity postgres = server_identity(as_postgres_user_);
  const int status = run_step({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-w", "-t", "60", "promote"},
                              dir_, dir_ / "setup.log", as_postgres_user_ ? &postgres : nullptr);
  if (status != 0) throw std::runtime_error("pg_ctl promote failed:\n" + file_text(dir_ / "setup.log"));
}

void PostgresServer::wait_until(std::string_view condition) {
  const std::string check =
      "DO $$BEGIN IF NOT (" + std::string(condition) + ") THEN RAISE EXCEPTION 'not yet'; END IF; END$$";
  for (int attempt = 0;; ++attempt) {
    try {
      run_as_superuser(check);
      return;
    } catch (const std::runtime_error&) {
      if (attempt == 300) throw;
    }
    ::usleep(100'000);
  }
}

void PostgresServer::require_synchronous_standby() {
  run_as_superuser("ALTER SYSTEM SET synchronous_standby_names = '" + std::string(kStandbyName) + "'");
  run_as_superuser("SELECT pg_reload_conf()");
  wait_until("EXISTS (SELECT 1 FROM pg_stat_replication WHERE sync_state = 'sync')");
}

void PostgresServer::wait_for_streaming_standby() {
  wait_until("EXISTS (SELECT 1 FROM pg_stat_replication WHERE state = 'streaming')");
}

PostgresServer::~PostgresServer() { release(); }

void PostgresServer::release() noexcept {
  try {
    if (running_) stop();
  } catch (...) {
  }
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
  // The guardian is not needed any more (its write end stays open until the
  // program exits, so it would wait that long).
  if (guardian_ > 0) {
    ::kill(guardian_, SIGKILL);
    ::waitpid(guardian_, nullptr, 0);
    guardian_ = -1;
  }
}


void PostgresServer::start() {
  const Identity postgres = server_identity(as_postgres_user_);
  // A fresh server takes a free port, and another when that one was taken
  // in the meantime; a restart keeps its port, as clients know it.
  const bool fresh = port_ == 0;
  for (int attempt = 1;; ++attempt) {
    if (fresh) port_ = free_port();
    const int status = run_step({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
                                 (dir_ / "server.log").string(), "-o", "-p " + std::to_string(port_), "-w", "-t", "60",
                                 "start"},
                                dir_, dir_ / "setup.log", as_postgres_user_ ? &postgres : nullptr);
    if (status == 0) {
      running_ = true;
      return;
    }
    if (!fresh || attempt == 5) {
      throw std::runtime_error("pg_ctl start failed:\n" + file_text(dir_ / "setup.log") + file_text(dir_ / "server.log"));
    }
  }
}

void PostgresServer::stop() {
  const Identity postgres = server_identity(as_postgres_user_);
  const int status = run_step({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w",
                               "stop"},
                              dir_, dir_ / "setup.log", as_postgres_user_ ? &postgres : nullptr);
  running_ = false;
  if (status != 0) throw std::runtime_error("pg_ctl stop failed:\n" + file_text(dir_ / "setup.log"));
}

void PostgresServer::run_as_superuser(std::string_view sql, std::string_view database) {
  const fs::path log = dir_ / "psql.log";
  const int status = run_step({(bin_ / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(), "-p",
                               std::to_string(port_), "-U", std::string(kSuperuser), "-d", std::string(database), "-c",
                               std::string(sql)},
                              dir_, log, nullptr);
  if (status != 0) throw std::runtime_error("psql failed: " + std::string(sql) + "\n" + file_text(log));
}

void PostgresServer::create_database(std::string_view name) {
  run_as_superuser("CREATE DATABASE " + std::string(name) + " OWNER " + std::string(kRole));
}

std::string PostgresServer::connection_string(std::string_view database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + std::string(database) + " user=" +
         std::string(kRole) + " password=" + std::string(kPassword);
}

std::string read_write_url(const PostgresServer& first, const PostgresServer& second, std::string_view database) {
  return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first.port()) + "," + std::to_string(second.port()) +
         " dbname=" + std::string(database) + " user=" + std::string(PostgresServer::kRole) +
         " password=" + std::string(PostgresServer::kPassword) + " target_session_attrs=read-write connect_timeout=2";
}

}  // namespace strov::test
