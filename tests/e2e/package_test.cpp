// The Debian package made by cpack from this build, installed with dpkg on
// this machine and purged again: its programs run, its postinst made the
// system user and the owner-only data directory, and a purge leaves nothing
// behind, except a data directory that holds accounts, which it keeps with
// its owner. Root only; it skips on a machine that has the package, the
// user or the directory already, so as to change nothing there.

#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "files/file_read.h"
#include "os/build_info.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDataDir = "/var/lib/orvex-strov";
const fs::path kUnit = "/lib/systemd/system/orvex-strov.service";

bool package_installed() {
  const ProgramOutput query = run_program({"/usr/bin/dpkg-query", {"-W", "-f=${Status}", "orvex-strov"}, std::nullopt, "/"});
  return query.out.find("installed") != std::string::npos && query.out.find("not-installed") == std::string::npos;
}

bool user_exists() { return ::getpwnam("orvex-strov") != nullptr; }
bool group_exists() { return ::getgrnam("orvex-strov") != nullptr; }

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

// Whatever the test leaves installed goes, also when an assertion failed.
struct Cleanup {
  ~Cleanup() {
    if (package_installed()) dpkg({"--purge", "orvex-strov"});
    if (fs::exists(kDataDir)) fs::remove_all(kDataDir);
    if (user_exists()) run_program({"/usr/sbin/deluser", {"--system", "--quiet", "orvex-strov"}, std::nullopt, "/"});
    if (group_exists()) run_program({"/usr/sbin/delgroup", {"--system", "--quiet", "orvex-strov"}, std::nullopt, "/"});
  }
};

TEST(Package, InstallsRunsAndPurgesWithoutATrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  if (!fs::exists("/usr/bin/dpkg") || !fs::exists("/usr/bin/dpkg-shlibdeps")) {
    GTEST_SKIP() << "dpkg-dev is not installed (scripts/install-deps installs it)";
  }
  if (package_installed() || user_exists() || group_exists() || fs::exists(kDataDir)) {
    GTEST_SKIP() << "this machine has orvex-strov installed, its user or " << kDataDir << ": the test would change them";
  }
  TempDir dir;
  const ProgramOutput packed = run_program(
      {STROV_CPACK_COMMAND, {"-G", "DEB", "--config", std::string(STROV_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                             dir.path.string()}, std::nullopt, dir.path});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  fs::path deb_file;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    if (entry.path().extension() == ".deb") deb_file = entry.path();
  }
  ASSERT_FALSE(deb_file.empty()) << packed.out;
  EXPECT_TRUE(deb_file.filename().string().starts_with("orvex-strov_" + std::string(build_version()) + "_"))
      << deb_file;

  Cleanup cleanup;
  const ProgramOutput installed = dpkg({"-i", deb_file.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const ProgramOutput version = run_program({"/usr/bin/orvex-strov", {"--version"}, std::nullopt, "/"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvex-strov " + std::string(build_version()) + " (" + std::string(build_commit()) + ")\n");
  const ProgramOutput help = run_program({"/usr/bin/orvex-strov-admin", {"--help"}, std::nullopt, "/"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: orvex-strov-admin"), std::string::npos) << help.out;
  EXPECT_NE(read_whole_file(kUnit).bytes.find("\nExecStart=/usr/bin/orvex-strov\n"), std::string::npos);
  EXPECT_TRUE(fs::exists("/usr/share/doc/orvex-strov/examples/nginx-orvex-strov.conf"));

  const passwd* user = ::getpwnam("orvex-strov");
  ASSERT_NE(user, nullptr) << "postinst made no user";
  const uid_t uid = user->pw_uid;
  EXPECT_LT(uid, 1000u) << "not a system user";
  struct stat data {};
  ASSERT_EQ(::stat(kDataDir.c_str(), &data), 0);
  EXPECT_TRUE(S_ISDIR(data.st_mode));
  EXPECT_EQ(data.st_mode & 07777, 0700u);
  EXPECT_EQ(data.st_uid, uid);

  // Again over itself, as an upgrade runs it: the same user, nothing refused.
  const ProgramOutput again = dpkg({"-i", deb_file.string()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(::getpwnam("orvex-strov")->pw_uid, uid);

  const ProgramOutput purged = dpkg({"--purge", "orvex-strov"});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_FALSE(package_installed());
  for (const fs::path& gone : {fs::path("/usr/bin/orvex-strov"), fs::path("/usr/bin/orvex-strov-admin"), kUnit,
                               fs::path("/usr/share/doc/orvex-strov"), kDataDir}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(user_exists());
  EXPECT_FALSE(group_exists());

  // A directory with accounts in it outlives a purge, and so does its owner.
  ASSERT_EQ(dpkg({"-i", deb_file.string()}).status, 0);
  std::ofstream(kDataDir / "users.json") << "{}";
  const ProgramOutput kept = dpkg({"--purge", "orvex-strov"});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_FALSE(fs::exists("/usr/bin/orvex-strov"));
  EXPECT_TRUE(fs::exists(kDataDir / "users.json"));
  EXPECT_TRUE(user_exists());
  EXPECT_NE(kept.err.find("kept /var/lib/orvex-strov"), std::string::npos) << kept.err;
}

}  // namespace
}  // namespace strov::test
