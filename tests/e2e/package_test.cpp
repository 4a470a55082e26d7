// The Debian package made by cpack from this build, installed with dpkg on
// this machine and purged again: its programs run, its postinst made the
// system user, the proxy's group (with www-data in it) and the owner-only
// data directory, and a purge leaves nothing behind, except a data
// directory that holds accounts or worlds, which it keeps with its owner,
// also through a link; what a server leaves by itself (the lock, a dead
// control socket) is no data. A person's account of the service's name, or
// a group of the proxy's group's name, is never taken over. Root only; it
// skips on a machine that has the package, the user, its groups or the
// directory already, so as to change nothing there. The database drop-in's
// own set-up of /etc/orvex-strov, run as written, lets the service's user
// start on a database reached with verify-full, and keeps the secret from it.

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/file_read.h"
#include "os/build_info.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDataDir = "/var/lib/orvex-strov";
const fs::path kUnit = "/lib/systemd/system/orvex-strov.service";
const std::string kProxyGroup = "orvex-strov-proxy";
const fs::path kEtcDir = "/etc/orvex-strov";
const fs::path kDropIn = "/usr/share/doc/orvex-strov/examples/orvex-strov-database.conf";

bool package_installed() {
  const ProgramOutput query = run_program({"/usr/bin/dpkg-query", {"-W", "-f=${Status}", "orvex-strov"}, std::nullopt, "/"});
  return query.out.find("installed") != std::string::npos && query.out.find("not-installed") == std::string::npos;
}

bool user_exists() { return ::getpwnam("orvex-strov") != nullptr; }
bool group_exists(const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; }
bool any_group_exists() { return group_exists("orvex-strov") || group_exists(kProxyGroup); }

bool is_member(const std::string& group_name, const std::string& user) {
  const struct group* entry = ::getgrnam(group_name.c_str());
  if (entry == nullptr) return false;
  for (char** member = entry->gr_mem; *member != nullptr; ++member) {
    if (user == *member) return true;
  }
  return false;
}

// dpkg with `args`, again for a while when another dpkg or apt holds its lock.
ProgramOutput dpkg(std::vector<std::string> args) {
  ProgramOutput run;
  for (int attempt = 0; attempt < 60; ++attempt) {
    run = run_program({"/usr/bin/dpkg", args, std::nullopt, "/"});
    if (run.status == 0 || run.err.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  return run;
}

ProgramOutput system_tool(const std::string& tool, std::vector<std::string> args) {
  return run_program({"/usr/sbin/" + tool, std::move(args), std::nullopt, "/"});
}

// The package, its user, its groups and its data directory (or link) gone,
// whatever a test left; a person's account of that name too (userdel, as
// deluser --system leaves one alone).
void remove_everything() {
  if (package_installed()) dpkg({"--purge", "orvex-strov"});
  std::error_code ignored;
  if (fs::is_symlink(kDataDir, ignored)) fs::remove(kDataDir, ignored);
  fs::remove_all(kDataDir, ignored);
  if (user_exists()) system_tool("userdel", {"orvex-strov"});
  for (const std::string& name : {std::string("orvex-strov"), kProxyGroup}) {
    if (group_exists(name)) system_tool("groupdel", {name});
  }
}

struct Cleanup {
  ~Cleanup() { remove_everything(); }
};

// The .deb of this build, packed once for every test here.
class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/dpkg") || !fs::exists("/usr/bin/dpkg-shlibdeps")) return;
    if (package_installed() || user_exists() || any_group_exists() || fs::exists(fs::symlink_status(kDataDir))) return;
    deb_dir_ = std::make_unique<TempDir>();
    packed_ = run_program({STROV_CPACK_COMMAND,
                           {"-G", "DEB", "--config", std::string(STROV_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                            deb_dir_->path.string()},
                           std::nullopt, deb_dir_->path});
    for (const auto& entry : fs::directory_iterator(deb_dir_->path)) {
      if (entry.path().extension() == ".deb") deb_file_ = entry.path();
    }
  }
  static void TearDownTestSuite() { deb_dir_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
    if (!fs::exists("/usr/bin/dpkg") || !fs::exists("/usr/bin/dpkg-shlibdeps")) {
      GTEST_SKIP() << "dpkg-dev is not installed (scripts/install-deps installs it)";
    }
    if (!deb_dir_ || package_installed() || user_exists() || any_group_exists() ||
        fs::exists(fs::symlink_status(kDataDir))) {
      GTEST_SKIP() << "this machine has orvex-strov installed, its user, its groups or " << kDataDir
                   << ": the test would change them";
    }
    ASSERT_EQ(packed_.status, 0) << packed_.out << packed_.err;
    ASSERT_FALSE(deb_file_.empty()) << packed_.out;
  }

  static std::string deb() { return deb_file_.string(); }

 private:
  static inline std::unique_ptr<TempDir> deb_dir_;
  static inline ProgramOutput packed_;
  static inline fs::path deb_file_;
};

// A socket file with nothing listening on it, as a killed server leaves.
void leave_dead_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(fs::is_socket(path)) << path;
}

// What a server leaves in a data directory it has run on, holding nothing.
void leave_server_leftovers(const fs::path& dir) {
  fs::create_directories(dir / "worlds");
  std::ofstream(dir / "orvex-strov.lock");
  leave_dead_socket(dir / "orvex-strov.control");
}

TEST_F(Package, InstallsRunsAndPurgesWithoutATrace) {
  EXPECT_TRUE(fs::path(deb()).filename().string().starts_with("orvex-strov_" + std::string(build_version()) + "-1_"))
      << deb();
  Cleanup cleanup;
  const ProgramOutput installed = dpkg({"-i", deb()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const ProgramOutput version = run_program({"/usr/bin/orvex-strov", {"--version"}, std::nullopt, "/"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvex-strov " + std::string(build_version()) + " (" + std::string(build_commit()) + ")\n");
  const ProgramOutput help = run_program({"/usr/bin/orvex-strov-admin", {"--help"}, std::nullopt, "/"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: orvex-strov-admin"), std::string::npos) << help.out;
  const std::string unit = read_whole_file(kUnit).bytes;
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/orvex-strov\n"), std::string::npos);
  EXPECT_TRUE(fs::exists("/usr/share/doc/orvex-strov/examples/nginx-orvex-strov.conf"));
  for (const char* recipe : {"README.md", "two-node.yml", "three-node.yml", "patroni.env.example", "etcd.default"}) {
    EXPECT_TRUE(fs::exists(fs::path("/usr/share/doc/orvex-strov/examples/patroni") / recipe)) << recipe;
  }
  // The licence as Debian policy puts it: a machine-readable copyright,
  // uncompressed, naming the licence the repository carries, and the
  // package's changelog compressed, its first entry this build's version
  // (revision 1).
  const std::string copyright = read_whole_file("/usr/share/doc/orvex-strov/copyright").bytes;
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos) << copyright;
  const ProgramOutput changelog = run_program({"/bin/gzip", {"-dc", "/usr/share/doc/orvex-strov/changelog.Debian.gz"},
                                               std::nullopt, "/"});
  EXPECT_EQ(changelog.status, 0) << changelog.err;
  EXPECT_TRUE(changelog.out.starts_with("orvex-strov (" + std::string(build_version()) + "-1) "))
      << changelog.out;
  const ProgramOutput upstream =
      run_program({"/bin/gzip", {"-dc", "/usr/share/doc/orvex-strov/changelog.gz"}, std::nullopt, "/"});
  EXPECT_EQ(upstream.status, 0) << upstream.err;
  EXPECT_NE(upstream.out.find("\n## " + std::string(build_version()) + " "), std::string::npos) << upstream.out;
  EXPECT_NE(upstream.out.find("\n## Upgrade notes\n"), std::string::npos) << upstream.out;

  const passwd* user = ::getpwnam("orvex-strov");
  ASSERT_NE(user, nullptr) << "postinst made no user";
  const uid_t uid = user->pw_uid;
  EXPECT_LT(uid, 1000u) << "not a system user";
  // The unit's group, the socket's, is the one the package made, a system
  // group whose one member is nginx's user; no one else is put in it.
  EXPECT_NE(unit.find("\nGroup=" + kProxyGroup + "\n"), std::string::npos) << unit;
  const struct group* proxy = ::getgrnam(kProxyGroup.c_str());
  ASSERT_NE(proxy, nullptr) << "postinst made no group " << kProxyGroup;
  const gid_t proxy_gid = proxy->gr_gid;
  EXPECT_LT(proxy_gid, 1000u) << "not a system group";
  if (::getpwnam("www-data") != nullptr) {
    EXPECT_TRUE(is_member(kProxyGroup, "www-data"));
    std::vector<std::string> members;
    for (char** member = ::getgrnam(kProxyGroup.c_str())->gr_mem; *member != nullptr; ++member) members.push_back(*member);
    EXPECT_EQ(members, std::vector<std::string>{"www-data"});
  }
  EXPECT_FALSE(is_member("www-data", "orvex-strov"));
  struct stat data {};
  ASSERT_EQ(::stat(kDataDir.c_str(), &data), 0);
  EXPECT_TRUE(S_ISDIR(data.st_mode));
  EXPECT_EQ(data.st_mode & 07777, 0700u);
  EXPECT_EQ(data.st_uid, uid);
  EXPECT_EQ(data.st_gid, proxy_gid);

  // Again over itself, as an upgrade runs it: the same user and group, nothing refused.
  const ProgramOutput again = dpkg({"-i", deb()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(::getpwnam("orvex-strov")->pw_uid, uid);
  EXPECT_EQ(::getgrnam(kProxyGroup.c_str())->gr_gid, proxy_gid);

  const ProgramOutput purged = dpkg({"--purge", "orvex-strov"});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  // Removing the user says nothing: without cron, deluser's skipped-crontab line is only noise.
  EXPECT_EQ(purged.err.find("crontab"), std::string::npos) << purged.err;
  EXPECT_EQ(purged.out.find("crontab"), std::string::npos) << purged.out;
  EXPECT_FALSE(package_installed());
  for (const fs::path& gone : {fs::path("/usr/bin/orvex-strov"), fs::path("/usr/bin/orvex-strov-admin"), kUnit,
                               fs::path("/usr/share/doc/orvex-strov"), kDataDir}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(user_exists());
  EXPECT_FALSE(any_group_exists());
}

// What a purge finds in the data directory, or behind a link put in its
// place, and what it must do: never leave a file whose owner's id it gave
// up, and never count the server's own leftovers as data.
TEST_F(Package, APurgeKeepsDataWithItsOwnerAndNothingElse) {
  TempDir elsewhere;  // where a link leads
  const fs::path moved = elsewhere.path / "orvex-data";
  const auto link_to_moved = [&](const std::function<void(const fs::path&)>& fill) {
    fs::remove_all(moved);
    fs::create_directories(moved);
    fill(moved);
    // Moved there by the operator, owner and all.
    const passwd* user = ::getpwnam("orvex-strov");
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown(moved.c_str(), user->pw_uid, user->pw_gid), 0);
    fs::remove_all(kDataDir);
    fs::create_directory_symlink(moved, kDataDir);
  };
  struct Case {
    std::string name;
    std::function<void()> prepare;  // after the install
    bool kept;                      // the data, the link if any, the user and its groups
    std::string said;               // on standard error; "" for nothing
  };
  const std::vector<Case> cases = {
      {"the lock, a dead control socket, an empty worlds/", [] { leave_server_leftovers(kDataDir); }, false, ""},
      {"an accounts file", [] { std::ofstream(kDataDir / "users.json") << "{}"; }, true, "kept /var/lib/orvex-strov,"},
      {"a world and a dead control socket",
       [] {
         leave_server_leftovers(kDataDir);
         std::ofstream(kDataDir / "worlds" / "ada.json") << "[]";
       },
       true, "kept /var/lib/orvex-strov,"},
      {"a half-written accounts file", [] { std::ofstream(kDataDir / "users.json.tmp") << "{\"ad"; }, true,
       "kept /var/lib/orvex-strov,"},
      {"a link to a directory with accounts",
       [&] {
         link_to_moved([](const fs::path& dir) {
           leave_server_leftovers(dir);
           std::ofstream(dir / "users.json") << "{}";
         });
       },
       true, "kept /var/lib/orvex-strov (a link to " + moved.string() + ")"},
      {"a link to a directory the server left empty", [&] { link_to_moved(leave_server_leftovers); }, false, ""},
  };
  Cleanup cleanup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_everything();
    const ProgramOutput installed = dpkg({"-i", deb()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    c.prepare();
    const bool linked = fs::is_symlink(kDataDir);
    const fs::path files = linked ? moved : kDataDir;
    const std::vector<fs::path> before = [&] {
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(files)) found.push_back(entry.path());
      return found;
    }();

    const ProgramOutput purged = dpkg({"--purge", "orvex-strov"});
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    EXPECT_FALSE(package_installed());
    if (c.kept) {
      for (const fs::path& path : before) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
      EXPECT_EQ(fs::is_symlink(kDataDir), linked);
      EXPECT_TRUE(user_exists());
      EXPECT_TRUE(group_exists("orvex-strov") && group_exists(kProxyGroup));
      struct stat data {};
      ASSERT_EQ(::stat(files.c_str(), &data), 0);
      ASSERT_TRUE(user_exists());
      EXPECT_EQ(data.st_uid, ::getpwnam("orvex-strov")->pw_uid) << "the kept directory's owner is the kept user";
      EXPECT_NE(purged.err.find(c.said), std::string::npos) << purged.err;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(kDataDir)));
      EXPECT_FALSE(fs::exists(files));
      EXPECT_FALSE(user_exists());
      EXPECT_FALSE(any_group_exists());
      EXPECT_EQ(purged.err.find("orvex-strov:"), std::string::npos) << purged.err;
    }
  }
}

// A person's login of the service's name, or a group of the proxy's group's
// name made by hand, before the package: the install fails saying why, and
// leaves it as it was, with no data directory; the purge of the
// half-installed package removes none of it either.
TEST_F(Package, RefusesToTakeAPersonsAccountOrGroup) {
  struct Case {
    std::string kind;  // as the refusal names it
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    std::function<std::optional<unsigned>()> id;  // none once gone
  };
  const auto uid_of = [](const char* name) -> std::optional<unsigned> {
    const passwd* entry = ::getpwnam(name);
    return entry ? std::optional<unsigned>(entry->pw_uid) : std::nullopt;
  };
  const auto gid_of = [](const std::string& name) -> std::optional<unsigned> {
    const struct group* entry = ::getgrnam(name.c_str());
    return entry ? std::optional<unsigned>(entry->gr_gid) : std::nullopt;
  };
  const Case cases[] = {
      {"user", "orvex-strov", "useradd", {"--user-group", "--shell", "/bin/sh", "orvex-strov"},
       [&] { return uid_of("orvex-strov"); }},
      {"group", kProxyGroup, "groupadd", {kProxyGroup}, [&] { return gid_of(kProxyGroup); }},
  };
  Cleanup cleanup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    remove_everything();
    const ProgramOutput made = system_tool(c.tool, c.args);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::optional<unsigned> id = c.id();
    ASSERT_TRUE(id);
    ASSERT_GE(*id, 1000u) << c.tool << " gave a system id; the test needs a person's";

    const ProgramOutput installed = dpkg({"-i", deb()});
    EXPECT_NE(installed.status, 0) << installed.out << installed.err;
    EXPECT_NE(installed.err.find("orvex-strov: a " + c.kind + " named " + c.name + " exists already with id " +
                                 std::to_string(*id) + ", which is not a system " + c.kind),
              std::string::npos)
        << installed.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(kDataDir))) << "a directory was made for it";

    const ProgramOutput purged = dpkg({"--purge", "orvex-strov"});
    EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
    EXPECT_FALSE(package_installed());
    EXPECT_EQ(c.id(), id) << "the purge removed or changed it";
  }
}

// Runs `script` with /bin/sh in `dir`; fails the test with its output otherwise.
void run_shell(const std::string& script, const fs::path& dir) {
  const ProgramOutput run = run_program({"/bin/sh", {"-ec", script}, std::nullopt, dir});
  ASSERT_EQ(run.status, 0) << script << "\n" << run.out << run.err;
}

// A CA and a certificate for "localhost" signed by it, in `dir`: ca.pem,
// server.crt and server.key.
void make_certificates(const fs::path& dir) {
  run_shell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=strov-test-ca "
      "-keyout ca.key -out ca.pem 2>/dev/null\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr 2>/dev/null\n"
      "printf 'subjectAltName=DNS:localhost\\n' > san.cnf\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.cnf "
      "-out server.crt 2>/dev/null\n",
      dir);
}

// The drop-in's commented commands that make /etc/orvex-strov, as an
// operator would paste them: each "#   install ..." line, its comment cut.
std::string etc_layout_commands(const std::string& drop_in) {
  std::string commands;
  std::size_t start = 0;
  for (auto end = drop_in.find('\n'); end != std::string::npos; end = drop_in.find('\n', start)) {
    std::string line = drop_in.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("#   install ")) continue;
    line = line.substr(4);
    if (const auto comment = line.find(" #"); comment != std::string::npos) line.resize(comment);
    commands += line + "\n";
  }
  return commands;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The unit's user and group, as systemd starts them, in front of `program`,
// with the home systemd gives it (libpq looks there for a client certificate).
std::vector<std::string> as_service_user(std::vector<std::string> program) {
  std::vector<std::string> args = {"--reuid=orvex-strov", "--regid=" + kProxyGroup, "--init-groups",
                                   "/usr/bin/env", "HOME=" + kDataDir.string()};
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

// The package's user started on a database with the drop-in's /etc layout:
// the certificate the server opens itself, the secret only systemd (root)
// reads. A directory the service's user cannot enter, as an earlier comment
// advised, is a failed start naming the certificate.
TEST_F(Package, TheServiceUserStartsOnTheDropInsEtcLayout) {
  if (fs::exists(fs::symlink_status(kEtcDir))) GTEST_SKIP() << kEtcDir << " exists: the test would change it";
  if (!fs::exists("/usr/bin/openssl") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs openssl and setpriv";
  Cleanup cleanup;
  struct RemoveEtc {
    ~RemoveEtc() { fs::remove_all(kEtcDir); }
  } remove_etc;
  const ProgramOutput installed = dpkg({"-i", deb()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // PostgreSQL with TLS, its key the server's user's alone.
  TempDir certs;
  ASSERT_NO_FATAL_FAILURE(make_certificates(certs.path));
  PostgresServer database;
  fs::permissions(certs.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const passwd* postgres = ::getpwnam("postgres");
  ASSERT_NE(postgres, nullptr);
  ASSERT_EQ(::chown((certs.path / "server.key").c_str(), postgres->pw_uid, postgres->pw_gid), 0);
  fs::permissions(certs.path / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  database.run_as_superuser("ALTER SYSTEM SET ssl_cert_file = '" + (certs.path / "server.crt").string() + "'");
  database.run_as_superuser("ALTER SYSTEM SET ssl_key_file = '" + (certs.path / "server.key").string() + "'");
  database.run_as_superuser("ALTER SYSTEM SET ssl = on");
  database.stop();
  database.start();

  fs::copy_file(certs.path / "ca.pem", certs.path / "db-ca.pem");
  const std::string commands = etc_layout_commands(read_whole_file(kDropIn).bytes);
  ASSERT_NE(commands.find("install -d"), std::string::npos) << "the drop-in no longer says how to make " << kEtcDir;
  ASSERT_NO_FATAL_FAILURE(run_shell(commands, certs.path));
  EXPECT_EQ(mode_of(kEtcDir), 0755u);
  EXPECT_EQ(mode_of(kEtcDir / "db-ca.pem"), 0644u);
  EXPECT_EQ(mode_of(kEtcDir / "database.env"), 0600u);
  const std::string url_line = "STROV_DATABASE_URL=postgresql://" + std::string(PostgresServer::kRole) + ":" +
                               std::string(PostgresServer::kPassword) + "@localhost:" +
                               std::to_string(database.port()) + "/" + std::string(PostgresServer::kDatabase) +
                               "?sslmode=verify-full&sslrootcert=" + (kEtcDir / "db-ca.pem").string();
  std::ofstream(kEtcDir / "database.env") << url_line << "\n";  // as root, as the operator edits it
  EXPECT_EQ(mode_of(kEtcDir / "database.env"), 0600u);

  // systemd reads the secret as root and hands it over in the environment.
  const std::string environment_file = read_whole_file(kEtcDir / "database.env").bytes;
  const auto start_server = [&](std::uint16_t port) {
    ServerEnv env{kDataDir.string(), "127.0.0.1:" + std::to_string(port), "/"};
    env.binary = "/usr/bin/setpriv";
    env.arguments = as_service_user({"/usr/bin/orvex-strov"});
    env.extra_env.push_back(environment_file.substr(0, environment_file.find('\n')));
    return std::make_unique<ServerProcess>(env);
  };
  {
    const std::uint16_t port = free_loopback_port();
    const auto server = start_server(port);
    ASSERT_TRUE(server->wait_for_banner(30s)) << server->stderr_text();
    const HttpResponse signed_up = api_call(port, "POST", "/api/signup", credentials_body("ada", "pw12"));
    EXPECT_EQ(signed_up.status, 200) << signed_up.body << server->stderr_text();
    const HttpResponse me = api_call(port, "GET", "/api/me", std::nullopt, session_cookie_of(signed_up));
    EXPECT_EQ(me.status, 200) << me.body;
  }
  const ProgramOutput peek = run_program(
      {"/usr/bin/setpriv", as_service_user({"/bin/cat", (kEtcDir / "database.env").string()}), std::nullopt, "/"});
  EXPECT_NE(peek.status, 0) << "the service's user read the secret";
  EXPECT_EQ(peek.out, "");

  fs::permissions(kEtcDir, fs::perms::owner_all);
  const auto shut_out = start_server(free_loopback_port());
  ASSERT_EQ(shut_out->wait_exit(30s), 101) << shut_out->stderr_text();
  EXPECT_NE(shut_out->stderr_text().find("root certificate file"), std::string::npos) << shut_out->stderr_text();
}

}  // namespace
}  // namespace strov::test
