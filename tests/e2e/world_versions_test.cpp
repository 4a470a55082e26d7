// World versions on the real binary, on files and on a database: the ETag
// of GET and PUT /api/world, a GET answered 304 to a client that holds the
// stored version, and a PUT that stores only over the version it names,
// also when two such saves race.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "accounts/password_hash.h"
#include "e2e/storage_mode.h"
#include "pg/schema.h"
#include "pg/statement.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "worlds/world_version.h"

namespace strov::test {
namespace {

// Each test starts a server process, signs in as alice and sends requests whose replies are
// compared with literal JSON and with tags computed here from the document. The get_world and
// put_world helpers take raw header lines, which condition() builds, so a test can state any
// precondition. The expect_ helpers then check status, body and headers together. Within a test
// the requests form one sequence: each expectation rests on the world that the saves before it
// left behind.
constexpr std::string_view kChanged = R"({"error":"world changed since you read it"})";
constexpr std::string_view kNoWorld = R"({"error":"no saved world yet"})";
constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";
constexpr std::string_view kNotJson = R"({"error":"not valid JSON"})";

// Derived from the document's bytes alone, so a test can name a version without having read it
// from a reply.
std::string etag_of(std::string_view document) { return entity_tag(world_tag_of(document)); }

// The count is of bytes, not characters: the 29-character document with "é" in the first test is
// 30 bytes long. For "[1]" the reply is {"bytes":3,"ok":true}.
std::string saved_summary(std::size_t bytes) { return R"({"bytes":)" + std::to_string(bytes) + R"(,"ok":true})"; }

// EXPECT rather than ASSERT, because ASSERT can only return from a void function. A failed sign-up
// is therefore reported and the test runs on with whatever cookie it got.
std::string signup(const TestServer& server, std::string_view user) {
  HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body(user, "pw12"));
  EXPECT_EQ(created.status, 200) << created.body;
  return session_cookie_of(created);
}

// Gives a complete header line with its CRLF, so results can be joined to send the same header
// twice.
std::string condition(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + std::string(value) + "\r\n";
}

HttpResponse get_world(const TestServer& server, std::optional<std::string_view> cookie,
                       std::string_view headers = "") {
  return http_exchange(server.port, api_request("GET", "/api/world", std::nullopt, cookie, headers));
}

HttpResponse put_world(const TestServer& server, std::optional<std::string_view> cookie, std::string_view body,
                       std::string_view headers = "") {
  return http_exchange(server.port, api_request("PUT", "/api/world", body, cookie, headers));
}

// The label in `what` goes on every check, since a failure in a shared helper would otherwise not
// show which request or table row caused it.
void expect_json(const HttpResponse& response, int status, std::string_view body, std::string_view what) {
  EXPECT_EQ(response.status, status) << what;
  EXPECT_EQ(response.body, body) << what;
  EXPECT_EQ(response.header("Content-Type"), "application/json") << what;
  EXPECT_EQ(response.header("Cache-Control"), "no-store") << what;
}

// The whole document, labelled with its version.
void expect_world(const HttpResponse& response, std::string_view document, std::string_view what) {
  expect_json(response, 200, document, what);
  EXPECT_EQ(response.header("ETag"), etag_of(document)) << what;
}

// A head with the version and nothing else of a reply with content.
void expect_unchanged(const HttpResponse& response, std::string_view document, std::string_view what) {
  EXPECT_EQ(response.status, 304) << what;
  EXPECT_EQ(response.header("ETag"), etag_of(document)) << what;
  EXPECT_EQ(response.header("Cache-Control"), "no-store") << what;  // as the 200 would have
  EXPECT_EQ(response.body, "") << what;
  // These ask that the header be absent altogether; an empty value would not do.
  EXPECT_FALSE(response.header("Content-Length")) << what;
  EXPECT_FALSE(response.header("Content-Type")) << what;
  EXPECT_FALSE(response.header("Transfer-Encoding")) << what;
}

class WorldVersions : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, WorldVersions, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(WorldVersions, ReadsAnswer304OnlyToAClientHoldingTheStoredVersion) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string document = "{\"map\":[1,2,3],\"name\":\"caf\xC3\xA9\"}";
  const std::string current = etag_of(document);

  // Without a world the list changes nothing: 404, and 401 before it.
  expect_json(get_world(server, cookie, condition("If-None-Match", "*")), 404, kNoWorld, "* without a world");
  expect_json(get_world(server, std::nullopt, condition("If-None-Match", "*")), 401, kNotSignedIn, "* signed out");

  const HttpResponse saved = put_world(server, cookie, document);
  expect_json(saved, 200, saved_summary(document.size()), "plain save");
  EXPECT_EQ(saved.header("ETag"), current);
  expect_world(get_world(server, cookie), document, "plain read");

  struct Case {
    std::string headers;
    bool unchanged;
  };
  // If-None-Match compares weakly, so the W/ form of the current tag still counts as held, and a
  // match may stand anywhere in a list, whether on one line or spread over two. The substr case
  // takes the 32 characters after the opening quote: without its quotes the value is no entity
  // tag, so the whole document must come back.
  const Case cases[] = {
      {condition("If-None-Match", current), true},
      {condition("If-None-Match", "W/" + current), true},
      {condition("If-None-Match", "\"elsewhere\", " + current), true},
      {condition("If-None-Match", "\"elsewhere\"") + condition("If-None-Match", current), true},
      {condition("If-None-Match", "*"), true},
      {condition("If-None-Match", etag_of("{}")), false},
      {condition("If-None-Match", current.substr(1, 32)), false},
      {condition("If-Match", etag_of("{}")), false},  // a read weighs only If-None-Match
  };
  for (const Case& c : cases) {
    const HttpResponse read = get_world(server, cookie, c.headers);
    if (c.unchanged) {
      expect_unchanged(read, document, c.headers);
    } else {
      expect_world(read, document, c.headers);
    }
  }
  // Holding the right tag does not replace a session: the reply is 401, not a 304 that would
  // confirm the version.
  expect_json(get_world(server, std::nullopt, condition("If-None-Match", current)), 401, kNotSignedIn,
              "current signed out");

  // A 304 on a kept-alive connection leaves it ready for the next reply.
  RawConnection connection = RawConnection::connect(server.port);
  // Both requests go out before either reply is read. Any stray body bytes after the 304 would be
  // taken for the start of the second reply and fail its checks.
  connection.send(api_request("GET", "/api/world", std::nullopt, cookie, condition("If-None-Match", current)));
  connection.send(api_request("GET", "/api/world", std::nullopt, cookie));
  expect_unchanged(connection.read_response(), document, "first of two");
  expect_world(connection.read_response(), document, "second of two");
}

TEST_P(WorldVersions, SavesStoreOnlyOverTheVersionTheyName) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");

  // No world: even "*" names none.
  for (std::string_view tag : {"*", "\"0123456789abcdef0123456789abcdef\""}) {
    const HttpResponse refused = put_world(server, cookie, "[0]", condition("If-Match", tag));
    expect_json(refused, 412, kChanged, tag);
    EXPECT_FALSE(refused.header("ETag")) << tag;
  }
  expect_json(get_world(server, cookie), 404, kNoWorld, "nothing stored");
  ASSERT_EQ(put_world(server, cookie, "[1]").status, 200);

  struct Case {
    std::string_view what;
    std::string if_match;  // over the stored "[1]" or "[2]"
    std::string body;
    int status;
    std::string_view reply;  // empty: the save's summary
  };
  // The order of the rows matters, as each runs over what the earlier ones stored. The first turns
  // "[1]" into "[2]", which makes the tag of "[1]" stale for the second. If-Match compares
  // strongly, so the weak form of the right tag is refused here although a read accepts it. The
  // "not json" row also names the stale "[1]", so its 400 instead of 412 shows that the body is
  // checked before the version.
  const Case cases[] = {
      {"the stored version", etag_of("[1]"), "[2]", 200, ""},
      {"the version before", etag_of("[1]"), "[3]", 412, kChanged},
      {"weak", "W/" + etag_of("[2]"), "[3]", 412, kChanged},
      {"the body's checks come first", etag_of("[1]"), "not json", 400, kNotJson},
      {"one of a list", "\"x\", " + etag_of("[2]"), "[3]", 200, ""},
      {"any", "*", "[4]", 200, ""},
  };
  // Follows what the server should hold and moves only on a 200, so the read after a refused save
  // must still show the earlier document.
  std::string stored = "[1]";
  for (const Case& c : cases) {
    const HttpResponse put = put_world(server, cookie, c.body, condition("If-Match", c.if_match));
    if (c.status == 200) {
      expect_json(put, 200, saved_summary(c.body.size()), c.what);
      EXPECT_EQ(put.header("ETag"), etag_of(c.body)) << c.what;
      stored = c.body;
    } else {
      expect_json(put, c.status, c.reply, c.what);
      EXPECT_FALSE(put.header("ETag")) << c.what;
    }
    // The next read shows what is stored, under the tag the save gave.
    expect_world(get_world(server, cookie), stored, c.what);
  }
  EXPECT_EQ(stored, "[4]");
  // "*" would match the stored "[4]", so only the missing session can explain the refusal.
  expect_json(put_world(server, std::nullopt, "[5]", condition("If-Match", "*")), 401, kNotSignedIn, "signed out");
}

// Two devices read one version and save at once: one save wins, the other is
// told the world changed. On a database, each device talks to its own
// server.
TEST_P(WorldVersions, OfTwoRacingSavesOverOneVersionOneWins) {
  TestServer server(server_options());
  std::unique_ptr<TestServer> other;
  if (!on_files()) other = std::make_unique<TestServer>(server_options());
  // On files both connections go to the one server. On a database `second` is another process, and
  // it must accept the cookie that the first one issued.
  const TestServer& second = other ? *other : server;
  const std::string cookie = signup(server, "alice");
  ASSERT_EQ(put_world(server, cookie, "{\"v\":0}").status, 200);

  // Round 1, for example, starts from {"v":2}, races two documents with "v":3 and ends by storing
  // {"v":4}, the base of round 2. The rivals differ only in "by", which is enough to give them
  // different tags and to tell from a read who won.
  for (int round = 0; round < 3; ++round) {
    const std::string base = "{\"v\":" + std::to_string(2 * round) + "}";
    const std::string mine = "{\"v\":" + std::to_string(2 * round + 1) + ",\"by\":\"a\"}";
    const std::string theirs = "{\"v\":" + std::to_string(2 * round + 1) + ",\"by\":\"b\"}";
    const std::string if_match = condition("If-Match", etag_of(base));
    RawConnection a = RawConnection::connect(server.port);
    RawConnection b = RawConnection::connect(second.port);
    // Both saves are sent before either reply is awaited, so that they can overlap in the server.
    a.send(api_request("PUT", "/api/world", mine, cookie, if_match));
    b.send(api_request("PUT", "/api/world", theirs, cookie, if_match));
    const HttpResponse first = a.read_response();
    const HttpResponse later = b.read_response();
    // The multiset leaves open which save wins, but fails on two 200s, where one save would have
    // silently overwritten the other, and on two 412s. It is an ASSERT because the lines below
    // need exactly one of each.
    ASSERT_EQ((std::multiset<int>{first.status, later.status}), (std::multiset<int>{200, 412}))
        << first.body << " / " << later.body;
    const HttpResponse& lost = first.status == 412 ? first : later;
    EXPECT_EQ(lost.body, kChanged);
    const std::string& winner = first.status == 200 ? mine : theirs;
    // Read through the first server even when the second took the winning save, so on a database
    // the result must be visible across processes.
    expect_world(get_world(server, cookie), winner, "after the race");
    // Next round from the winner's state, stored plainly.
    const std::string next_base = "{\"v\":" + std::to_string(2 * round + 2) + "}";
    ASSERT_EQ(put_world(server, cookie, next_base, condition("If-Match", etag_of(winner))).status, 200);
  }
}

// A database a server of the first schema made, with an account and a world:
// the new server upgrades it at start-up and serves the world's version.
class WorldVersionsUpgrade : public StorageModeTest {};
// Runs on a database only: the test dereferences database_url and prepares the tables itself.
INSTANTIATE_TEST_SUITE_P(Storage, WorldVersionsUpgrade, testing::Values(StorageMode::database), storage_mode_name);

TEST_P(WorldVersionsUpgrade, AWorldSavedBeforeTheUpgradeHasItsVersion) {
  const TestServerOptions options = server_options();
  const std::string document = "{\"saved\":\"before the upgrade\"}";
  {
    // The block limits the connection's life to the preparation, which must be finished before the
    // server starts and upgrades the schema.
    pg::Connected connected = pg::connect_database(*options.database_url);
    ASSERT_TRUE(connected.connection) << connected.error;
    pg::Connection& db = *connected.connection;
    // first(1) applies just the first migration and leaves the later ones to the server's
    // start-up.
    ASSERT_TRUE(pg::migrate_schema(db, pg::server_migrations().first(1)).ok());
    // The row is inserted directly because signing up would need a running server, which would
    // already have upgraded the database. The record is made from "pw12" so that the login below
    // succeeds.
    ASSERT_TRUE(pg::run_statement(db, "INSERT INTO accounts (name, record) VALUES ('alice', $1)",
                                  {pg::text_param(make_password_record("pw12"))})
                    .ok());
    // Only the name and the document are given, so the version served later has to come from the
    // upgrade or from the document itself.
    ASSERT_TRUE(pg::run_statement(db, "INSERT INTO worlds (name, document) VALUES ('alice', $1)",
                                  {pg::bytes_param(document)})
                    .ok());
  }
  TestServer server(options);
  HttpResponse opened = api_call(server.port, "POST", "/api/login", credentials_body("alice", "pw12"));
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string cookie = session_cookie_of(opened);
  expect_world(get_world(server, cookie), document, "after the upgrade");
  expect_unchanged(get_world(server, cookie, condition("If-None-Match", etag_of(document))), document, "held");
  // The tag of the old document must also work as a precondition for a save, not just be shown on
  // reads; 3 is the length of "[1]".
  expect_json(put_world(server, cookie, "[1]", condition("If-Match", etag_of(document))), 200, saved_summary(3),
              "saved over it");
}

}  // namespace
}  // namespace strov::test
