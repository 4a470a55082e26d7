// `cmake --install` into a prefix of the test's own: the systemd unit it
// writes names the server under that prefix, and systemd's own checker
// accepts it; the checker fails a unit whose ExecStart is no executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "files/file_read.h"
#include "os/build_info.h"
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

  fs::remove(server);
  const ProgramOutput broken = run_program(verify);
  EXPECT_NE(broken.status, 0) << "verify passed a unit whose server is missing";
  EXPECT_NE(broken.err.find(server.string()), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace strov::test
