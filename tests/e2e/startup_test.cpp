// Start-up of the real binary: the environment it reads, the directories it
// makes, the banner, the data directory's lock, and the fatal start-ups
// (status 101, one report line, no banner). Standard output must stay empty
// in every case.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files/data_dir_lock.h"
#include "files/file_read.h"
#include "os/build_info.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test runs the server as a child process in a temporary directory, waits for either the
// banner or the exit, and then checks its standard error against text built by the helpers here.
// Successful starts mostly finish through stdout_after_stop, which ends the process before its
// standard output is judged; fatal starts must exit by themselves with kFatalStatus. The
// table-driven tests make a new TempDir for each row, so no row sees directories left by another.
// The lock tests instead share one data directory on purpose, between two servers or between a
// server and this process.
constexpr int kFatalStatus = 101;

// Address and directory go in exactly as configured, so "d/" keeps its slash and "localhost" is
// not resolved. The newline is included, which lets an equality check also prove that nothing
// follows the banner.
std::string banner(std::string_view addr, std::string_view data_dir) {
  return "orvex-strov listening on " + std::string(addr) + " (data: " + std::string(data_dir) + ")\n";
}

// Fills in the port that a table row could not know when it was written: "[::1]:{port}" with 4000
// becomes "[::1]:4000". Only the first placeholder is replaced, 6 being its length, and text
// without one comes back unchanged.
std::string with_port(std::string_view text, std::uint16_t port) {
  std::string result(text);
  if (auto at = result.find("{port}"); at != std::string::npos) result.replace(at, 6, std::to_string(port));
  return result;
}

// The banner alone does not prove that the server can be reached, so this makes a real request.
// `host` only chooses where to connect; the Host header stays "t" whatever the address.
void expect_ping_answers(std::uint16_t port, const std::string& host = "127.0.0.1") {
  RawConnection connection = RawConnection::connect(port, host);
  connection.send("GET /api/ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  HttpResponse response = connection.read_response();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
}

// Kills a server that is still running and returns what it wrote to stdout in
// its whole life (all of it has been read once it has exited).
std::string stdout_after_stop(ServerProcess& process) {
  // SIGKILL cannot be caught, so the server gets no chance to print anything while stopping. The
  // wait has to come before the read, or output still in the pipe could be missed. Only the fact
  // of the exit is checked here, not its status.
  process.send_signal(SIGKILL);
  EXPECT_TRUE(process.wait_exit(5s).has_value());
  return process.stdout_text();
}

// The temporary stream is closed at the end of the statement, so the file is complete before a
// server starts. The parent directory must exist already, as a failed open is not reported.
void write_file(const fs::path& path) { std::ofstream(path) << "not a directory\n"; }

// Holds a listening socket on 127.0.0.1:port for the lifetime of the object.
class PortHolder {
 public:
  // The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one.
  // SOCK_CLOEXEC keeps the server started later from inheriting the descriptor, so the port is
  // held by this object alone.
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The steps depend on each other: getsockname can tell the chosen port only after bind. The
    // chain stops at the first failure, so errno in the exception belongs to the call that failed.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
    }
    // The kernel reports the port in network byte order; the tests need the host's order to print
    // it into addresses.
    port = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  // A copy would close the same descriptor a second time, giving the port up early or closing a
  // descriptor that has since been reused.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  std::uint16_t port = 0;

 private:
  int fd_;
};

// Tries the bind that a server with default settings needs, then releases the port at once. The
// answer holds only for that moment, as another process may take the port before the server does.
bool default_port_is_free() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With SO_REUSEADDR, old connections to the port in TIME_WAIT do not make it look taken, while a
  // socket listening on it still makes the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(8200);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

TEST(Startup, BannerNamesTheConfiguredAddressAndDataDir) {
  TempDir dir;
  // The port has to be known before the start, because both the expected banner and the later ping
  // are built from it.
  const std::uint16_t port = free_loopback_port();
  const std::string data_dir = (dir.path / "data").string();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServerProcess process(ServerEnv{data_dir, addr, dir.path});
  ASSERT_TRUE(process.wait_for_banner()) << process.stderr_text();
  EXPECT_EQ(process.stderr_text(), banner(addr, data_dir));
  EXPECT_TRUE(fs::is_directory(dir.path / "data" / "worlds"));
  expect_ping_answers(port);
  EXPECT_EQ(process.stderr_text(), banner(addr, data_dir)) << "requests must not be logged";
  EXPECT_EQ(stdout_after_stop(process), "");
}

// The directories hold password hashes and every world: whatever the umask
// lets through, only the server's user may enter those it makes. One that
// was there already keeps its mode.
TEST(Startup, MissingParentsAndWorldsAreCreatedOwnerOnly) {
  // Only umask 077 would turn an ordinary 0777 mkdir into 0700 by itself; 022 would leave 0755 and
  // 0 would leave 0777. The first two masks therefore show that the server restricts the mode
  // itself.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    fs::create_directory(dir.path / "a");
    // Set explicitly because the mode from create_directory depends on the umask of the test
    // process. 0755 differs from the 0700 expected below, so a server that changed an existing
    // directory would be noticed.
    fs::permissions(dir.path / "a", fs::perms(0755));
    const std::uint16_t port = free_loopback_port();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    ServerProcess process(ServerEnv{.data_dir = (dir.path / "a/b/c").string(),
                                    .addr = addr,
                                    .working_dir = dir.path,
                                    .umask = mask});
    ASSERT_TRUE(process.wait_for_banner()) << process.stderr_text();
    EXPECT_EQ(fs::status(dir.path / "a").permissions(), fs::perms(0755));
    for (const char* created : {"a/b", "a/b/c", "a/b/c/worlds"}) {
      SCOPED_TRACE(created);
      fs::path path = dir.path / created;
      ASSERT_TRUE(fs::is_directory(path));
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0700));
    }
    EXPECT_EQ(stdout_after_stop(process), "");
  }
}

// One accepted configuration and its visible results. An absent data_dir leaves the variable
// unset, while an empty string sets it to nothing; the two give different directories, so they
// must not be merged. connect_host comes last with a default, so only rows that listen elsewhere
// need to name it.
struct StartCase {
  std::string_view name;
  std::optional<std::string> data_dir;  // relative to the working directory
  std::string_view addr;                // "{port}" stands for a free port
  std::string_view banner_data_dir;
  std::string_view worlds_dir;  // where "worlds" must appear, relative to the working directory
  std::string_view precreate;   // a directory made before start, or empty
  std::string_view connect_host = "127.0.0.1";
};

TEST(Startup, VariablesAreTakenAsConfiguredOrDefaulted) {
  // In the rows with malformed UTF-8, the banner and the worlds directory both show the default
  // strov-data, so the bad bytes must neither be used nor stop the start.
  const StartCase cases[] = {
      {"relative data dir, used verbatim", "rel/dir", "127.0.0.1:{port}", "rel/dir", "rel/dir/worlds", ""},
      {"trailing separator", "d/", "127.0.0.1:{port}", "d/", "d/worlds", ""},
      {"worlds already there", "data", "127.0.0.1:{port}", "data", "data/worlds", "data/worlds"},
      {"empty data dir is the working dir", "", "127.0.0.1:{port}", "", "worlds", ""},
      {"non-UTF-8 data dir counts as unset", "\xff\xfe", "127.0.0.1:{port}", "strov-data", "strov-data/worlds", ""},
      {"Latin-1 data dir counts as unset", "caf\xe9", "127.0.0.1:{port}", "strov-data", "strov-data/worlds", ""},
      {"encoded surrogate counts as unset", "\xed\xa0\x80", "127.0.0.1:{port}", "strov-data", "strov-data/worlds", ""},
      {"overlong encoding counts as unset", "\xc0\xaf", "127.0.0.1:{port}", "strov-data", "strov-data/worlds", ""},
      {"UTF-8 data dir", "d\xc3\xa9j\xc3\xa0", "127.0.0.1:{port}", "d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0/worlds", ""},
      {"host name resolved, shown as configured", "data", "localhost:{port}", "data", "data/worlds", "", "localhost"},
      {"bracketed IPv6 literal", "data", "[::1]:{port}", "data", "data/worlds", "", "::1"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.precreate.empty()) fs::create_directories(dir.path / c.precreate);
    const std::uint16_t port = free_loopback_port();
    const std::string addr = with_port(c.addr, port);
    ServerProcess process(ServerEnv{c.data_dir, addr, dir.path});
    ASSERT_TRUE(process.wait_for_banner()) << process.stderr_text();
    EXPECT_EQ(process.stderr_text(), banner(addr, c.banner_data_dir));
    EXPECT_TRUE(fs::is_directory(dir.path / c.worlds_dir));
    // Applies only to rows whose configured value was rejected, recognised by a banner that shows
    // another directory. The empty value is left out because joining it to the working directory
    // names that directory itself, which does exist.
    if (c.data_dir && !c.data_dir->empty() && c.banner_data_dir != *c.data_dir) {
      EXPECT_FALSE(fs::exists(dir.path / *c.data_dir)) << "an ignored value was used as a path";
    }
    expect_ping_answers(port, std::string(c.connect_host));
    EXPECT_EQ(stdout_after_stop(process), "");
  }
}

TEST(Startup, DefaultsListenOnPort8200WithDataDirStrovData) {
  // The default port is fixed, so a machine that already uses it cannot run this test; that is a
  // skip rather than a failure.
  if (!default_port_is_free()) GTEST_SKIP() << "0.0.0.0:8200 is already taken on this machine";
  const std::optional<std::string> unset;
  // The byte 0xFF never occurs in valid UTF-8. Both variables receive this value in the second
  // round and must fall back just as if they were unset.
  const std::optional<std::string> not_unicode = "\xff";
  for (const auto& value : {unset, not_unicode}) {
    SCOPED_TRACE(value ? "variables not valid UTF-8" : "variables unset");
    TempDir dir;
    ServerProcess process(ServerEnv{value, value, dir.path});
    ASSERT_TRUE(process.wait_for_banner()) << process.stderr_text();
    EXPECT_EQ(process.stderr_text(), banner("0.0.0.0:8200", "strov-data"));
    EXPECT_TRUE(fs::is_directory(dir.path / "strov-data" / "worlds"));
    expect_ping_answers(8200);  // closed by us first, so the port is free for the next round
    EXPECT_EQ(stdout_after_stop(process), "");
  }
}

// --version and --help answer on standard output and start nothing: no
// directory, no banner.
TEST(Startup, VersionAndHelpPrintAndExitWithoutStartingAServer) {
  const std::string version =
      "orvex-strov " + std::string(build_version()) + " (" + std::string(build_commit()) + ")\n";
  struct FlagCase {
    std::vector<std::string> arguments;
    bool help;  // else the version line alone; the first of the two flags counts
  };
  const FlagCase cases[] = {{{"--version"}, false}, {{"--version", "--help"}, false}, {{"--help"}, true},
                            {{"--help", "--version"}, true}};
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    TempDir dir;
    ServerEnv env{"data", "127.0.0.1:0", dir.path};
    env.arguments = c.arguments;
    ServerProcess process(env);
    ASSERT_EQ(process.wait_exit(10s), 0) << process.stderr_text();
    const std::string out = process.stdout_text();
    if (c.help) {
      EXPECT_TRUE(out.starts_with(version)) << out;
      for (const char* held : {"Usage: orvex-strov", "STROV_DATA ", "STROV_ADDR ", "STROV_TRUSTED_PROXIES ",
                               "STROV_ALLOWED_ORIGINS ", "STROV_METRICS_ADDR ", "STROV_DATABASE_URL ",
                               "STROV_DATABASE_CONNECTIONS ", "STROV_DRAIN_SECONDS ", "README"}) {
        EXPECT_NE(out.find(held), std::string::npos) << held << "\n" << out;
      }
    } else {
      EXPECT_EQ(out, version);
    }
    EXPECT_EQ(process.stderr_text(), "");
    EXPECT_FALSE(fs::exists(dir.path / "data"));
  }
}

// Any other argument, even beside --version or --help, is refused with one
// line naming it and exit status 2, before anything starts: on the defaults
// (0.0.0.0:8200, strov-data/ in the working directory) a server would stay up
// and make the directory; this one exits and leaves the directory unmade.
TEST(Startup, OtherArgumentsExit2WithOneLineAndStartNothing) {
  struct ArgumentCase {
    std::vector<std::string> arguments;
    std::string named;  // as the line shows it
  };
  const ArgumentCase cases[] = {
      {{"--bogus-flag"}, "\"--bogus-flag\""},
      {{"-v"}, "\"-v\""},
      {{"help"}, "\"help\""},
      {{"--version=1"}, "\"--version=1\""},
      {{"--help", "--verbose"}, "\"--verbose\""},
      {{"--version", "extra", "more"}, "\"extra\""},
      {{""}, "\"\""},
      {{"two\nlines"}, "\"two\\x0alines\""},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.named);
    TempDir dir;
    ServerEnv env{std::nullopt, std::nullopt, dir.path};
    env.arguments = c.arguments;
    ServerProcess process(env);
    ASSERT_EQ(process.wait_exit(10s), 2) << process.stderr_text();
    EXPECT_EQ(process.stderr_text(), "orvex-strov: unknown argument " + c.named +
                                         " (only --version and --help are taken; see orvex-strov --help)\n");
    EXPECT_EQ(process.stdout_text(), "");
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
}

// What stands in the way before the server starts. The switch in the fatal test turns each value
// into files, links or modes; kNone and kPortTaken change nothing on disk, since there the trouble
// lies in the settings or the port.
enum class Obstacle {
  kNone,
  kWorldsIsAFile,
  kDataDirIsAFile,
  kParentIsAFile,
  kParentIsADanglingLink,
  kPortTaken,
  kDataDirOpenToOthers,      // mode 0777
  kDataDirStickyForOthers,   // mode 1733, as /tmp is: others may still create names in it
  kWorldsOpenToOthers,       // worlds/ mode 0703
};

// One start that must fail. `message` is compared exactly as the start of the report, while
// `description_contains` may appear anywhere in it, which leaves room for wording from the system
// or the resolver. Left empty, it matches any report.
struct FatalCase {
  std::string_view name;
  Obstacle obstacle;
  std::string data_dir;   // relative to the working directory
  std::string_view addr;  // "{port}" stands for a port held by the test
  std::string_view message;  // after "orvex-strov: fatal: ", up to the description
  std::string_view description_contains = "";
  std::optional<std::string> trusted_proxies = std::nullopt;  // STROV_TRUSTED_PROXIES
  std::optional<std::string> metrics_addr = std::nullopt;     // STROV_METRICS_ADDR; "{port}" as above
  std::optional<std::string> allowed_origins = std::nullopt;  // STROV_ALLOWED_ORIGINS
};

TEST(Startup, FatalStartupsReportOneLineAndExit101) {
  const FatalCase cases[] = {
      // An unusable address as well: the directory step comes first.
      {"worlds is a regular file", Obstacle::kWorldsIsAFile, "data", "", "can't create data dir",
       "data/worlds: Not a directory"},
      {"data dir is a regular file", Obstacle::kDataDirIsAFile, "data", "", "can't create data dir",
       "data: Not a directory"},
      {"a parent is a link to nothing", Obstacle::kParentIsADanglingLink, "gone/data", "",
       "can't create data dir", "gone/data: No such file or directory"},
      {"a parent is a regular file", Obstacle::kParentIsAFile, "file/data", "", "can't create data dir",
       "file/data: Not a directory"},
      // Anyone could plant a world for a name before its signup, or a link where a save writes.
      {"data dir writable by others", Obstacle::kDataDirOpenToOthers, "data", "", "can't create data dir",
       "data: writable by others"},
      {"sticky data dir writable by others", Obstacle::kDataDirStickyForOthers, "data", "",
       "can't create data dir", "data: writable by others"},
      {"worlds writable by others", Obstacle::kWorldsOpenToOthers, "data", "", "can't create data dir",
       "data/worlds: writable by others"},
      {"address without port", Obstacle::kNone, "data", "127.0.0.1", "can't bind 127.0.0.1"},
      {"address with empty port", Obstacle::kNone, "data", "127.0.0.1:", "can't bind 127.0.0.1:"},
      {"port out of range", Obstacle::kNone, "data", "127.0.0.1:65536", "can't bind 127.0.0.1:65536"},
      {"IPv6 literal without port", Obstacle::kNone, "data", "[::1]", "can't bind [::1]"},
      {"host that does not resolve", Obstacle::kNone, "data", "no-such-host.invalid:80",
       "can't bind no-such-host.invalid:80"},
      {"port already in use", Obstacle::kPortTaken, "data", "127.0.0.1:{port}", "can't bind 127.0.0.1:{port}",
       "Address already in use"},
      {"empty address", Obstacle::kNone, "data", "", "can't bind "},
      {"Unix socket without a path", Obstacle::kNone, "data", "unix:", "can't bind unix:", "invalid socket address"},
      {"Unix socket in a missing directory", Obstacle::kNone, "data", "unix:no-such-dir/s.sock",
       "can't bind unix:no-such-dir/s.sock", "No such file or directory"},
      {"metrics address on a Unix socket", Obstacle::kNone, "data", "127.0.0.1:0", "can't bind unix:m.sock",
       "invalid socket address", std::nullopt, "unix:m.sock"},
      {"a trusted proxy that is not an address", Obstacle::kNone, "data", "127.0.0.1:0", "bad STROV_TRUSTED_PROXIES",
       "not an address or prefix: nginx", "127.0.0.1, nginx"},
      // The metrics address as strictly as the main one, after it.
      {"metrics port already in use", Obstacle::kPortTaken, "data", "127.0.0.1:0", "can't bind 127.0.0.1:{port}",
       "Address already in use", std::nullopt, "127.0.0.1:{port}"},
      {"metrics address without port", Obstacle::kNone, "data", "127.0.0.1:0", "can't bind [::1]", "", std::nullopt,
       "[::1]"},
      {"metrics host that does not resolve", Obstacle::kNone, "data", "127.0.0.1:0", "can't bind no-such-host.invalid:9",
       "", std::nullopt, "no-such-host.invalid:9"},
      {"main address fails first", Obstacle::kPortTaken, "data", "127.0.0.1:{port}", "can't bind 127.0.0.1:{port}",
       "Address already in use", std::nullopt, "127.0.0.1"},
      // An origin with a path would never match; "null" would let in every sandboxed page.
      {"an allowed origin with a path", Obstacle::kNone, "data", "127.0.0.1:0", "bad STROV_ALLOWED_ORIGINS",
       "not an origin (scheme://host[:port]): https://game.example/", std::nullopt, std::nullopt,
       "https://ok.example, https://game.example/"},
      {"an allowed origin null", Obstacle::kNone, "data", "127.0.0.1:0", "bad STROV_ALLOWED_ORIGINS",
       "not an origin (scheme://host[:port]): null", std::nullopt, std::nullopt, "null"},
      // "*" is a whole entry of its own: no pattern of origins.
      {"an allowed origin with a wildcard", Obstacle::kNone, "data", "127.0.0.1:0", "bad STROV_ALLOWED_ORIGINS",
       "not an origin (scheme://host[:port]): https://*.example", std::nullopt, std::nullopt,
       "*, https://*.example"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PortHolder held;
    switch (c.obstacle) {
      case Obstacle::kNone:
      case Obstacle::kPortTaken:
        break;
      case Obstacle::kWorldsIsAFile:
        fs::create_directories(dir.path / c.data_dir);
        write_file(dir.path / c.data_dir / "worlds");
        break;
      case Obstacle::kDataDirIsAFile:
        write_file(dir.path / c.data_dir);
        break;
      case Obstacle::kParentIsAFile:
        write_file(dir.path / "file");
        break;
      case Obstacle::kParentIsADanglingLink:
        fs::create_symlink("nowhere", dir.path / "gone");
        break;
      case Obstacle::kDataDirOpenToOthers:
      case Obstacle::kDataDirStickyForOthers:
        fs::create_directories(dir.path / c.data_dir);
        fs::permissions(dir.path / c.data_dir,
                        fs::perms(c.obstacle == Obstacle::kDataDirOpenToOthers ? 0777 : 01733));
        break;
      case Obstacle::kWorldsOpenToOthers:
        fs::create_directories(dir.path / c.data_dir / "worlds");
        fs::permissions(dir.path / c.data_dir / "worlds", fs::perms(0703));
        break;
    }
    const std::string addr = with_port(c.addr, held.port);
    ServerEnv env{c.data_dir, addr, dir.path};
    if (c.trusted_proxies) env.extra_env.push_back("STROV_TRUSTED_PROXIES=" + *c.trusted_proxies);
    if (c.metrics_addr) env.extra_env.push_back("STROV_METRICS_ADDR=" + with_port(*c.metrics_addr, held.port));
    if (c.allowed_origins) env.extra_env.push_back("STROV_ALLOWED_ORIGINS=" + *c.allowed_origins);
    ServerProcess process(env);
    ASSERT_EQ(process.wait_exit(10s), kFatalStatus) << process.stderr_text();

    const std::string report = process.stderr_text();
    const std::string prefix = "orvex-strov: fatal: " + with_port(c.message, held.port) + ": ";
    EXPECT_TRUE(report.starts_with(prefix)) << report;
    EXPECT_GT(report.size(), prefix.size() + 1) << "no description after the fixed text: " << report;
    EXPECT_TRUE(report.ends_with("\n")) << report;
    EXPECT_EQ(report.find('\n'), report.size() - 1) << "more than one line: " << report;
    EXPECT_EQ(report.find("listening on"), std::string::npos) << report;
    EXPECT_NE(report.find(c.description_contains), std::string::npos) << report;
    EXPECT_EQ(process.stdout_text(), "");
    if (c.obstacle == Obstacle::kNone || c.obstacle == Obstacle::kPortTaken) {
      EXPECT_TRUE(fs::is_directory(dir.path / c.data_dir / "worlds")) << "directories are made before binding";
    }
  }
}

// A fatal start-up on a locked data directory: the one report line, status
// 101, no banner, nothing on standard output.
void expect_lock_refused(ServerProcess& process, const fs::path& data_dir) {
  // ASSERT returns only from this helper, not from the calling test, which goes on with its own
  // checks.
  ASSERT_EQ(process.wait_exit(10s), kFatalStatus) << process.stderr_text();
  // The report quotes the path as the server was given it, so callers must pass the same directory
  // text as in the server's environment.
  const std::string lock_file = (data_dir / "orvex-strov.lock").string();
  EXPECT_EQ(process.stderr_text(), "orvex-strov: fatal: can't lock data dir: another process holds " + lock_file + "\n");
  EXPECT_EQ(process.stdout_text(), "");
}

// Two servers on one directory would each keep accounts of their own and
// overwrite each other's in users.json.
TEST(Startup, SecondServerOnTheSameDataDirExits101AndTheFirstKeepsServing) {
  TestServer first;
  ASSERT_EQ(api_call(first.port, "POST", "/api/signup", credentials_body("first", "pw12")).status, 200);
  // Taken before the second server starts, so that any write by it, even one that kept the
  // accounts valid, would show as a difference.
  const std::string users_before = read_whole_file(first.data_dir() / "users.json").bytes;

  // The second server gets a free port of its own; with the first one's port, the start could also
  // fail for an address in use and the lock would not be what is tested.
  ServerProcess second(ServerEnv{first.data_dir().string(), "127.0.0.1:" + std::to_string(free_loopback_port()),
                                 first.dir.path});
  expect_lock_refused(second, first.data_dir());
  EXPECT_EQ(read_whole_file(first.data_dir() / "users.json").bytes, users_before);

  // A new signup makes the first server write users.json again after the refused start, and the
  // file must then hold both the old and the new account.
  ASSERT_EQ(api_call(first.port, "POST", "/api/signup", credentials_body("later", "pw12")).status, 200);
  EXPECT_EQ(api_call(first.port, "POST", "/api/login", credentials_body("first", "pw12")).status, 200);
  const std::string users_after = read_whole_file(first.data_dir() / "users.json").bytes;
  EXPECT_NE(users_after.find("\"first\""), std::string::npos) << users_after;
  EXPECT_NE(users_after.find("\"later\""), std::string::npos) << users_after;
}

// The kernel drops a flock with the last descriptor of its file, however the
// process ends: SIGKILL leaves nothing stale behind.
TEST(Startup, KilledServerLeavesNoStaleLock) {
  TestServer first;
  ASSERT_EQ(api_call(first.port, "POST", "/api/signup", credentials_body("kept", "pw12")).status, 200);
  first.process->send_signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal number, so SIGKILL, which is 9, gives
  // 137.
  ASSERT_EQ(first.process->wait_exit(5s), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(first.data_dir() / "orvex-strov.lock")) << "the file stays, the lock does not";

  const std::uint16_t port = free_loopback_port();
  // Runs on the directory of the killed server, which `first` keeps in existence until the test
  // ends. The login below shows that the stored account was read back, and the signup that new
  // ones are accepted.
  ServerProcess next(ServerEnv{first.data_dir().string(), "127.0.0.1:" + std::to_string(port), first.dir.path});
  ASSERT_TRUE(next.wait_for_banner()) << next.stderr_text();
  EXPECT_EQ(api_call(port, "POST", "/api/login", credentials_body("kept", "pw12")).status, 200);
  EXPECT_EQ(api_call(port, "POST", "/api/signup", credentials_body("new", "pw12")).status, 200);
}

// Any other process may take the same lock (lock_data_dir) while it works on
// the directory; the server then refuses to start before it reads
// users.json, so an unusable file is not even set aside.
TEST(Startup, LockHeldByAnotherToolStopsStartupBeforeUsersJsonIsRead) {
  TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data / "worlds");
  // Deliberately not parseable: a server that got as far as reading it would set it aside, which
  // the directory listing below would reveal.
  std::ofstream(data / "users.json") << "not accounts";
  // This process now holds the lock. It is kept in an optional so that it can be released in the
  // middle of the test, by reset, rather than at the end of the scope.
  std::optional<DataDirLocking> tool = lock_data_dir(data);
  ASSERT_FALSE(tool->error) << tool->error.message();

  const std::uint16_t port = free_loopback_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  {
    ServerProcess refused(ServerEnv{data.string(), addr, dir.path});
    expect_lock_refused(refused, data);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the exact comparison.
  std::sort(names.begin(), names.end());
  // Exactly these three names: a copy set aside or a leftover temporary file would add a fourth.
  EXPECT_EQ(names, (std::vector<std::string>{"orvex-strov.lock", "users.json", "worlds"}));

  // The lock has to be gone before the next start, which would otherwise be refused like the one
  // above. That start then succeeds although users.json still holds no valid accounts.
  tool.reset();
  ServerProcess started(ServerEnv{data.string(), addr, dir.path});
  ASSERT_TRUE(started.wait_for_banner()) << started.stderr_text();
  expect_ping_answers(port);
}

}  // namespace
}  // namespace strov::test
