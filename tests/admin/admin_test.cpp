// The admin command on the real binary, against data directories the real
// server made and then stopped: each subcommand's work and refusals, the
// lock it shares with the server, and what a server started afterwards
// makes of the changes (running_server_test.cpp has it with the server up).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "accounts/user_store.h"
#include "files/file_read.h"
#include "admin/admin_files.h"
#include "os/build_info.h"
#include "support/api_client.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file under `dir` with its bytes, by relative path; directories as
// "<path>/" with no bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    if (entry.is_directory()) {
      files[name + "/"] = "";
    } else {
      files[name] = read_text(entry.path());
    }
  }
  return files;
}

unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

HttpResponse signup(const TestServer& server, std::string_view user, std::string_view pass) {
  return api_call(server.port, "POST", "/api/signup", credentials_body(user, pass));
}

HttpResponse login(const TestServer& server, std::string_view user, std::string_view pass) {
  return api_call(server.port, "POST", "/api/login", credentials_body(user, pass));
}

// Signs `user` up and, when `world` is given, saves it as the user's world.
void add_account(const TestServer& server, std::string_view user, std::string_view pass,
                 std::optional<std::string_view> world = std::nullopt) {
  const HttpResponse signed_up = signup(server, user, pass);
  ASSERT_EQ(signed_up.status, 200) << signed_up.body;
  if (world) {
    const HttpResponse saved = api_call(server.port, "PUT", "/api/world", *world, session_cookie_of(signed_up));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
}

// The user's world as a fresh login sees it: status and body of GET /api/world.
HttpResponse world_after_login(const TestServer& server, std::string_view user, std::string_view pass) {
  const HttpResponse logged_in = login(server, user, pass);
  EXPECT_EQ(logged_in.status, 200) << user << ": " << logged_in.body;
  return api_call(server.port, "GET", "/api/world", std::nullopt, session_cookie_of(logged_in));
}

class AdminTest : public testing::Test {
 protected:
  fs::path data() const { return server.data_dir(); }

  ProgramOutput admin(std::vector<std::string> args, std::string_view input = "") const {
    return run_program(admin_run(std::move(args)), input);
  }
  ProgramRun admin_run(std::vector<std::string> args) const {
    return ProgramRun{STROV_ADMIN_BINARY, std::move(args), data().string(), server.dir.path};
  }

  // SIGKILL, as a crash would: the lock goes with the process all the same.
  // Its control socket stays (the next server replaces it); it goes here, as
  // the tests copy the directory with std::filesystem::copy, which copies no
  // socket.
  void stop_server() {
    server.process.reset();
    fs::remove(data() / "orvex-strov.control");
  }

  TestServer server;
};

TEST_F(AdminTest, HoldsTheLockWhileItWorksSoNoServerStartsUnderIt) {
  add_account(server, "ada", "old-pass");
  stop_server();

  // set-password takes the lock before it waits for the password.
  RunningProgram waiting(admin_run({"set-password", "ada"}));
  ASSERT_TRUE(wait_for_flock(waiting.pid(), data() / "orvex-strov.lock"));
  ServerProcess second(ServerEnv{data().string(), "127.0.0.1:" + std::to_string(free_loopback_port()),
                                 server.dir.path});
  EXPECT_EQ(second.wait_exit(10s), 101);
  EXPECT_EQ(second.stderr_text(), "orvex-strov: fatal: can't lock data dir: another process holds " +
                                      (data() / "orvex-strov.lock").string() + "\n");

  const ProgramOutput done = waiting.finish("new-pass\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "password set for ada\n");
  server.restart();
  EXPECT_EQ(login(server, "ada", "new-pass").status, 200);
}

TEST_F(AdminTest, ListGivesEachAccountByNameWithItsWorldSize) {
  stop_server();
  EXPECT_EQ(admin({"list"}).out, "");
  EXPECT_EQ(admin({"list", "--json"}).out, "[]\n");

  server.restart();
  add_account(server, "carl", "pass-carl", "[]");
  add_account(server, "ada", "pass-ada", R"({"level": 3})");
  add_account(server, "bob", "pass-bob");
  stop_server();

  const ProgramOutput text = admin({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "ada 12\nbob none\ncarl 2\n");
  const ProgramOutput json = admin({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(boost::json::parse(json.out), boost::json::parse(R"([{"user":"ada","world_bytes":12},
      {"user":"bob","world_bytes":null},{"user":"carl","world_bytes":2}])"));

  // Without STROV_DATA it takes the server's default, under the working directory.
  const fs::path elsewhere = server.dir.path / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy(data(), elsewhere / "strov-data", fs::copy_options::recursive);
  const ProgramOutput by_default = run_program(ProgramRun{STROV_ADMIN_BINARY, {"list"}, std::nullopt, elsewhere});
  EXPECT_EQ(by_default.status, 0) << by_default.err;
  EXPECT_EQ(by_default.out, text.out);

  // A directory that is not there is an error and is not made.
  const fs::path missing = server.dir.path / "missing";
  const ProgramOutput nowhere =
      run_program(ProgramRun{STROV_ADMIN_BINARY, {"list"}, missing.string(), server.dir.path});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "orvex-strov-admin: no data directory at " + missing.string() + " (set STROV_DATA)\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(AdminTest, DeleteRemovesTheAccountAndItsWorldAndTheServerSeesBothGone) {
  add_account(server, "ada", "pass-ada", R"({"secret":"ada's"})");
  add_account(server, "bob", "pass-bob", R"({"level":7})");
  add_account(server, "carl", "pass-carl");
  stop_server();
  // What an interrupted save of ada's left: it holds her data too.
  write_text(data() / "worlds" / "ada.json.tmp", R"({"secret":"newer"})");
  const UserStore before = accounts_in(data());

  const ProgramOutput deleted = admin({"delete", "  ADA "});  // taken as signup takes it
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted ada and its world\n");
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json"));
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json.tmp"));
  const ProgramOutput no_world = admin({"delete", "carl"});
  EXPECT_EQ(no_world.status, 0) << no_world.err;
  EXPECT_EQ(no_world.out, "deleted carl (it had no world)\n");

  const UserStore after = accounts_in(data());
  EXPECT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at("bob"), before.at("bob"));
  EXPECT_EQ(permission_bits(data() / "users.json"), 0600u);
  EXPECT_FALSE(fs::exists(data() / "users.json.tmp"));

  server.restart();
  EXPECT_EQ(login(server, "ada", "pass-ada").status, 401);
  EXPECT_EQ(login(server, "carl", "pass-carl").status, 401);
  EXPECT_EQ(world_after_login(server, "bob", "pass-bob").body, R"({"level":7})");
  // The name is free again, and whoever takes it starts with no world.
  const HttpResponse again = signup(server, "ada", "someone-else");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, session_cookie_of(again)).status, 404);
}

TEST_F(AdminTest, DeleteWhoseAccountsWriteFailsHasRemovedTheWorldFirst) {
  add_account(server, "ada", "pass-ada", R"({"secret":"ada's"})");
  stop_server();
  const std::string users_before = read_text(data() / "users.json");
  // A non-empty directory under the temporary file's name: the rewrite of users.json cannot start.
  fs::create_directories(data() / "users.json.tmp" / "in-the-way");

  const ProgramOutput failed = admin({"delete", "ada"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("orvex-strov-admin: users.json write failed: ")) << failed.err;
  EXPECT_EQ(read_text(data() / "users.json"), users_before);
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json"));

  // What is left is an account without a world, never a world without an account.
  fs::remove_all(data() / "users.json.tmp");
  server.restart();
  const HttpResponse world = world_after_login(server, "ada", "pass-ada");
  EXPECT_EQ(world.status, 404) << world.body;
  stop_server();
  EXPECT_EQ(admin({"delete", "ada"}).out, "deleted ada (it had no world)\n");
  EXPECT_TRUE(accounts_in(data()).empty());
}

TEST_F(AdminTest, NamesOfNoAccountAndBadCommandLinesChangeNothing) {
  add_account(server, "ada", "pass-ada", "{}");
  stop_server();
  const auto before = snapshot(data());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact: a usage error is one line naming what is wrong
  };
  const Case cases[] = {
      {{"delete", "zed"}, 1, "orvex-strov-admin: no account named zed\n"},
      {{"set-password", "Zed"}, 1, "orvex-strov-admin: no account named zed\n"},
      {{"delete", "../users"}, 1,
       "orvex-strov-admin: not a user name: \"../users\" (username: 2-20 chars, a-z 0-9 _ -)\n"},
      {{"delete", "a"}, 1, "orvex-strov-admin: not a user name: \"a\" (username: 2-20 chars, a-z 0-9 _ -)\n"},
      {{"delete"}, 2, "orvex-strov-admin: NAME is required; see orvex-strov-admin --help\n"},
      {{"set-password", "ada", "new-pass"}, 2,
       "orvex-strov-admin: The following argument was not expected: new-pass; see orvex-strov-admin --help\n"},
      {{}, 2, "orvex-strov-admin: A subcommand is required; see orvex-strov-admin --help\n"},
      {{"frobnicate"}, 2,
       "orvex-strov-admin: unknown command \"frobnicate\" (it has list, delete, set-password, check, import, "
       "export); see orvex-strov-admin --help\n"},
      {{"--bogus-flag", "list"}, 2,
       "orvex-strov-admin: The following argument was not expected: --bogus-flag; see orvex-strov-admin --help\n"},
      {{"list", "--bogus-flag"}, 2,
       "orvex-strov-admin: The following argument was not expected: --bogus-flag; see orvex-strov-admin --help\n"},
      {{"--version", "frobnicate"}, 2,
       "orvex-strov-admin: unknown command \"frobnicate\" (it has list, delete, set-password, check, import, "
       "export); see orvex-strov-admin --help\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    const ProgramOutput run = admin(c.args, "new-pass\n");
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
    EXPECT_EQ(run.out, "") << shown;
  }
  EXPECT_EQ(snapshot(data()), before);
}

// Run as root on a directory the server's own user owns, a rewrite would
// leave users.json owned by root and unreadable to the server.
TEST_F(AdminTest, ChangesRefuseAnAccountsFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give users.json to another user";
  add_account(server, "ada", "pass-ada", "{}");
  stop_server();
  ASSERT_EQ(::chown((data() / "users.json").c_str(), 4242, 4242), 0);
  const auto before = snapshot(data());
  const std::string refusal = "orvex-strov-admin: " + (data() / "users.json").string() +
                              " belongs to uid 4242, not to this user (uid 0): the server could not read the file "
                              "this would write; run as its owner\n";
  for (const std::string command : {"delete", "set-password"}) {
    const ProgramOutput run = admin({command, "ada"}, "new-pass\n");
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.err, refusal) << command;
  }
  EXPECT_EQ(snapshot(data()), before);
  EXPECT_EQ(admin({"list"}).out, "ada 2\n");  // reading needs no ownership
}

TEST_F(AdminTest, SetPasswordStoresAFreshRecordAndOnlyTheNewPasswordLogsIn) {
  add_account(server, "ada", "old-pass", R"({"level":3})");
  add_account(server, "bob", "pass-bob");
  stop_server();
  const UserStore before = accounts_in(data());
  // The admin command rewrites the file as the server does: others lose
  // their bits, and so do the special ones.
  ASSERT_EQ(::chmod((data() / "users.json").c_str(), 04644), 0);

  // One line, byte for byte but for its line feed: the spaces are the password's.
  const ProgramOutput set = admin({"set-password", " Ada"}, "  new pass \nsecond line\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "password set for ada\n");
  const UserStore after = accounts_in(data());
  static const std::regex server_record(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{43}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match(after.at("ada"), server_record)) << after.at("ada");
  EXPECT_NE(after.at("ada"), before.at("ada"));
  EXPECT_EQ(after.at("bob"), before.at("bob"));
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(permission_bits(data() / "users.json"), 0640u);

  server.restart();
  EXPECT_EQ(login(server, "ada", "old-pass").status, 401);
  EXPECT_EQ(login(server, "ada", "new pass").status, 401);
  EXPECT_EQ(world_after_login(server, "ada", "  new pass ").body, R"({"level":3})");
  EXPECT_EQ(login(server, "bob", "pass-bob").status, 200);

  // Input that ends without a line feed is the whole password.
  stop_server();
  EXPECT_EQ(admin({"set-password", "ada"}, "no-line-feed").status, 0);
  server.restart();
  EXPECT_EQ(login(server, "ada", "no-line-feed").status, 200);
}

TEST_F(AdminTest, SetPasswordRefusesWhatSignupWouldRefuse) {
  add_account(server, "ada", "old-pass");
  stop_server();
  const std::string users_before = read_text(data() / "users.json");
  const std::string too_short =
      "orvex-strov-admin: password: at least 4 characters (4 to 100 bytes); nothing changed\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "orvex-strov-admin: no password on standard input; nothing changed\n"},
      {"\n", too_short},
      {"abc\n", too_short},
      {std::string(101, 'x') + "\n", too_short},
  };
  for (const auto& [input, err] : cases) {
    const ProgramOutput run = admin({"set-password", "ada"}, input);
    EXPECT_EQ(run.status, 1) << input.size() << " bytes";
    EXPECT_EQ(run.err, err) << input.size() << " bytes";
    EXPECT_EQ(read_text(data() / "users.json"), users_before);
  }
  server.restart();
  EXPECT_EQ(login(server, "ada", "old-pass").status, 200);
}

TEST_F(AdminTest, HelpOnEverySubcommandNeedsNoDirectory) {
  // The server still runs: asking for help takes no lock.
  for (const std::string command : {"", "list", "delete", "set-password", "check", "import", "export"}) {
    std::vector<std::string> args;
    if (!command.empty()) args.push_back(command);
    args.push_back("--help");
    const ProgramOutput run = admin(args);
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_NE(run.out.find("Usage: orvex-strov-admin" + (command.empty() ? "" : " " + command)), std::string::npos)
        << command << ": " << run.out;
    EXPECT_EQ(run.err, "") << command;
  }
}

TEST_F(AdminTest, VersionNamesTheBuildAndNeedsNoDirectory) {
  // The server still runs, and the version takes no lock either.
  const ProgramOutput run = admin({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "orvex-strov-admin " + std::string(build_version()) + " (" + std::string(build_commit()) + ")\n");
  EXPECT_TRUE(std::regex_match(std::string(build_version()), std::regex(R"(\d+\.\d+\.\d+)"))) << build_version();
  EXPECT_TRUE(std::regex_match(std::string(build_commit()), std::regex("[0-9a-f]{12}|unknown"))) << build_commit();
  EXPECT_EQ(run.err, "");
  EXPECT_NE(admin({"--help"}).out.find("--version"), std::string::npos);
}

// A sound directory, made by the server, copied into a fresh one for each
// kind of damage.
class AdminCheckTest : public AdminTest {
 protected:
  void SetUp() override {
    add_account(server, "ada", "pass-ada", R"({"level":3})");
    add_account(server, "bob", "pass-bob");
    stop_server();
  }
};

TEST_F(AdminCheckTest, SoundDirectoryIsSound) {
  const ProgramOutput run = admin({"check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok: 2 accounts, 1 world\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(AdminCheckTest, EachKindOfDamageIsOneLineAndIsLeftAsFound) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> damage;
    std::string line;
  };
  const std::string bad_record = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$c2FsdHNhbHRzYWx0";  // a 4-byte salt
  const Case cases[] = {
      {"users.json not an object of strings",
       [](const fs::path& d) { write_text(d / "users.json", R"({"ada": 1})"); },
       "users.json: not one JSON object of names to password records; the server would set it aside and start "
       "with no accounts"},
      {"users.json cut short",
       [](const fs::path& d) {
         const std::string text = read_text(d / "users.json");
         write_text(d / "users.json", text.substr(0, text.size() / 2));
       },
       "users.json: not one JSON object of names to password records; the server would set it aside and start "
       "with no accounts"},
      {"a record the server cannot check",
       [&](const fs::path& d) {
         UserStore accounts = accounts_in(d);
         accounts["bob"] = bad_record;
         write_text(d / "users.json", users_file_text(accounts));
       },
       R"(users.json: account "bob": a password record the server cannot check, so nobody can log in to it)"},
      {"a name signup cannot make",
       [](const fs::path& d) {
         UserStore accounts = accounts_in(d);
         accounts["Eve"] = accounts.at("bob");
         write_text(d / "users.json", users_file_text(accounts));
       },
       R"(users.json: account "Eve": a name signup cannot make, so nobody can log in to it)"},
      {"world not JSON", [](const fs::path& d) { write_text(d / "worlds" / "ada.json", R"({"level":)"); },
       "worlds/ada.json: not one JSON value"},
      {"world not UTF-8", [](const fs::path& d) { write_text(d / "worlds" / "ada.json", "\"\xC3\x28\""); },
       "worlds/ada.json: not valid UTF-8"},
      {"world with no account", [](const fs::path& d) { write_text(d / "worlds" / "zed.json", "{}"); },
       "worlds/zed.json: a world with no account; the next signup of that name sets it aside"},
      {"world set aside at a signup",
       [](const fs::path& d) { write_text(d / "worlds" / "ada.json.orphan-1700000000-1", "{}"); },
       "worlds/ada.json.orphan-1700000000-1: a world that had no account, set aside when ada signed up; the new "
       "account started without it: keep or remove it"},
      {"world save left over", [](const fs::path& d) { write_text(d / "worlds" / "bob.json.tmp", "{}"); },
       "worlds/bob.json.tmp: leftover temporary file of an interrupted save"},
      {"accounts save left over",
       [](const fs::path& d) { fs::copy_file(d / "users.json", d / "users.json.tmp"); },
       "users.json.tmp: leftover temporary file of an interrupted save"},
      {"accounts file set aside",
       [](const fs::path& d) { write_text(d / "users.json.unusable-1700000000", "{"); },
       "users.json.unusable-1700000000: an accounts file the server set aside as unusable; repair it and move it "
       "back"},
  };
  for (const Case& c : cases) {
    TempDir copy;
    const fs::path damaged = copy.path / "data";
    fs::copy(data(), damaged, fs::copy_options::recursive);
    c.damage(damaged);
    const auto before = snapshot(damaged);
    const ProgramOutput run =
        run_program(ProgramRun{STROV_ADMIN_BINARY, {"check"}, damaged.string(), copy.path});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, c.line + "\n") << c.name;
    EXPECT_EQ(run.err, "orvex-strov-admin: check: 1 problem found\n") << c.name;
    EXPECT_EQ(snapshot(damaged), before) << c.name;
  }
}

// An accounts file the server cannot load loses ada's account but not her
// world: a stranger who signs up as ada must not get it. The server says
// where the file went, sets the world aside at the signup, and check finds
// both for the operator.
TEST_F(AdminCheckTest, AWorldOfNoAccountIsSetAsideAtTheSignupOfItsNameAndFound) {
  const std::string ada_world = read_text(data() / "worlds" / "ada.json");
  write_text(data() / "users.json", "{\"ada\": broken");
  server.restart();
  const std::string log = server.process->stderr_lines(2);
  static const std::regex unusable_line("orvex-strov listening on [^\n]*\n"
                                        "users\\.json unusable, set aside as users\\.json\\.unusable-[0-9]+\n");
  EXPECT_TRUE(std::regex_match(log, unusable_line)) << log;

  // A stranger takes the name: a new account with no world.
  const HttpResponse stranger = signup(server, "ada", "strangers-pass");
  ASSERT_EQ(stranger.status, 200) << stranger.body;
  const std::string cookie = session_cookie_of(stranger);
  const HttpResponse world = api_call(server.port, "GET", "/api/world", std::nullopt, cookie);
  EXPECT_EQ(world.status, 404);
  EXPECT_EQ(world.body, R"({"error":"no saved world yet"})");
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json"));
  std::vector<fs::path> orphans;
  for (const auto& entry : fs::directory_iterator(data() / "worlds")) {
    if (entry.path().filename().string().starts_with("ada.json.orphan-")) orphans.push_back(entry.path());
  }
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(read_text(orphans[0]), ada_world);
  // A name with no world behind it sets nothing aside; the new account's saves are its own.
  add_account(server, "carl", "pass-carl");
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", "[\"mine\"]", cookie).status, 200);
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).body, "[\"mine\"]");
  EXPECT_EQ(read_text(orphans[0]), ada_world);
  stop_server();

  const ProgramOutput run = admin({"check"});
  EXPECT_EQ(run.status, 1);
  static const std::regex expected(
      "users\\.json\\.unusable-[0-9]+: an accounts file the server set aside as unusable; repair it and move it "
      "back\n"
      "worlds/ada\\.json\\.orphan-[0-9]+: a world that had no account, set aside when ada signed up; the new "
      "account started without it: keep or remove it\n");
  EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
  EXPECT_EQ(run.err, "orvex-strov-admin: check: 2 problems found\n");
}

// Names in users.json (and file names in worlds/) can hold anything a
// hand-edited or planted file puts there, terminal escapes included; none
// of it reaches the terminal as it is.
TEST_F(AdminCheckTest, HostileNamesAreEscapedInEveryOutput) {
  UserStore accounts = accounts_in(data());
  const std::string record = accounts.at("bob");
  const std::string hostile[] = {
      "\x1b[2J\x1b]0;pwned\x07",  // clear the screen, set the window title
      "tab\tname",
      "caf\xc3\xa9",
      "quote\"back\\",
      "\xc2\x9b" "31m",  // U+009B, the one-byte control sequence introducer
      "smile \xf0\x9f\x98\x80",
  };
  for (const std::string& name : hostile) accounts[name] = record;
  write_text(data() / "users.json", users_file_text(accounts));
  write_text(data() / "worlds" / "\x1b[31mred.json", "{}");

  const auto printable = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
  };

  const ProgramOutput list = admin({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "\\x1b[2J\\x1b]0;pwned\\x07 none\n"
            "ada 11\n"
            "bob none\n"
            "caf\\xc3\\xa9 none\n"
            "quote\\x22back\\x5c none\n"
            "smile\\x20\\xf0\\x9f\\x98\\x80 none\n"
            "tab\\x09name none\n"
            "\\xc2\\x9b31m none\n");

  // JSON escapes that a reader turns back into the very names.
  const ProgramOutput json = admin({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(printable(json.out)) << json.out;
  EXPECT_NE(json.out.find(R"({"user":"caf\u00e9","world_bytes":null})"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("smile \ud83d\ude00")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("\u001b[2J\u001b]0;pwned\u0007")"), std::string::npos) << json.out;
  std::set<std::string> listed;
  const boost::json::value parsed = boost::json::parse(json.out);
  for (const boost::json::value& entry : parsed.as_array()) {
    listed.insert(std::string(entry.at("user").as_string()));
  }
  std::set<std::string> expected_names{"ada", "bob"};
  expected_names.insert(std::begin(hostile), std::end(hostile));
  EXPECT_EQ(listed, expected_names);

  const ProgramOutput check = admin({"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(printable(check.out)) << check.out;
  const std::string cannot_make = "\": a name signup cannot make, so nobody can log in to it\n";
  EXPECT_NE(check.out.find("users.json: account \"\\x1b[2J\\x1b]0;pwned\\x07" + cannot_make), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("users.json: account \"quote\\x22back\\x5c" + cannot_make), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("worlds/\\x1b[31mred.json: a world with no account"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "orvex-strov-admin: check: 7 problems found\n");

  // A name typed on the command line is shown the same way.
  const ProgramOutput typed = admin({"delete", "\x1b[2J"});
  EXPECT_EQ(typed.status, 1);
  EXPECT_EQ(typed.err, "orvex-strov-admin: not a user name: \"\\x1b[2j\" (username: 2-20 chars, a-z 0-9 _ -)\n");
}

}  // namespace
}  // namespace strov::test
