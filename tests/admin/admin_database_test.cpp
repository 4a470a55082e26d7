// The admin command on the real binary against a real PostgreSQL (one per
// run of the test program, a fresh database per test): each subcommand on
// the database, and moving a data directory the real server made into the
// database and out again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "accounts/account_rows.h"
#include "accounts/password_hash.h"
#include "accounts/user_store.h"
#include "files/data_dir_lock.h"
#include "files/file_read.h"
#include "pg/schema.h"
#include "pg/statement.h"
#include "pg/test_database.h"
#include "sessions/session_rows.h"
#include "admin/admin_files.h"
#include "support/api_client.h"
#include "support/program_run.h"
#include "support/server_process.h"
#include "worlds/world_rows.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 07777 keeps the permission bits along with set-user-ID, set-group-ID and sticky, and drops the
// file type. If stat fails, info stays zeroed and the result 0 matches no mode expected here.
unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Every world file of a data directory, by file name, with its bytes.
std::map<std::string, std::string> worlds_in(const fs::path& data) {
  // Takes each entry as it is, leftovers such as ada.json.tmp included, so a caller who compares
  // this with an export first erases what the import skips.
  std::map<std::string, std::string> worlds;
  for (const auto& entry : fs::directory_iterator(data / "worlds")) {
    worlds[entry.path().filename().string()] = read_text(entry.path());
  }
  return worlds;
}

// A session for `user` that ends far in the future, by the hash of `token`.
void add_session(pg::Connection& db, std::string_view user, std::string_view token) {
  // The session insert takes the record a login was checked against, so the account's present one
  // is read first; with another record the row would not go in.
  const AccountRecordLookup account = find_account_row(db, user);
  ASSERT_TRUE(account.record) << user;
  const SessionInsert inserted =
      insert_session_row(db, session_token_hash(token), user, *account.record, 1'000'000'000);
  ASSERT_FALSE(inserted.failed) << inserted.error;
  ASSERT_TRUE(inserted.inserted) << user;
}

// A lookup that failed is reported here, since it would otherwise look the same as a session that
// has ended.
bool has_session(pg::Connection& db, std::string_view token) {
  const SessionLookup found = find_session_row(db, session_token_hash(token));
  EXPECT_FALSE(found.failed) << found.error;
  return found.session.has_value();
}

// No world and an empty world are different things: nullopt writes no row, while "" writes one of
// 0 bytes, and list shows them as none and 0.
void add_account_row(pg::Connection& db, std::string_view name, std::string_view record,
                     std::optional<std::string_view> world = std::nullopt) {
  const AccountInsert inserted = insert_account_row(db, name, record);
  ASSERT_TRUE(inserted.created) << name << ": " << inserted.error;
  if (world) {
    ASSERT_FALSE(save_world_row(db, name, *world).failed);
  }
}

std::optional<std::string> world_row(pg::Connection& db, std::string_view name) {
  const WorldRowLoad loaded = load_world_row(db, name);
  EXPECT_FALSE(loaded.failed) << loaded.error;
  return loaded.document;
}

HttpResponse signup(std::uint16_t port, std::string_view user, std::string_view pass) {
  return api_call(port, "POST", "/api/signup", credentials_body(user, pass));
}

// The user's world as a fresh login on the server at `port` sees it.
HttpResponse world_after_login(std::uint16_t port, std::string_view user, std::string_view pass) {
  // The login is checked for 200 so that a 404 from this function means no world and not a failed
  // login.
  const HttpResponse logged_in = api_call(port, "POST", "/api/login", credentials_body(user, pass));
  EXPECT_EQ(logged_in.status, 200) << user << ": " << logged_in.body;
  return api_call(port, "GET", "/api/world", std::nullopt, session_cookie_of(logged_in));
}

// Awkward but valid documents: escapes of every kind, non-ASCII text (a
// character above U+FFFF included), deep nesting, odd white space, a large one.
const std::string kAwkwardWorld =
    "\t{ \"\\u0000nul\" : \"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\" ,\r\n \"caf\xc3\xa9\": [1e-7, -0.0, 1E+308, true, null,"
    " {\"\xf0\x9f\x98\x80\": [[[[[[[[]]]]]]]]}], \"\xe2\x80\xa8\":\"\\ud83d\\ude00\" }  \n";
// Two brackets and two quotes make up the 4 bytes taken off, so the document is exactly 4 x 1024 x
// 1024 = 4194304 bytes.
const std::string kBigWorld = "[\"" + std::string(4 * 1024 * 1024 - 4, 'w') + "\"]";

// The status of GET /api/me with `cookie` once it is `status`, or the last
// one seen when 5 s pass.
int me_status_once(std::uint16_t port, const std::string& cookie, int status) {
  // Each turn asks first and looks at the clock after, so there is at least one answer to return.
  // With 50 ms between requests it makes at most about 100 of them. The wait allows for a server
  // that notices a change made outside it only after a moment.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (true) {
    const int seen = api_call(port, "GET", "/api/me", std::nullopt, cookie).status;
    if (seen == status || std::chrono::steady_clock::now() > give_up) return seen;
    std::this_thread::sleep_for(50ms);
  }
}

class AdminDatabaseTest : public testing::Test {
 protected:
  // A constructor can't use GoogleTest's ASSERT macros, so a failed migration throws, which keeps
  // the test body from running on a database without its tables.
  AdminDatabaseTest() : conninfo(fresh_database_url()), db(connect_or_fail(conninfo)) {
    const pg::SchemaOutcome migrated = pg::migrate_schema(db);
    if (!migrated.ok()) throw std::runtime_error("can't migrate: " + migrated.error);
  }

  // Runs the admin program with the database named in its environment and no data directory. url
  // replaces this fixture's database, for a blank one or one that can't be opened.
  ProgramOutput admin(std::vector<std::string> args, std::string_view input = "",
                      std::optional<std::string> url = std::nullopt) const {
    return run_program(ProgramRun{STROV_ADMIN_BINARY, std::move(args), std::nullopt, dir.path,
                                  {"STROV_DATABASE_URL=" + url.value_or(conninfo)}},
                       input);
  }

  // A data directory made by a real server in file mode: ada and bob with
  // worlds (kAwkwardWorld, kBigWorld), carl with an empty object, dan with
  // none, and what check would report beside them (a world of no account,
  // the leftover of an interrupted save).
  fs::path server_made_directory() const {
    TestServer server;
    // The password is "pass-" plus the name, which later logins on the moved data rely on. nullopt
    // leaves dan without a PUT, so he has an account and no world file.
    const std::pair<std::string, std::optional<std::string>> accounts[] = {
        {"ada", kAwkwardWorld}, {"bob", kBigWorld}, {"carl", "{}"}, {"dan", std::nullopt}};
    for (const auto& [user, world] : accounts) {
      const HttpResponse signed_up = signup(server.port, user, "pass-" + user);
      EXPECT_EQ(signed_up.status, 200) << signed_up.body;
      if (!world) continue;
      const HttpResponse saved = api_call(server.port, "PUT", "/api/world", *world, session_cookie_of(signed_up));
      EXPECT_EQ(saved.status, 200) << saved.body;
    }
    // The server has to be gone before the copy, or files could change while they are being
    // copied.
    server.process.reset();
    // The killed server's control socket stays behind; std::filesystem::copy copies no socket.
    fs::remove(server.data_dir() / "orvex-strov.control");
    const fs::path data = dir.path / "moved-in";
    // The copy goes into the fixture's directory, because the local TestServer ends with this
    // function and the callers need the data afterwards.
    fs::copy(server.data_dir(), data, fs::copy_options::recursive);
    write_text(data / "worlds" / "zed.json", "{}");
    write_text(data / "worlds" / "ada.json.tmp", "{\"half\":");
    return data;
  }

  TempDir dir;
  // Members are initialised in the order they are declared, whatever the constructor's list says:
  // conninfo has to stay above db, which connects with it.
  std::string conninfo;
  pg::Connection db;
};

TEST_F(AdminDatabaseTest, ListAndDeleteWorkOnTheRowsAndDeleteEndsTheSessions) {
  const ProgramOutput empty = admin({"list", "--json"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");

  // Added out of order, so the sorted listing below can't come from the insertion order. {"level":
  // 3} is 12 bytes and [] is 2, the sizes list must print.
  add_account_row(db, "carl", "r-carl", "[]");
  add_account_row(db, "ada", "r-ada", R"({"level": 3})");
  add_account_row(db, "bob", "r-bob");
  add_account_row(db, "bob_2", "r-bob-2", "");
  add_session(db, "ada", "ada-token");
  add_session(db, "bob", "bob-token");

  // Byte order, as with files: "bob" < "bob_2" < "carl".
  const ProgramOutput text = admin({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "ada 12\nbob none\nbob_2 0\ncarl 2\n");
  const ProgramOutput json = admin({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(boost::json::parse(json.out),
            boost::json::parse(R"([{"user":"ada","world_bytes":12},{"user":"bob","world_bytes":null},
                {"user":"bob_2","world_bytes":0},{"user":"carl","world_bytes":2}])"));

  const ProgramOutput deleted = admin({"delete", "  ADA "});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted ada and its world\n");
  const ProgramOutput no_world = admin({"delete", "bob"});
  EXPECT_EQ(no_world.status, 0) << no_world.err;
  EXPECT_EQ(no_world.out, "deleted bob (it had no world)\n");
  EXPECT_FALSE(find_account_row(db, "ada").record);
  EXPECT_FALSE(world_row(db, "ada"));
  EXPECT_FALSE(has_session(db, "ada-token"));
  EXPECT_FALSE(has_session(db, "bob-token"));
  EXPECT_EQ(world_row(db, "carl"), "[]");

  // A missing account and an impossible name get different errors. "../carl" must be turned away
  // by its form, though it ends in the name of a real account.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"delete", "ada"}, "no account named ada"},
      {{"delete", "../carl"}, "not a user name: \"../carl\" (username: 2-20 chars, a-z 0-9 _ -)"},
  };
  for (const auto& [args, error] : refusals) {
    const ProgramOutput refused = admin(args);
    EXPECT_EQ(refused.status, 1) << args[1];
    EXPECT_EQ(refused.err, "orvex-strov-admin: " + error + "\n");
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(admin({"list"}).out, "bob_2 0\ncarl 2\n");
}

TEST_F(AdminDatabaseTest, SetPasswordChangesTheRecordAndEndsEverySessionOfTheAccount) {
  add_account_row(db, "ada", make_password_record("old-pass"));
  add_account_row(db, "bob", "r-bob");
  add_session(db, "ada", "ada-1");
  add_session(db, "ada", "ada-2");
  add_session(db, "bob", "bob-1");

  // Only the line feed is taken off the input. The carriage return before it stays part of the
  // password, so the check below needs it too.
  const ProgramOutput set = admin({"set-password", " Ada"}, "new pass\r\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "password set for ada\n");
  const std::optional<UserRecord> record = find_account_row(db, "ada").record;
  ASSERT_TRUE(record);
  EXPECT_TRUE(check_password("new pass\r", *record));
  EXPECT_FALSE(check_password("old-pass", *record));
  EXPECT_FALSE(has_session(db, "ada-1"));
  EXPECT_FALSE(has_session(db, "ada-2"));
  EXPECT_TRUE(has_session(db, "bob-1"));

  // "abc" is one character too short once its line feed is gone, and empty input gets an error of
  // its own. nobody comes with a valid password, so only the missing account can be the cause.
  const std::tuple<std::string, std::string, std::string> refusals[] = {
      {"ada", "abc\n", "password: at least 4 characters (4 to 100 bytes); nothing changed"},
      {"ada", "", "no password on standard input; nothing changed"},
      {"nobody", "good-pass\n", "no account named nobody"},
  };
  for (const auto& [name, input, error] : refusals) {
    const ProgramOutput refused = admin({"set-password", name}, input);
    EXPECT_EQ(refused.status, 1) << name << input;
    EXPECT_EQ(refused.err, "orvex-strov-admin: " + error + "\n");
  }
  // Compares the whole record with the one read before the refusals, so a rewrite with a new salt
  // would show as well.
  EXPECT_EQ(find_account_row(db, "ada").record, record);
  EXPECT_EQ(find_account_row(db, "bob").record, "r-bob");
}

TEST_F(AdminDatabaseTest, CheckReportsUnusableAccountsBadWorldsAndANewerSchema) {
  // A database nothing has run on yet: the admin command makes the schema.
  const std::string blank = fresh_database_url();
  const ProgramOutput first = admin({"check"}, "", blank);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "ok: 0 accounts, 0 worlds\n");

  // ada is sound, and her awkward document must not be reported. The others each bring a problem:
  // bob's JSON stops half way, carl's has the byte 0xff, which no UTF-8 text contains, Dee's name
  // has a capital and a control character, and eve's record is no usable one.
  add_account_row(db, "ada", make_password_record("pass-ada"), kAwkwardWorld);
  add_account_row(db, "bob", make_password_record("pass-bob"), "{\"open\":");
  add_account_row(db, "carl", make_password_record("pass-carl"), "\"\xff\"");
  add_account_row(db, "Dee\x1b", make_password_record("pass-dee"));
  add_account_row(db, "eve", "$argon2id$v=19$broken");
  const ProgramOutput found = admin({"check"});
  EXPECT_EQ(found.status, 1);
  // Findings go to standard output, accounts before worlds, and their count, 2 + 2 = 4, goes to
  // standard error. The escape byte in the name is printed as the text \x1b, so it doesn't reach a
  // terminal raw.
  EXPECT_EQ(found.out,
            "accounts: account \"Dee\\x1b\": a name signup cannot make, so nobody can log in to it\n"
            "accounts: account \"eve\": a password record the server cannot check, so nobody can log in to it\n"
            "worlds: \"bob\": not one JSON value\n"
            "worlds: \"carl\": not valid UTF-8\n");
  EXPECT_EQ(found.err, "orvex-strov-admin: check: 4 problems found\n");

  // Only accounts are deleted, yet the world count falls to 1 too, because worlds go with their
  // accounts.
  ASSERT_TRUE(pg::run_statement(db, "DELETE FROM accounts WHERE name <> 'ada'").ok());
  const ProgramOutput sound = admin({"check"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out, "ok: 1 account, 1 world\n");

  // A schema a newer server made: found by check, refused by the rest.
  ASSERT_TRUE(pg::run_statement(db, "INSERT INTO schema_version (version) VALUES (99)").ok());
  // The program's own version is taken from its last migration, so the expected text follows along
  // when a migration is added.
  const std::string newer = "the database's schema version 99 is newer than this program's " +
                            std::to_string(pg::server_migrations().back().version) +
                            " (use the admin command of the server that made it); nothing changed";
  const ProgramOutput checked = admin({"check"});
  EXPECT_EQ(checked.status, 1);
  // For check the newer schema is a finding and goes to standard output; for delete it is an error
  // on standard error, and ada must still be there.
  EXPECT_EQ(checked.out, "schema: " + newer + "\n");
  const ProgramOutput deleted = admin({"delete", "ada"});
  EXPECT_EQ(deleted.status, 1);
  EXPECT_EQ(deleted.err, "orvex-strov-admin: " + newer + "\n");
  EXPECT_TRUE(find_account_row(db, "ada").record);
}

TEST_F(AdminDatabaseTest, ImportThenExportKeepsEveryRecordAndWorldByteForByte) {
  const fs::path source = server_made_directory();
  const UserStore accounts = accounts_in(source);

  const ProgramOutput imported = admin({"import", source.string()});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "skipped worlds/ada.json.tmp: not a world file\n"
                          "skipped worlds/zed.json: a world with no account\n"
                          "imported 4 accounts and 3 worlds from " + source.string() + "\n");
  for (const auto& [name, record] : accounts) EXPECT_EQ(find_account_row(db, name).record, record) << name;
  EXPECT_EQ(world_row(db, "ada"), kAwkwardWorld);
  EXPECT_EQ(world_row(db, "bob"), kBigWorld);
  EXPECT_EQ(world_row(db, "carl"), "{}");
  EXPECT_FALSE(world_row(db, "dan"));
  EXPECT_FALSE(find_account_row(db, "zed").record);

  // Neither moved-out nor data exists yet: export has to make both, and the mode check below
  // covers the parent too.
  const fs::path target = dir.path / "moved-out" / "data";
  const ProgramOutput exported = admin({"export", target.string()});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 4 accounts and 3 worlds to " + target.string() + "\n");
  EXPECT_EQ(accounts_in(target), accounts);
  // The export can hold only what went into the database, so the two files the import skipped come
  // off the expected set.
  std::map<std::string, std::string> expected_worlds = worlds_in(source);
  expected_worlds.erase("zed.json");
  expected_worlds.erase("ada.json.tmp");
  EXPECT_EQ(worlds_in(target), expected_worlds);
  // users.json in the form a server writes, by name, and the modes of the server's own files.
  std::string users_text = "{\n";
  for (const std::string name : {"ada", "bob", "carl", "dan"}) {
    // dan is last and so closes the object without a comma; the text has no line feed after the
    // brace.
    users_text += "  \"" + name + "\": \"" + accounts.at(name) + (name == "dan" ? "\"\n}" : "\",\n");
  }
  EXPECT_EQ(read_text(target / "users.json"), users_text);
  for (const fs::path& private_dir : {target.parent_path(), target, target / "worlds"}) {
    EXPECT_EQ(permission_bits(private_dir), 0700u) << private_dir;
  }
  for (const auto& [name, bytes] : expected_worlds) EXPECT_EQ(permission_bits(target / "worlds" / name), 0600u);
  EXPECT_EQ(permission_bits(target / "users.json"), 0600u);

  // And a server in file mode starts on it and serves every account.
  const std::uint16_t port = free_loopback_port();
  // Logging in here proves more than equal bytes do: the moved password records still open the
  // accounts, and a server can start on the exported layout.
  ServerProcess served(ServerEnv{target.string(), "127.0.0.1:" + std::to_string(port), dir.path});
  ASSERT_TRUE(served.wait_for_banner()) << served.stderr_text();
  EXPECT_EQ(world_after_login(port, "ada", "pass-ada").body, kAwkwardWorld);
  EXPECT_EQ(world_after_login(port, "carl", "pass-carl").body, "{}");
  EXPECT_EQ(world_after_login(port, "dan", "pass-dan").status, 404);
}

TEST_F(AdminDatabaseTest, ImportRefusesNamesTheDatabaseHasUnlessReplacingAndIsAllOrNothing) {
  const fs::path source = server_made_directory();
  // Only two of the four names clash. The import must name both and leave out bob as well, who
  // would have fitted in.
  add_account_row(db, "ada", "r-old-ada", "\"old world\"");
  add_account_row(db, "dan", "r-old-dan", "\"dan's old world\"");
  add_session(db, "ada", "ada-token");

  const ProgramOutput refused = admin({"import", source.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "orvex-strov-admin: 2 names the database has already: ada, dan; nothing imported "
                         "(--replace replaces those accounts)\n");
  EXPECT_FALSE(find_account_row(db, "bob").record);
  EXPECT_EQ(find_account_row(db, "ada").record, "r-old-ada");

  // A world no server would serve fails the import after the accounts went in: all of it rolls back.
  const std::string carl_world = read_text(source / "worlds" / "carl.json");
  // 0xc3 opens a two-byte UTF-8 sequence, but the closing quote follows it, so the text is not
  // valid UTF-8.
  write_text(source / "worlds" / "carl.json", "\"\xc3\"");
  const ProgramOutput failed = admin({"import", "--replace", source.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "orvex-strov-admin: " + (source / "worlds" / "carl.json").string() +
                            ": not valid UTF-8, which no server serves (see check); nothing imported\n");
  // Three traces of a partial import are ruled out: bob's new row, ada's replaced world, and the
  // end of ada's session that a replacement brings.
  EXPECT_FALSE(find_account_row(db, "bob").record);
  EXPECT_EQ(world_row(db, "ada"), "\"old world\"");
  EXPECT_TRUE(has_session(db, "ada-token"));
  // The file is put back, or the --replace run at the end would fail on it as well.
  write_text(source / "worlds" / "carl.json", carl_world);

  // While a server holds the directory, nothing is read.
  {
    // held keeps the lock until the end of this block, which is why the block is there: the import
    // after it needs the directory free.
    const DataDirLocking held = lock_data_dir(source);
    ASSERT_FALSE(held.error);
    const ProgramOutput in_use = admin({"import", "--replace", source.string()});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_EQ(in_use.err, "orvex-strov-admin: the data directory is in use by a running server (" +
                              (source / "orvex-strov.lock").string() + " is locked); stop it first\n");
  }

  const ProgramOutput replaced = admin({"import", "--replace", source.string()});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "skipped worlds/ada.json.tmp: not a world file\n"
                          "skipped worlds/zed.json: a world with no account\n"
                          "imported 4 accounts (2 replaced) and 3 worlds from " + source.string() + "\n");
  EXPECT_EQ(find_account_row(db, "ada").record, accounts_in(source).at("ada"));
  EXPECT_EQ(world_row(db, "ada"), kAwkwardWorld);
  // dan has no world in the directory, so the replaced account has none either.
  EXPECT_FALSE(world_row(db, "dan"));
  EXPECT_FALSE(has_session(db, "ada-token"));
}

TEST_F(AdminDatabaseTest, ExportAndImportRefuseWhatTheyCannotDoSafely) {
  add_account_row(db, "ada", "r-ada", "{}");
  const fs::path occupied = dir.path / "occupied";
  fs::create_directories(occupied);
  write_text(occupied / "notes.txt", "mine");
  const ProgramOutput not_empty = admin({"export", occupied.string()});
  EXPECT_EQ(not_empty.status, 1);
  EXPECT_EQ(not_empty.err, "orvex-strov-admin: " + occupied.string() +
                               " is not empty; export writes only into a new or empty directory\n");
  EXPECT_EQ(fs::directory_iterator(occupied)->path().filename(), "notes.txt");
  EXPECT_EQ(read_text(occupied / "notes.txt"), "mine");

  const fs::path missing = dir.path / "missing";
  const ProgramOutput no_dir = admin({"import", missing.string()});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "orvex-strov-admin: no data directory at " + missing.string() + "\n");

  // Without a database there is nothing to import into or export from.
  for (const std::string command : {"import", "export"}) {
    // Here a data directory is named in place of a database. occupied isn't empty, but the missing
    // database must be what the error is about.
    const ProgramOutput file_mode =
        run_program(ProgramRun{STROV_ADMIN_BINARY, {command, occupied.string()}, occupied.string(), dir.path});
    EXPECT_EQ(file_mode.status, 1);
    EXPECT_EQ(file_mode.err, "orvex-strov-admin: " + command + " needs STROV_DATABASE_URL, the database to " +
                                 (command == "import" ? "fill" : "read") + "\n");
  }
  EXPECT_EQ(read_text(occupied / "notes.txt"), "mine");
}

TEST_F(AdminDatabaseTest, NoErrorLineShowsThePassword) {
  // The port is the running test server's, so the first two strings, one in key=value form and one
  // as a URL, can get as far as a login. The third can't be parsed because of its open quote, and
  // the fourth names port 1 with a 2 s limit on connecting. Each way of failing may word its error
  // differently, and none may quote the password.
  const std::string port = std::to_string(shared_postgres().port());
  const std::string secret = "wrong-secret-91c4";
  const std::string urls[] = {
      "host=127.0.0.1 port=" + port + " dbname=strov_test user=strov_test password=" + secret,
      "postgresql://strov_test:" + secret + "@127.0.0.1:" + port + "/strov_test",
      "host=127.0.0.1 port=" + port + " password='" + secret + "' dbname='unterminated",
      "postgresql://strov_test:" + secret + "@127.0.0.1:1/strov_test?connect_timeout=2",
  };
  for (const std::string& url : urls) {
    const ProgramOutput run = admin({"list"}, "", url);
    EXPECT_EQ(run.status, 1) << url;
    EXPECT_TRUE(run.err.starts_with("orvex-strov-admin: can't open database: ")) << run.err;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace strov::test

namespace strov::test {
namespace {

TEST_F(AdminDatabaseTest, ADirectoryMovedInIsServedByTwoServersAndMovesOutByteForByte) {
  const fs::path source = server_made_directory();
  const UserStore accounts = accounts_in(source);
  const ProgramOutput imported = admin({"import", source.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;

  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 2; ++i) {
    ports.push_back(free_loopback_port());
    // Both servers get the same database and no data directory, so what one of them stores about
    // accounts and sessions reaches the other through the database.
    servers.push_back(std::make_unique<ServerProcess>(ServerEnv{.data_dir = std::nullopt,
                                                                .addr = "127.0.0.1:" + std::to_string(ports[i]),
                                                                .working_dir = dir.path,
                                                                .extra_env = {"STROV_DATABASE_URL=" + conninfo}}));
    ASSERT_TRUE(servers[i]->wait_for_banner()) << servers[i]->stderr_text();
  }
  const std::map<std::string, std::string> source_worlds = worlds_in(source);
  for (const std::uint16_t port : ports) {
    for (const std::string user : {"ada", "bob", "carl"}) {
      const HttpResponse world = world_after_login(port, user, "pass-" + user);
      EXPECT_EQ(world.status, 200) << user;
      // A plain == under EXPECT_TRUE, so a mismatch in bob's 4 MiB world doesn't print both texts.
      EXPECT_TRUE(world.body == source_worlds.at(user + ".json")) << user << " on " << port;
    }
    EXPECT_EQ(world_after_login(port, "dan", "pass-dan").status, 404);
  }

  // Out again while both serve.
  const fs::path target = dir.path / "moved-out";
  // Export reads the database and doesn't need the servers stopped, unlike an import from a
  // directory that a server has locked.
  const ProgramOutput exported = admin({"export", target.string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(accounts_in(target), accounts);
  std::map<std::string, std::string> expected_worlds = source_worlds;
  expected_worlds.erase("zed.json");
  expected_worlds.erase("ada.json.tmp");
  EXPECT_TRUE(worlds_in(target) == expected_worlds);

  // A change made here ends the account's sessions on every server.
  const auto signed_in_on_both = [&](std::string_view user, std::string_view pass) {
    std::vector<std::string> cookies;
    for (const std::uint16_t port : ports) {
      const HttpResponse logged_in = api_call(port, "POST", "/api/login", credentials_body(user, pass));
      EXPECT_EQ(logged_in.status, 200) << logged_in.body;
      cookies.push_back(session_cookie_of(logged_in));
      // The cookie must work first; without this, a 401 later on could come from a session that
      // never opened.
      EXPECT_EQ(api_call(port, "GET", "/api/me", std::nullopt, cookies.back()).status, 200);
    }
    return cookies;
  };
  const std::vector<std::string> carl = signed_in_on_both("carl", "pass-carl");
  const std::vector<std::string> dan = signed_in_on_both("dan", "pass-dan");
  // Both commands are given only the database, so the servers have to learn through it that the
  // sessions ended.
  ASSERT_EQ(admin({"set-password", "carl"}, "carl-new\n").status, 0);
  ASSERT_EQ(admin({"delete", "dan"}).status, 0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Cookie j was issued by server j, so each server is asked about its own session and the
    // other's: 2 x 2 = 4 pairs for each user, with up to 5 s for the 401 to appear.
    for (const std::size_t j : {std::size_t{0}, std::size_t{1}}) {
      EXPECT_EQ(me_status_once(ports[i], carl[j], 401), 401) << "carl's session " << j << " on server " << i;
      EXPECT_EQ(me_status_once(ports[i], dan[j], 401), 401) << "dan's session " << j << " on server " << i;
    }
    // The new password opens carl's account on each server and his world is unchanged: a password
    // change ends sessions only.
    EXPECT_EQ(world_after_login(ports[i], "carl", "carl-new").body, "{}");
  }
}

}  // namespace
}  // namespace strov::test
