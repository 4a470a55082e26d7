// `cmake --install` into a prefix of the test's own: the systemd unit it
// writes names the server under that prefix, and systemd's own checker
// accepts it with no warning (an unknown or misspelt setting is one) and
// rates its exposure as low as it stands now; the checker fails a unit whose
// ExecStart is no executable. And the server under the /proc the unit gives
// it (only its own process, no system-wide files) still reports its figures.

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "files/file_read.h"
#include "os/build_info.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;

TEST(Install, TheUnitNamesTheServerUnderTheInstallPrefix) {
  const std::optional<fs::path> analyze = program_on_path("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: the unit cannot be checked here";
  TempDir prefix;
  const ProgramOutput installed =
      run_program({STROV_CMAKE_COMMAND, {"--install", STROV_BUILD_DIR, "--prefix", prefix.path.string()}, std::nullopt,
                   prefix.path});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const fs::path server = prefix.path / "bin" / "orvex-strov";
  const fs::path unit = prefix.path / "lib" / "systemd" / "system" / "orvex-strov.service";
  EXPECT_NE(read_whole_file(unit).bytes.find("\nExecStart=" + server.string() + "\n"), std::string::npos)
      << read_whole_file(unit).bytes;
  const ProgramOutput version = run_program({server.string(), {"--version"}, std::nullopt, prefix.path});
  EXPECT_EQ(version.out, "orvex-strov " + std::string(build_version()) + " (" + std::string(build_commit()) + ")\n");

  const ProgramRun verify{analyze->string(), {"verify", unit.string()}, std::nullopt, prefix.path};
  const ProgramOutput sound = run_program(verify);
  EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
  // systemd ignores a setting it cannot read, with a warning only.
  EXPECT_EQ(sound.err, "") << "systemd-analyze verify warned";
  // 1.5 of 10: what is left is listed, with why, in the unit itself.
  const ProgramOutput exposure = run_program(
      {analyze->string(), {"security", "--offline=yes", "--threshold=15", unit.string()}, std::nullopt, prefix.path});
  EXPECT_EQ(exposure.status, 0) << exposure.out << exposure.err;

  fs::remove(server);
  const ProgramOutput broken = run_program(verify);
  EXPECT_NE(broken.status, 0) << "verify passed a unit whose server is missing";
  EXPECT_NE(broken.err.find(server.string()), std::string::npos) << broken.err;
}

// ProtectProc=invisible and ProcSubset=pid mount /proc with hidepid=invisible
// and subset=pid: no /proc/stat, whose boot time the start time was taken
// from. The same mount, in a mount namespace of the server's own.
TEST(Install, TheServerReportsItsFiguresUnderTheUnitsViewOfProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a /proc needs root";
  const std::optional<fs::path> unshare = program_on_path("unshare");
  if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";
  TempDir dir;
  const std::uint16_t metrics_port = free_loopback_port();
  ServerProcess server(ServerEnv{
      .data_dir = "data",
      .addr = "127.0.0.1:" + std::to_string(free_loopback_port()),
      .working_dir = dir.path,
      .extra_env = {"STROV_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port)},
      .binary = unshare->string(),
      .arguments = {"--mount", "--propagation", "private", "--", "sh", "-c",
                    "mount -t proc -o hidepid=invisible,subset=pid proc /proc && exec \"$0\"",
                    std::string(STROV_BUILD_DIR) + "/orvex-strov"}});
  ASSERT_TRUE(server.wait_for_banner()) << server.stderr_text();
  const std::string mounts = read_whole_file("/proc/" + std::to_string(server.pid()) + "/mountinfo").bytes;
  ASSERT_NE(mounts.find("hidepid=invisible,subset=pid"), std::string::npos) << mounts;

  const Samples samples = scrape_samples(metrics_port);
  for (const char* figure : {"process_cpu_seconds_total", "process_start_time_seconds", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds", "process_max_fds"}) {
    EXPECT_TRUE(samples.contains(figure)) << figure;
  }
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(sample(samples, "process_start_time_seconds"), now - 600);
  EXPECT_LE(sample(samples, "process_start_time_seconds"), now + 1);
  EXPECT_GE(sample(samples, "process_open_fds"), 3);
}

}  // namespace
}  // namespace strov::test
