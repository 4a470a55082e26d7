// The admin command on a data directory whose server runs: list and check
// read the files without the lock, delete and set-password go through the
// server's control socket, and the socket serves nobody else and nothing
// else.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user_store.h"
#include "admin/admin_files.h"
#include "support/api_client.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

HttpResponse signup(const TestServer& server, std::string_view user, std::string_view pass) {
  return api_call(server.port, "POST", "/api/signup", credentials_body(user, pass));
}

HttpResponse login(const TestServer& server, std::string_view user, std::string_view pass) {
  return api_call(server.port, "POST", "/api/login", credentials_body(user, pass));
}

HttpResponse me(const TestServer& server, const std::string& cookie) {
  return api_call(server.port, "GET", "/api/me", std::nullopt, cookie);
}

// Signs `user` up, saves `world` when given, and returns the session cookie.
std::string add_account(const TestServer& server, std::string_view user, std::string_view pass,
                        std::optional<std::string_view> world = std::nullopt) {
  const HttpResponse signed_up = signup(server, user, pass);
  EXPECT_EQ(signed_up.status, 200) << signed_up.body;
  const std::string cookie = session_cookie_of(signed_up);
  if (world) {
    EXPECT_EQ(api_call(server.port, "PUT", "/api/world", *world, cookie).status, 200);
  }
  return cookie;
}

// A connection to a Unix socket, closed at the end of its scope.
struct UnixClient {
  explicit UnixClient(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~UnixClient() { ::close(fd); }
  // A server that refuses the connection may have closed it already: then
  // only its reply is there to read.
  void send_text(std::string_view text) const {
    [[maybe_unused]] const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Everything until the server closes, or what came within `timeout`.
  std::string read_to_end(std::chrono::seconds timeout = 15s) const {
    timeval limit{.tv_sec = timeout.count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(got));
    return text;
  }
  int fd = -1;
  bool connected = false;
};

class RunningServerAdminTest : public testing::Test {
 protected:
  fs::path data() const { return server.data_dir(); }
  fs::path control_socket() const { return data() / "orvex-strov.control"; }
  ProgramRun admin_run(std::vector<std::string> args) const {
    return ProgramRun{STROV_ADMIN_BINARY, std::move(args), data().string(), server.dir.path};
  }
  ProgramOutput admin(std::vector<std::string> args, std::string_view input = "") const {
    return run_program(admin_run(std::move(args)), input);
  }
  // What the control socket answers `line` with.
  std::string ask(std::string_view line) const {
    UnixClient client(control_socket());
    EXPECT_TRUE(client.connected);
    client.send_text(line);
    return client.read_to_end();
  }

  TestServer server;
};

TEST_F(RunningServerAdminTest, DeleteEndsTheAccountsSessionsAndRemovesItsWorldAtOnce) {
  const std::string ada = add_account(server, "ada", "pass-ada", R"({"secret":"ada's"})");
  const std::string ada_elsewhere = session_cookie_of(login(server, "ada", "pass-ada"));
  const std::string bob = add_account(server, "bob", "pass-bob", R"({"level":7})");
  // What an interrupted save left holds ada's data too.
  write_text(data() / "worlds" / "ada.json.tmp", R"({"secret":"newer"})");

  const ProgramOutput deleted = admin({"delete", " ADA"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted ada and its world\n");
  EXPECT_EQ(deleted.err, "");
  // Durable before the answer: the files say so as soon as the command is done.
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json"));
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json.tmp"));
  EXPECT_FALSE(accounts_in(data()).contains("ada"));
  for (const std::string& cookie : {ada, ada_elsewhere}) {
    EXPECT_EQ(me(server, cookie).status, 401);
    EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).status, 401);
    EXPECT_EQ(api_call(server.port, "PUT", "/api/world", "{}", cookie).status, 401);
  }
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json"));
  EXPECT_EQ(login(server, "ada", "pass-ada").status, 401);
  // Nobody else is touched.
  EXPECT_EQ(me(server, bob).body, R"({"user":"bob"})");
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, bob).body, R"({"level":7})");

  const ProgramOutput again = admin({"delete", "ada"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "orvex-strov-admin: no account named ada\n");
  const ProgramOutput bad_name = admin({"delete", "../users"});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(bad_name.err,
            "orvex-strov-admin: not a user name: \"../users\" (username: 2-20 chars, a-z 0-9 _ -)\n");

  // The name is free, and whoever takes it starts with no world; a restart
  // finds the same accounts.
  const std::string stranger = add_account(server, "ada", "someone-else");
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, stranger).status, 404);
  server.restart();
  EXPECT_EQ(login(server, "ada", "pass-ada").status, 401);
  EXPECT_EQ(login(server, "ada", "someone-else").status, 200);
  EXPECT_EQ(login(server, "bob", "pass-bob").status, 200);
}

// Sessions end too: whoever knew the old password may have signed in with it.
TEST_F(RunningServerAdminTest, SetPasswordEndsTheSessionsAndOnlyTheNewPasswordLogsIn) {
  const std::string ada = add_account(server, "ada", "old-pass", R"({"level":3})");
  const std::string bob = add_account(server, "bob", "pass-bob");
  const UserStore before = accounts_in(data());

  const ProgramOutput set = admin({"set-password", "Ada"}, "  new pass \n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "password set for ada\n");
  EXPECT_EQ(me(server, ada).status, 401);
  EXPECT_EQ(me(server, bob).status, 200);
  EXPECT_EQ(login(server, "ada", "old-pass").status, 401);
  const HttpResponse fresh = login(server, "ada", "  new pass ");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, session_cookie_of(fresh)).body, R"({"level":3})");
  const UserStore after = accounts_in(data());
  EXPECT_NE(after.at("ada"), before.at("ada"));
  EXPECT_EQ(after.at("bob"), before.at("bob"));

  // What signup would refuse is refused before anything is sent.
  const ProgramOutput short_one = admin({"set-password", "ada"}, "abc\n");
  EXPECT_EQ(short_one.status, 1);
  EXPECT_EQ(short_one.err, "orvex-strov-admin: password: at least 4 characters (4 to 100 bytes); nothing changed\n");
  EXPECT_EQ(admin({"set-password", "zed"}, "new-pass\n").err, "orvex-strov-admin: no account named zed\n");

  // A server killed outright leaves its socket; the next one replaces it,
  // and the change it was told of is in the file it loads.
  server.restart();
  EXPECT_EQ(login(server, "ada", "  new pass ").status, 200);
  const ProgramOutput again = admin({"set-password", "ada"}, "third-pass\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(login(server, "ada", "third-pass").status, 200);
}

TEST_F(RunningServerAdminTest, ListAndCheckReadWhatTheServerServesWithoutTheLock) {
  add_account(server, "carl", "pass-carl", "[]");
  add_account(server, "ada", "pass-ada", R"({"level": 3})");
  add_account(server, "bob", "pass-bob");

  const ProgramOutput list = admin({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ada 12\nbob none\ncarl 2\n");
  EXPECT_EQ(admin({"list", "--json"}).out,
            R"([{"user":"ada","world_bytes":12},{"user":"bob","world_bytes":null},{"user":"carl","world_bytes":2}])"
            "\n");

  // A save or an accounts write in progress shows as a .tmp file: no
  // problem while the server runs, a leftover once it is stopped.
  write_text(data() / "worlds" / "bob.json.tmp", "{}");
  write_text(data() / "users.json.tmp", "{}");
  const ProgramOutput running = admin({"check"});
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  EXPECT_EQ(running.out, "ok: 3 accounts, 2 worlds\n");
  // Real damage is found all the same.
  write_text(data() / "worlds" / "zed.json", "{}");
  const ProgramOutput damaged = admin({"check"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "worlds/zed.json: a world with no account; the next signup of that name sets it aside\n");

  server.process.reset();
  const ProgramOutput stopped = admin({"check"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out,
            "users.json.tmp: leftover temporary file of an interrupted save\n"
            "worlds/bob.json.tmp: leftover temporary file of an interrupted save\n"
            "worlds/zed.json: a world with no account; the next signup of that name sets it aside\n");
}

TEST_F(RunningServerAdminTest, TheControlSocketAnswersOnlyItsOwnRequests) {
  add_account(server, "ada", "pass-ada", "{}");
  struct stat status {};
  ASSERT_EQ(::lstat(control_socket().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  const std::string weak_record =  // argon2i, and a lighter cost than the server's
      "$argon2i$v=19$m=4096,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdA";
  const std::string record_needed =
      R"({"ok":false,"error":"set-password needs \"record\", an Argon2id record of the server's settings"})"
      "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"hello\n", R"({"ok":false,"error":"not a request: one JSON object a line"})" "\n"},
      {"[\"delete\",\"ada\"]\n", R"({"ok":false,"error":"not a request: one JSON object a line"})" "\n"},
      {R"({"op":"drop-all","user":"ada"})" "\n",
       R"({"ok":false,"error":"unknown op; this server knows delete and set-password"})" "\n"},
      {R"({"user":"ada"})" "\n", R"({"ok":false,"error":"no \"op\" in the request"})" "\n"},
      {R"({"op":"delete","user":"../users"})" "\n",
       R"({"ok":false,"error":"\"user\" must be a name signup could make"})" "\n"},
      {R"({"op":"delete","user":"ada","also":"bob"})" "\n",
       R"({"ok":false,"error":"unknown members in the request"})" "\n"},
      {R"({"op":"set-password","user":"ada"})" "\n", record_needed},
      {R"({"op":"set-password","user":"ada","record":")" + weak_record + "\"}\n", record_needed},
      {R"({"op":"delete","user":")" + std::string(5000, 'a') + "\"}\n",
       R"({"ok":false,"error":"request longer than 4096 bytes"})" "\n"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(ask(line), reply) << line.substr(0, 60);
  EXPECT_EQ(login(server, "ada", "pass-ada").status, 200);
  EXPECT_TRUE(fs::exists(data() / "worlds" / "ada.json"));

  // Another user cannot connect (the file's mode), nor be served if it
  // could (the peer's uid), even with the file opened to everyone.
  if (::geteuid() == 0) {
    auto as_nobody = [this] {
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        UnixClient client(control_socket());
        if (!client.connected) ::_exit(errno == EACCES ? 10 : 91);
        client.send_text(R"({"op":"delete","user":"ada"})" "\n");  // the refusal may have come first
        char reply[512] = {};
        const ssize_t got = ::read(client.fd, reply, sizeof reply - 1);
        ::_exit(got > 0 && std::strstr(reply, "\"error\":\"not allowed: only the server's own user") ? 20 : 93);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_nobody(), 10);
    // Open the way to it too (the test's directories are owner-only).
    for (const fs::path& dir : {server.dir.path, data()}) ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(control_socket().c_str(), 0666), 0);
    EXPECT_EQ(as_nobody(), 20);
    EXPECT_EQ(login(server, "ada", "pass-ada").status, 200);
  }

  // Peers that send nothing hold the few connections only until the deadline.
  std::vector<std::unique_ptr<UnixClient>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<UnixClient>(control_socket()));
  EXPECT_EQ(ask(R"({"op":"delete","user":"ada"})" "\n"),
            R"({"ok":false,"error":"busy: 4 admin connections are open already"})" "\n");
  for (const auto& client : idle) EXPECT_EQ(client->read_to_end(), "");  // closed without a word
  const ProgramOutput deleted = admin({"delete", "ada"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted ada and its world\n");
}

// A save in flight when the delete comes is finished first, and its world
// removed after it: no save writes the world of a deleted account.
TEST(RunningServerAdminSaves, DeleteWaitsForTheSaveInFlightAndRemovesWhatItWrote) {
  TestServer server({.extra_env = {std::string("LD_PRELOAD=") + STROV_SLOW_SYNC, "SLOW_SYNC_MS=300"}});
  const std::string ada = add_account(server, "ada", "pass-ada");
  const std::string bob = add_account(server, "bob", "pass-bob");
  HttpResponse saved;
  std::thread put([&] { saved = api_call(server.port, "PUT", "/api/world", R"({"saved":"late"})", ada); });
  // The save's first sync holds it for 300 ms with its temporary file in
  // place: the delete comes meanwhile.
  const fs::path temporary = server.data_dir() / "worlds" / "ada.json.tmp";
  for (auto give_up = std::chrono::steady_clock::now() + 10s;
       !fs::exists(temporary) && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(fs::exists(temporary));  // (not ASSERT: the PUT thread is joined below)
  const ProgramOutput deleted =
      run_program(ProgramRun{STROV_ADMIN_BINARY, {"delete", "ada"}, server.data_dir().string(), server.dir.path});
  put.join();
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted ada and its world\n");
  EXPECT_FALSE(fs::exists(server.data_dir() / "worlds" / "ada.json"));
  EXPECT_FALSE(accounts_in(server.data_dir()).contains("ada"));
  EXPECT_EQ(api_call(server.port, "PUT", "/api/world", "{}", ada).status, 401);
  EXPECT_FALSE(fs::exists(server.data_dir() / "worlds" / "ada.json"));
  EXPECT_EQ(me(server, bob).status, 200);
}

// Changes that wait behind a signup's write share the next write: with two
// new passwords for one account in it, the one the server uses is the one
// the file holds, so a restart logs in with the same password.
TEST(RunningServerAdminSaves, TwoChangesInOneWriteLeaveTheFileAsTheServerSeesIt) {
  TestServer server({.extra_env = {std::string("LD_PRELOAD=") + STROV_SLOW_SYNC, "SLOW_SYNC_MS=300"}});
  add_account(server, "ada", "pass-ada");
  std::thread signup_in_flight([&] { add_account(server, "carl", "pass-carl"); });
  std::this_thread::sleep_for(100ms);
  const auto set_password = [&server] {
    return ProgramRun{STROV_ADMIN_BINARY, {"set-password", "ada"}, server.data_dir().string(), server.dir.path};
  };
  ProgramOutput one;
  ProgramOutput two;
  std::thread first([&] { one = run_program(set_password(), "pass-one\n"); });
  std::thread second([&] { two = run_program(set_password(), "pass-two\n"); });
  first.join();
  second.join();
  signup_in_flight.join();
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(two.status, 0) << two.err;
  const bool one_counts = login(server, "ada", "pass-one").status == 200;
  EXPECT_NE(one_counts, login(server, "ada", "pass-two").status == 200);
  server.restart();
  EXPECT_EQ(login(server, "ada", "pass-one").status == 200, one_counts);
  EXPECT_EQ(login(server, "ada", "pass-two").status == 200, !one_counts);
  EXPECT_EQ(login(server, "carl", "pass-carl").status, 200);
}

// A data directory whose socket name would not fit a socket address: the
// server says so and serves; the admin command reads, and refuses changes.
TEST(RunningServerAdminNoSocket, ADataDirectoryTooDeepForASocketIsServedWithoutOne) {
  TempDir dir;
  const fs::path data = dir.path / std::string(100, 'd');
  ServerProcess server(ServerEnv{data.string(), "127.0.0.1:" + std::to_string(free_loopback_port()), dir.path});
  ASSERT_TRUE(server.wait_for_banner()) << server.stderr_text();
  const std::string socket = (data / "orvex-strov.control").string();
  EXPECT_TRUE(server.stderr_text().starts_with("control socket " + socket +
                                               " not available: socket path longer than 107 bytes\n"))
      << server.stderr_text();
  const ProgramOutput list = run_program(ProgramRun{STROV_ADMIN_BINARY, {"list"}, data.string(), dir.path});
  EXPECT_EQ(list.status, 0) << list.err;
  const ProgramOutput refused =
      run_program(ProgramRun{STROV_ADMIN_BINARY, {"delete", "ada"}, data.string(), dir.path});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with(" is locked); stop it first\n")) << refused.err;
}

// A server too old for a control socket (here: one whose socket file is
// gone) holds the lock with nothing to ask: the old refusal, nothing changed.
TEST_F(RunningServerAdminTest, AHeldLockWithoutASocketIsRefusedAsBefore) {
  add_account(server, "ada", "pass-ada", "{}");
  ASSERT_TRUE(fs::remove(control_socket()));
  const std::string users_before = read_text(data() / "users.json");
  const std::string refusal = "orvex-strov-admin: the data directory is in use by a running server (" +
                              (data() / "orvex-strov.lock").string() + " is locked); stop it first\n";
  for (const std::string command : {"delete", "set-password"}) {
    const ProgramOutput run = admin({command, "ada"}, "new-pass\n");
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.err, refusal) << command;
  }
  EXPECT_EQ(read_text(data() / "users.json"), users_before);
  EXPECT_EQ(login(server, "ada", "pass-ada").status, 200);
}

// The lock's holder lets go while a change waits for a socket: the change is
// then made in the files, under the lock, as with no server.
TEST_F(RunningServerAdminTest, AChangeWhoseLockHolderStopsIsMadeInTheFiles) {
  add_account(server, "ada", "pass-ada", "{}");
  add_account(server, "bob", "pass-bob");
  server.process.reset();
  RunningProgram holder(admin_run({"set-password", "bob"}));  // holds the lock while it waits for a password
  ASSERT_TRUE(wait_for_flock(holder.pid(), data() / "orvex-strov.lock"));
  RunningProgram waiting(admin_run({"delete", "ada"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(holder.finish("bobs-new-pass\n").status, 0);
  const ProgramOutput deleted = waiting.finish();
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted ada and its world\n");
  const UserStore accounts = accounts_in(data());
  EXPECT_FALSE(accounts.contains("ada"));
  EXPECT_TRUE(accounts.contains("bob"));
  EXPECT_FALSE(fs::exists(data() / "worlds" / "ada.json"));
}

}  // namespace
}  // namespace strov::test
