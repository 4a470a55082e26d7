// Saved worlds on the real binary: the replies of GET and PUT /api/world,
// documents stored byte for byte, the body limit, and worlds that outlive
// sessions, restarts and a killed process, on files and on a database; and
// files placed or removed from outside.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/storage_mode.h"
#include "files/atomic_file.h"
#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 4194304;
constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";
constexpr std::string_view kNoWorld = R"({"error":"no saved world yet"})";
constexpr std::string_view kNotJson = R"({"error":"not valid JSON"})";
constexpr std::string_view kNoRoute = R"({"error":"no such route"})";
constexpr std::string_view kHiccup = R"({"error":"storage hiccup, try again"})";

// A world's replies, 401s included, are kept by no cache; a path no route
// has is nobody's world.
void expect_reply(const HttpResponse& response, int status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_FALSE(response.header("Set-Cookie"));
  if (body == kNoRoute) {
    EXPECT_FALSE(response.header("Cache-Control"));
  } else {
    EXPECT_EQ(response.header("Cache-Control").value_or(""), "no-store");
  }
}

std::string saved_summary(std::size_t bytes) {
  return R"({"bytes":)" + std::to_string(bytes) + R"(,"ok":true})";
}

std::string signup(const TestServer& server, std::string_view user) {
  HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body(user, "pw12"));
  EXPECT_EQ(created.status, 200) << created.body;
  return session_cookie_of(created);
}

std::string login(const TestServer& server, std::string_view user) {
  HttpResponse opened = api_call(server.port, "POST", "/api/login", credentials_body(user, "pw12"));
  EXPECT_EQ(opened.status, 200) << opened.body;
  return session_cookie_of(opened);
}

HttpResponse get_world(const TestServer& server, std::optional<std::string_view> cookie) {
  return api_call(server.port, "GET", "/api/world", std::nullopt, cookie);
}

HttpResponse put_world(const TestServer& server, std::optional<std::string_view> cookie, std::string_view body) {
  return api_call(server.port, "PUT", "/api/world", body, cookie);
}

// The stored document came back exactly, labelled as JSON.
void expect_world(const HttpResponse& response, std::string_view document) {
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("Cache-Control").value_or(""), "no-store");
  EXPECT_TRUE(response.body == document) << "a document of " << response.body.size() << " bytes, not "
                                         << document.size();
}

// The pieces joined; built with append, which GCC 12's -Wrestrict does not
// misread as an overlapping copy the way it does chains of operator+.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class Worlds : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, Worlds, testing::ValuesIn(kStorageModes), storage_mode_name);

// Sessions outlive a restart only on a database.
TEST_P(Worlds, TheWholeRoadSurvivesLogoutAndRestart) {
  TestServer server(server_options());
  std::string cookie = signup(server, "alice");
  const std::string document = "{\"map\": [1, 2, 3], \"name\": \"caf\xC3\xA9\"}";
  expect_reply(put_world(server, cookie, document), 200, saved_summary(document.size()));
  expect_world(get_world(server, cookie), document);
  if (on_files()) {
    EXPECT_EQ(read_whole_file(server.data_dir() / "worlds" / "alice.json").bytes, document);
  }

  ASSERT_EQ(api_call(server.port, "POST", "/api/logout", std::nullopt, cookie).status, 200);
  expect_reply(get_world(server, cookie), 401, kNotSignedIn);
  cookie = login(server, "alice");
  expect_world(get_world(server, cookie), document);

  server.restart();
  if (on_files()) {
    expect_reply(get_world(server, cookie), 401, kNotSignedIn);
  } else {
    expect_world(get_world(server, cookie), document);
  }
  expect_world(get_world(server, login(server, "alice")), document);

  // Nothing but the banner was ever logged.
  const std::string log = server.process->stderr_text();
  EXPECT_EQ(log.find('\n') + 1, log.size()) << log;
}

TEST_P(Worlds, ReplyTable) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string stranger = "orvex_session=" + std::string(64, 'a');
  struct Case {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> cookie;
    std::optional<std::string_view> body;
    int status;
    std::string_view reply;
  };
  const Case cases[] = {
      {"GET", "/api/world", std::nullopt, std::nullopt, 401, kNotSignedIn},
      {"GET", "/api/world", stranger, std::nullopt, 401, kNotSignedIn},
      {"PUT", "/api/world", std::nullopt, "{}", 401, kNotSignedIn},
      {"PUT", "/api/world", stranger, "not json", 401, kNotSignedIn},  // refused before the body counts
      {"GET", "/api/world", cookie, std::nullopt, 404, kNoWorld},
      {"GET", "/api/world?fresh=1", cookie, std::nullopt, 404, kNoWorld},
      {"POST", "/api/world", cookie, "{}", 404, kNoRoute},
      {"DELETE", "/api/world", cookie, std::nullopt, 404, kNoRoute},
      {"PATCH", "/api/world", cookie, "{}", 404, kNoRoute},
      {"PUT", "/api/world/", cookie, "{}", 404, kNoRoute},
      {"GET", "/api/World", cookie, std::nullopt, 404, kNoRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    expect_reply(http_exchange(server.port, api_request(c.method, c.target, c.body, c.cookie)), c.status, c.reply);
  }
  // None of them saved anything.
  expect_reply(get_world(server, cookie), 404, kNoWorld);
  if (on_files()) {
    EXPECT_FALSE(fs::exists(server.data_dir() / "worlds" / "alice.json"));
  }

  HttpResponse head = http_exchange(server.port, api_request("HEAD", "/api/world", std::nullopt, cookie), true);
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

TEST_P(Worlds, OnlyASignedInPutGets100Continue) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string head = "PUT /api/world HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n";

  RawConnection refused = RawConnection::connect(server.port);
  refused.send(head + "\r\n");
  expect_reply(refused.read_response(false, 2s), 401, kNotSignedIn);

  RawConnection accepted = RawConnection::connect(server.port);
  accepted.send(head + "Cookie: " + cookie + "\r\n\r\n");
  EXPECT_EQ(accepted.read_response(false, 2s).status, 100);
  accepted.send("[]");
  expect_reply(accepted.read_response(), 200, saved_summary(2));
}

TEST_P(Worlds, AnyJsonValueIsStoredExactlyAsSent) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string documents[] = {
      "{}",
      "[]",
      "1.50",
      "1e2",
      "-0",
      "\"text\"",
      "true",
      "false",
      "null",
      " \n {\"z\":1, \"a\" : [ 1.0E+2 ]}\n\r\t ",
      "\"\xC3\xA9\"",  // four bytes, three characters
      nested_arrays(127),
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 40));
    expect_reply(put_world(server, cookie, document), 200, saved_summary(document.size()));
    expect_world(get_world(server, cookie), document);
  }
}

TEST_P(Worlds, RefusedBodiesKeepThePreviousWorld) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string previous = "{\"level\":3}";
  ASSERT_EQ(put_world(server, cookie, previous).status, 200);
  const std::string bodies[] = {
      "",
      " \n\t",
      "1 2",
      "{} {}",
      "{\"a\":1,}",
      "\"\xFF\"",   // not UTF-8
      "\"caf\xE9\"",  // Latin-1
      "NaN",
      nested_arrays(128),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    expect_reply(put_world(server, cookie, body), 400, kNotJson);
  }
  expect_world(get_world(server, cookie), previous);
}

TEST_P(Worlds, OnlyTheFirstFourMebibytesOfABodyCount) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string previous = "[0]";
  ASSERT_EQ(put_world(server, cookie, previous).status, 200);

  // Exactly at the limit: stored whole, and sent back chunked.
  const std::string run(kBodyLimit, 'x');
  const std::string at_limit = joined({"\"", std::string_view(run).substr(2), "\""});
  expect_reply(put_world(server, cookie, at_limit), 200, saved_summary(kBodyLimit));
  HttpResponse fetched = get_world(server, cookie);
  expect_world(fetched, at_limit);
  EXPECT_TRUE(fetched.chunked);
  ASSERT_EQ(put_world(server, cookie, previous).status, 200);

  // A document that runs past the limit is cut short and refused.
  const std::string too_long = joined({"\"", run, "\""});
  expect_reply(put_world(server, cookie, too_long), 400, kNotJson);
  // A cut through a two-byte character leaves invalid UTF-8, refused too.
  const std::string split = joined({"\"", std::string_view(run).substr(2), "\xC3\xA9\""});
  expect_reply(put_world(server, cookie, split), 400, kNotJson);
  expect_world(get_world(server, cookie), previous);

  // A short document whose white space runs past the limit: the first
  // 4,194,304 bytes by themselves are valid, and only they are stored.
  const std::string padded = joined({"{}", std::string(kBodyLimit, ' ')});
  expect_reply(put_world(server, cookie, padded), 200, saved_summary(kBodyLimit));
  expect_world(get_world(server, cookie), std::string_view(padded).substr(0, kBodyLimit));
}

// A body that stops before its announced end, or before its last chunk, may
// begin with a JSON value of its own: "12" of "123", a document without its
// final line feed. None of it may replace the world, whether the client only
// stopped sending (and still reads the refusal) or dropped the connection.
TEST_P(Worlds, BodiesCutShortByTheClientAreNeverStored) {
  enum class Leave { kHalfClose, kClose, kReset };
  struct Case {
    std::string_view label;
    std::string_view headers;  // framing, each line ending in CRLF
    std::string_view sent;
    Leave leave;
  };
  const Case cases[] = {
      {"length, a number cut mid-digits", "Content-Length: 3\r\n", "12", Leave::kHalfClose},
      {"length, no final line feed", "Content-Length: 10\r\n", "{\"a\":[1]}", Leave::kHalfClose},
      {"chunked, no last chunk", "Transfer-Encoding: chunked\r\n", "9\r\n{\"a\":[1]}\r\n", Leave::kHalfClose},
      {"length, closed", "Content-Length: 3\r\n", "12", Leave::kClose},
      {"chunked, reset", "Transfer-Encoding: chunked\r\n", "2\r\n12\r\n", Leave::kReset},
  };
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string previous = "[\"kept\"]";
  ASSERT_EQ(put_world(server, cookie, previous).status, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawConnection connection = RawConnection::connect(server.port);
    connection.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie + "\r\n" + std::string(c.headers) +
                    "\r\n" + std::string(c.sent));
    if (c.leave == Leave::kHalfClose) {
      connection.shutdown_write();
      expect_reply(connection.read_response(), 400, kNotJson);
      EXPECT_TRUE(connection.closed_by_peer(2s));
    } else {
      if (c.leave == Leave::kReset) connection.set_reset_on_close();
      connection.close();
      std::this_thread::sleep_for(300ms);  // ample for a save that should not happen
    }
    expect_world(get_world(server, cookie), previous);
  }
}

// Large bodies reuse the memory of those before them. Each must be only its
// own bytes: a body cut short, or a smaller one, over the bytes of a larger
// one before it would otherwise read as "[2,1,1,...,1]", a valid document.
TEST_P(Worlds, LargeBodiesInTurnAreEachOnlyTheirOwnBytes) {
  // "[d,d,...,d]" of about `bytes`.
  const auto digits = [](char digit, std::size_t bytes) {
    std::string text = "[";
    while (text.size() + 2 < bytes) text.append({digit, ','});
    text.append({digit, ']'});
    return text;
  };
  const auto chunked = [](std::string_view body, bool last_chunk) {
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const std::string_view part = body.substr(at, 65536);
      char size_line[16];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
      framed.append(size_line).append(part).append("\r\n");
    }
    if (last_chunk) framed.append("0\r\n\r\n");
    return framed;
  };
  struct Step {
    std::string_view label;
    std::string headers;  // framing, each line ending in CRLF
    std::string sent;
    bool whole;           // false: the client stops there and half-closes
    std::string stored;   // the world afterwards
  };
  const std::string first = digits('1', kBodyLimit - 10);
  const std::string third = digits('3', 300 * 1024);
  const std::string fifth = digits('5', 200 * 1024);
  const Step steps[] = {
      {"length, nearly the cap", "Content-Length: " + std::to_string(first.size()) + "\r\n", first, true, first},
      {"length, cut short over it", "Content-Length: " + std::to_string(first.size()) + "\r\n", "[2", false, first},
      {"chunked, smaller", "Transfer-Encoding: chunked\r\n", chunked(third, true), true, third},
      {"chunked, no last chunk", "Transfer-Encoding: chunked\r\n", chunked("[4", false), false, third},
      {"length, smaller", "Content-Length: " + std::to_string(fifth.size()) + "\r\n", fifth, true, fifth},
  };
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    RawConnection connection = RawConnection::connect(server.port);
    connection.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie + "\r\n" + step.headers + "\r\n" +
                    step.sent);
    if (step.whole) {
      expect_reply(connection.read_response(), 200, saved_summary(step.stored.size()));
    } else {
      connection.shutdown_write();
      expect_reply(connection.read_response(), 400, kNotJson);
    }
    expect_world(get_world(server, cookie), step.stored);
  }
}

TEST_P(Worlds, UsersNeverSeeEachOthersWorlds) {
  TestServer server(server_options());
  const std::string alice = signup(server, "alice");
  const std::string bob = signup(server, "bob");
  ASSERT_EQ(put_world(server, alice, "\"alice's\"").status, 200);
  expect_reply(get_world(server, bob), 404, kNoWorld);
  ASSERT_EQ(put_world(server, bob, "\"bob's\"").status, 200);
  expect_world(get_world(server, alice), "\"alice's\"");
  expect_world(get_world(server, bob), "\"bob's\"");
}

TEST(WorldsFile, FilesPlacedFromOutsideAreServedOnlyWhenTheyAreText) {
  TestServer server;
  const std::string alice = signup(server, "alice");
  const std::string bob = signup(server, "bob");
  const std::string carol = signup(server, "carol");
  const fs::path worlds = server.data_dir() / "worlds";
  ASSERT_FALSE(replace_file_atomically(worlds / "alice.json", "\"caf\xE9\""));
  fs::create_directory(worlds / "bob.json");
  ASSERT_FALSE(replace_file_atomically(worlds / "carol.json", "not json, but text\n"));
  // A temporary file is never taken for a world.
  ASSERT_FALSE(replace_file_atomically(worlds / "dave.json.tmp", "{}"));

  expect_reply(get_world(server, alice), 404, kNoWorld);
  expect_reply(get_world(server, bob), 404, kNoWorld);
  expect_world(get_world(server, carol), "not json, but text\n");
  expect_reply(get_world(server, signup(server, "dave")), 404, kNoWorld);
}

// A GET of a world the server last saw tiny is sent without waiting for a
// share of the buffer budget; the file replaced meanwhile by a larger one,
// or by a smaller one, is still what goes out, whole.
TEST(WorldsFile, ATinyWorldReplacedFromOutsideByAnyOtherSizeGoesOutWhole) {
  TestServer server;
  const std::string cookie = signup(server, "alice");
  const fs::path file = server.data_dir() / "worlds" / "alice.json";
  ASSERT_EQ(put_world(server, cookie, "[1]").status, 200);
  expect_world(get_world(server, cookie), "[1]");  // now held open, and known tiny
  for (std::size_t size : {4096u, 5000u, 40'000u, 3u}) {
    const std::string document = std::string("\"").append(size - 2, 'x').append("\"");
    ASSERT_FALSE(replace_file_atomically(file, document));
    const HttpResponse fetched = get_world(server, cookie);
    expect_world(fetched, document);
    EXPECT_EQ(fetched.body.size(), size);
  }
}

// A document of some size with characters of every UTF-8 length, so that a
// file sent in pieces has sequences across their edges.
std::string large_document(std::size_t pieces) {
  std::string text = "[";
  for (std::size_t i = 0; i < pieces; ++i) text.append("\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",");
  text.append("0]");
  return text;
}

// Large worlds go from the file to the socket: the same bytes in each
// framing, and the connection still in step after them.
TEST_P(Worlds, LargeWorldsGoOutWholeInEveryFraming) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string document = large_document(10000);  // about 190 KB
  ASSERT_EQ(put_world(server, cookie, document).status, 200);

  RawConnection connection = RawConnection::connect(server.port);
  connection.send(api_request("GET", "/api/world", std::nullopt, cookie) +
                  api_request("GET", "/api/world", std::nullopt, cookie, "TE: identity\r\n") +
                  api_request("GET", "/api/ping", std::nullopt, std::nullopt));
  HttpResponse chunked = connection.read_response();
  expect_world(chunked, document);
  EXPECT_TRUE(chunked.chunked);
  HttpResponse counted = connection.read_response();
  expect_world(counted, document);
  EXPECT_FALSE(counted.chunked);
  EXPECT_EQ(counted.header("Content-Length"), std::to_string(document.size()));
  EXPECT_EQ(connection.read_response().body, R"({"ok":true})");

  HttpResponse old_client = http_exchange(
      server.port, "GET /api/world HTTP/1.0\r\nHost: t\r\nCookie: " + cookie + "\r\n\r\n");
  expect_world(old_client, document);
  EXPECT_EQ(old_client.header("Content-Length"), std::to_string(document.size()));
}

// A reader that takes its 4 MiB world slowly gets all of it, and holds up
// nobody meanwhile.
TEST_P(Worlds, ASlowReaderGetsALargeWorldWhole) {
  TestServer server(server_options());
  const std::string cookie = signup(server, "alice");
  const std::string document = large_document(220000);  // about 4 MB
  ASSERT_LE(document.size(), kBodyLimit);
  ASSERT_EQ(put_world(server, cookie, document).status, 200);

  RawConnection slow = RawConnection::connect(server.port, "127.0.0.1", 4096);
  slow.send(api_request("GET", "/api/world", std::nullopt, cookie));
  std::this_thread::sleep_for(300ms);  // the server's writes to it now wait
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api_call(server.port, "GET", "/api/ping").status, 200);
  }
  expect_world(slow.read_response(false, 20s), document);
}

// A large world read through once is not read again while it stays as it
// was; a change made in place from outside is found at the next GET.
TEST(WorldsFile, LargeWorldChangedInPlaceFromOutsideIsCheckedAgain) {
  TestServer server;
  const std::string cookie = signup(server, "alice");
  const std::string document = large_document(5000);
  ASSERT_EQ(put_world(server, cookie, document).status, 200);
  // Files changed within the last second are never taken as known.
  std::this_thread::sleep_for(1200ms);
  expect_world(get_world(server, cookie), document);
  expect_world(get_world(server, cookie), document);

  const fs::path file = server.data_dir() / "worlds" / "alice.json";
  const auto overwrite = [&file](std::size_t offset, std::string_view bytes) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  overwrite(1000, "\xFF");  // same inode, same size
  expect_reply(get_world(server, cookie), 404, kNoWorld);
  overwrite(1000, std::string_view(document).substr(1000, 1));
  expect_world(get_world(server, cookie), document);
}

TEST(WorldsFile, RemovedWorldsDirectoryFailsSavesUntilItIsBack) {
  TestServer server;
  const std::string cookie = signup(server, "alice");
  const fs::path worlds = server.data_dir() / "worlds";
  ASSERT_EQ(put_world(server, cookie, "{}").status, 200);
  fs::remove_all(worlds);

  expect_reply(put_world(server, cookie, "[]"), 500, kHiccup);
  expect_reply(get_world(server, cookie), 404, kNoWorld);
  EXPECT_FALSE(fs::exists(worlds));
  const std::string log = server.process->stderr_lines(2);
  EXPECT_EQ(log.substr(log.find('\n') + 1), "world write failed for alice: No such file or directory (os error 2)\n");

  fs::create_directory(worlds);
  expect_reply(put_world(server, cookie, "[]"), 200, saved_summary(2));
  expect_world(get_world(server, cookie), "[]");
}

TEST(WorldsFile, FailedWriteKeepsThePreviousWorld) {
  // Room for the accounts file and a small world, not a large one.
  TestServer server({.file_size_limit = 4096});
  const std::string cookie = signup(server, "alice");
  const std::string previous = "{\"level\":3}";
  ASSERT_EQ(put_world(server, cookie, previous).status, 200);

  expect_reply(put_world(server, cookie, "[\"" + std::string(8192, 'x') + "\"]"), 500, kHiccup);
  expect_world(get_world(server, cookie), previous);
  EXPECT_FALSE(fs::exists(server.data_dir() / "worlds" / "alice.json.tmp"));
  const std::string log = server.process->stderr_lines(2);
  EXPECT_EQ(log.substr(log.find('\n') + 1), "world write failed for alice: File too large (os error 27)\n");
}

TEST_P(Worlds, KilledRightAfterASavedReplyTheWorldIsThere) {
  TestServer server(server_options());
  std::string cookie = signup(server, "alice");
  for (int round = 0; round < 3; ++round) {
    const std::string document =
        joined({"{\"round\":", std::to_string(round), ",\"pad\":\"", std::string(100000, 'p'), "\"}"});
    ASSERT_EQ(put_world(server, cookie, document).status, 200);
    server.restart();  // SIGKILL the moment the reply is in
    cookie = login(server, "alice");
    expect_world(get_world(server, cookie), document);
    if (on_files()) {
      EXPECT_FALSE(fs::exists(server.data_dir() / "worlds" / "alice.json.tmp"));
    }
  }
}

}  // namespace
}  // namespace strov::test
