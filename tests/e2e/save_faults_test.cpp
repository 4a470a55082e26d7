// Every system call of a save, made to fail in turn: the server runs with the
// faulty_io stand-in preloaded (tests/support/faulty_io.cpp), which counts the
// calls on the data directory after the test arms it and makes the N-th fail
// with EIO, ENOSPC or EDQUOT, be interrupted (EINTR) once, or write only part
// of its bytes. A fault-free trace of one signup and of one PUT lists the
// calls; then for every N and every fault:
//
// - an interruption or a short write is taken up again: 200, the new file whole;
// - an error before the rename: 500 with the usual log line, the previous file
//   byte for byte, no temporary file;
// - an error of the directory's open or fsync after the rename: 500 with the
//   log line, since the rename may not survive a crash; the file already
//   holds the new content whole (and for accounts, the accounts of the batch
//   are kept, as a restart would load them);
// - an error of the directory's close: nothing is lost (it was synced), 200;
//
// and afterwards, with no fault armed, the next request succeeds and the file
// holds exactly what every 200 (and kept batch) put there.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/user_store.h"
#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kHiccup = R"({"error":"storage hiccup, try again"})";

struct FaultKind {
  std::string_view name;     // as the stand-in takes it
  std::string_view label;    // in user names: a-z only
  std::string_view log_text; // os_error_text of the error; empty when the fault is taken up
  bool writes_only = false;
};

const FaultKind kKinds[] = {
    {"EIO", "eio", "Input/output error (os error 5)"},
    {"ENOSPC", "enospc", "No space left on device (os error 28)"},
    {"EDQUOT", "edquot", "Disk quota exceeded (os error 122)"},
    {"EINTR", "eintr", ""},
    {"short", "short", "", true},
};

// One counted call of the trace.
struct TracedCall {
  long seq = 0;
  std::string outcome;  // "ok" or the fault's name
  std::string call;     // open, write, fsync, close, rename
  std::string path;     // for rename: "<from> <to>"
};

// Arms and disarms the stand-in through its control file, and reads its trace.
class FaultControl {
 public:
  FaultControl() : control_(dir_.path / "control"), trace_(dir_.path / "trace") {}

  std::vector<std::string> env() const {
    return {std::string("LD_PRELOAD=") + STROV_FAULTY_IO, "FAULTY_IO_CONTROL=" + control_.string(),
            "FAULTY_IO_TRACE=" + trace_.string()};
  }

  // From now on the count starts again; the n-th counted call gets `kind`
  // (n = 0: none does, the calls are only traced).
  long arm(long n, std::string_view kind) {
    write_control(std::to_string(++generation_) + " " + std::to_string(n) + " " + std::string(kind) + "\n");
    return generation_;
  }
  void disarm() { write_control(""); }

  std::vector<TracedCall> calls(long generation) const {
    std::vector<TracedCall> found;
    std::ifstream in(trace_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      long gen = 0;
      TracedCall call;
      fields >> gen >> call.seq >> call.outcome >> call.call;
      std::getline(fields >> std::ws, call.path);
      if (gen == generation) found.push_back(call);
    }
    return found;
  }

 private:
  // Replaced by a rename, so the stand-in never reads half a line.
  void write_control(const std::string& text) const {
    const fs::path next = control_.string() + ".next";
    std::ofstream(next) << text;
    fs::rename(next, control_);
  }

  TempDir dir_;
  fs::path control_;
  fs::path trace_;
  long generation_ = 0;
};

// Signups come from many loopback addresses, so the limit of 20 a minute per
// client never answers in place of the server's storage.
HttpResponse call_from(int client, std::uint16_t port, std::string_view method, std::string_view target,
                       std::optional<std::string_view> body = std::nullopt,
                       std::optional<std::string_view> cookie = std::nullopt) {
  RawConnection connection = RawConnection::connect_from(
      "127.61." + std::to_string(client / 250) + "." + std::to_string(client % 250 + 1), port);
  connection.send(api_request(method, target, body, cookie, "Connection: close\r\n"));
  return connection.read_response(false, 30s);
}

std::string describe(const std::vector<TracedCall>& calls, const fs::path& data) {
  std::string text;
  for (const TracedCall& call : calls) {
    std::string path = call.path;
    for (std::size_t at; (at = path.find(data.string())) != std::string::npos;) {
      path.replace(at, data.string().size(), "<data>");
    }
    text += call.call + " " + path + "\n";
  }
  return text;
}

// Every ".tmp" file anywhere in the data directory.
std::vector<std::string> temporary_files(const fs::path& data) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path().string());
  }
  return found;
}

// The armed fault hit the call it was meant for, and the save, whatever it
// answered, left no temporary file behind.
void expect_fault_at(const std::vector<TracedCall>& made, const std::vector<TracedCall>& calls, std::size_t index,
                     const FaultKind& kind, const fs::path& data) {
  ASSERT_GT(made.size(), index);
  EXPECT_EQ(made[index].outcome, kind.name) << "the fault missed its call";
  EXPECT_EQ(made[index].call + made[index].path, calls[index].call + calls[index].path);
  EXPECT_EQ(temporary_files(data), std::vector<std::string>{});
}

// What the table expects of one fault at one call.
enum class Expect { stored, refused_previous_kept, refused_new_in_place };

Expect expectation(const FaultKind& kind, const std::vector<TracedCall>& calls, std::size_t index) {
  if (kind.log_text.empty()) return Expect::stored;  // taken up again
  std::size_t rename = 0;
  while (rename < calls.size() && calls[rename].call != "rename") ++rename;
  if (index <= rename) return Expect::refused_previous_kept;
  // After the rename: the directory's open, fsync, close. A failing close of
  // a synced directory loses nothing.
  return calls[index].call == "close" ? Expect::stored : Expect::refused_new_in_place;
}

struct Table {
  int cases = 0;
  int stored = 0;
  int refused = 0;
  int refused_new_in_place = 0;
};

// One line per failed write and nothing else: no line for a fault taken up.
void expect_log_lines(ServerProcess& process, std::size_t lines) {
  const std::string log = process.stderr_lines(lines + 1, 100ms);
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines) << log;
}

void print(std::string_view what, const Table& table) {
  std::cout << "[faults] " << what << ": " << table.cases << " faults, " << table.stored << " answered 200, "
            << table.refused << " answered 500 (" << table.refused_new_in_place
            << " of them after the rename, the new file in place)\n";
}

TEST(SaveFaults, EverySystemCallOfASignupFailingInTurn) {
  FaultControl faults;
  TestServer server(TestServerOptions{.extra_env = faults.env()});
  const fs::path data = server.data_dir();
  const fs::path users_file = data / "users.json";
  int client = 0;
  std::set<std::string> accounts;  // every account users.json must hold
  std::size_t log_lines = 1;       // the banner

  ASSERT_EQ(call_from(client++, server.port, "POST", "/api/signup", credentials_body("base", "pw12")).status, 200);
  accounts.insert("base");

  const long learn = faults.arm(0, "none");
  ASSERT_EQ(call_from(client++, server.port, "POST", "/api/signup", credentials_body("learn", "pw12")).status, 200);
  faults.disarm();
  accounts.insert("learn");
  const std::vector<TracedCall> calls = faults.calls(learn);
  // What "every system call of a save" is, for the accounts file.
  ASSERT_EQ(describe(calls, data),
            "open <data>/users.json.tmp\n"
            "write <data>/users.json.tmp\n"
            "fsync <data>/users.json.tmp\n"
            "close <data>/users.json.tmp\n"
            "rename <data>/users.json.tmp <data>/users.json\n"
            "open <data>\n"
            "fsync <data>\n"
            "close <data>\n");

  Table table;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    for (const FaultKind& kind : kKinds) {
      if (kind.writes_only && calls[index].call != "write") continue;
      const std::string name = "f" + std::to_string(index + 1) + "-" + std::string(kind.label);
      SCOPED_TRACE(name + ": " + std::string(kind.name) + " at " + calls[index].call + " " + calls[index].path);
      const Expect expect = expectation(kind, calls, index);
      const std::string before = read_whole_file(users_file).bytes;

      const long generation = faults.arm(static_cast<long>(index + 1), kind.name);
      const HttpResponse signup =
          call_from(client++, server.port, "POST", "/api/signup", credentials_body(name, "pw12"));
      faults.disarm();
      ++table.cases;

      ASSERT_NO_FATAL_FAILURE(expect_fault_at(faults.calls(generation), calls, index, kind, data));
      const std::optional<UserStore> file = parse_users_file(read_whole_file(users_file).bytes);
      ASSERT_TRUE(file) << "users.json does not load";

      if (expect == Expect::stored) {
        ++table.stored;
        EXPECT_EQ(signup.status, 200) << signup.body;
        EXPECT_NE(find_user(*file, name), nullptr);
        accounts.insert(name);
      } else {
        ++table.refused;
        EXPECT_EQ(signup.status, 500);
        EXPECT_EQ(signup.body, kHiccup);
        const std::string log = server.process->stderr_lines(++log_lines);
        EXPECT_TRUE(log.ends_with("\nusers.json write failed: " + std::string(kind.log_text) + "\n")) << log;
        if (expect == Expect::refused_previous_kept) {
          EXPECT_EQ(read_whole_file(users_file).bytes, before);
        } else {
          // The batch is in the file and in the table, as a restart would
          // load it: the name is taken and its password logs in.
          ++table.refused_new_in_place;
          EXPECT_NE(find_user(*file, name), nullptr);
          accounts.insert(name);
          EXPECT_EQ(call_from(client++, server.port, "POST", "/api/login", credentials_body(name, "pw12")).status,
                    200);
        }
      }

      // The server goes on: after a refusal the next signup is stored (a
      // 200 is one already); the file holds exactly the accounts that were
      // stored or kept.
      if (expect != Expect::stored) {
        const std::string next = "n" + std::to_string(index + 1) + "-" + std::string(kind.label);
        EXPECT_EQ(call_from(client++, server.port, "POST", "/api/signup", credentials_body(next, "pw12")).status,
                  200);
        accounts.insert(next);
      }
      const std::optional<UserStore> after = parse_users_file(read_whole_file(users_file).bytes);
      ASSERT_TRUE(after);
      std::set<std::string> names;
      for (const auto& [account, record] : *after) names.insert(account);
      EXPECT_EQ(names, accounts);
    }
  }
  expect_log_lines(*server.process, log_lines);
  print("signup", table);
}

std::string document(std::size_t seq) {
  std::string text = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
  text.append(3000 + seq, static_cast<char>('a' + seq % 26));
  return text + "\"}\n";
}

TEST(SaveFaults, EverySystemCallOfAWorldSaveFailingInTurn) {
  FaultControl faults;
  TestServer server(TestServerOptions{.extra_env = faults.env()});
  const fs::path data = server.data_dir();
  const fs::path world = data / "worlds" / "painter.json";
  std::size_t log_lines = 1;
  std::size_t seq = 0;

  const HttpResponse signup = api_call(server.port, "POST", "/api/signup", credentials_body("painter", "pw12"));
  ASSERT_EQ(signup.status, 200);
  const std::string cookie = session_cookie_of(signup);
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", document(seq++), cookie).status, 200);

  const long learn = faults.arm(0, "none");
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", document(seq++), cookie).status, 200);
  faults.disarm();
  const std::vector<TracedCall> calls = faults.calls(learn);
  ASSERT_EQ(describe(calls, data),
            "open <data>/worlds/painter.json.tmp\n"
            "write <data>/worlds/painter.json.tmp\n"
            "fsync <data>/worlds/painter.json.tmp\n"
            "close <data>/worlds/painter.json.tmp\n"
            "rename <data>/worlds/painter.json.tmp <data>/worlds/painter.json\n"
            "open <data>/worlds\n"
            "fsync <data>/worlds\n"
            "close <data>/worlds\n");

  Table table;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    for (const FaultKind& kind : kKinds) {
      if (kind.writes_only && calls[index].call != "write") continue;
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(index + 1) + ", " + calls[index].call + " " +
                   calls[index].path);
      const Expect expect = expectation(kind, calls, index);
      const std::string before = read_whole_file(world).bytes;
      const std::string sent = document(seq++);

      const long generation = faults.arm(static_cast<long>(index + 1), kind.name);
      const HttpResponse put = api_call(server.port, "PUT", "/api/world", sent, cookie);
      faults.disarm();
      ++table.cases;

      ASSERT_NO_FATAL_FAILURE(expect_fault_at(faults.calls(generation), calls, index, kind, data));

      if (expect == Expect::stored) {
        ++table.stored;
        EXPECT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(put.body, R"({"bytes":)" + std::to_string(sent.size()) + R"(,"ok":true})");
        EXPECT_TRUE(read_whole_file(world).bytes == sent) << "the stored world is not the one sent";
      } else {
        ++table.refused;
        EXPECT_EQ(put.status, 500);
        EXPECT_EQ(put.body, kHiccup);
        const std::string log = server.process->stderr_lines(++log_lines);
        EXPECT_TRUE(log.ends_with("\nworld write failed for painter: " + std::string(kind.log_text) + "\n")) << log;
        if (expect == Expect::refused_previous_kept) {
          EXPECT_TRUE(read_whole_file(world).bytes == before) << "the previous world was not kept byte for byte";
        } else {
          ++table.refused_new_in_place;
          EXPECT_TRUE(read_whole_file(world).bytes == sent) << "after the rename the file holds the new world";
          // What a load returns is the file: the same as after a restart.
          EXPECT_TRUE(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).body == sent);
        }
      }

      // The server goes on: the next save is stored and read back.
      const std::string next = document(seq++);
      EXPECT_EQ(api_call(server.port, "PUT", "/api/world", next, cookie).status, 200);
      EXPECT_TRUE(read_whole_file(world).bytes == next);
      EXPECT_TRUE(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).body == next);
    }
  }
  expect_log_lines(*server.process, log_lines);
  print("world save", table);
}

// A signup whose name has a world but no account first moves that world
// aside (rename, then the directory's open, fsync and close). When the move
// fails, or may not survive a crash, the signup fails and keeps nothing; the
// name stays free, and a later signup of it starts with no world either way.
TEST(SaveFaults, EverySystemCallOfAnOrphanWorldsSetAsideFailingInTurn) {
  FaultControl faults;
  TestServer server(TestServerOptions{.extra_env = faults.env()});
  const fs::path data = server.data_dir();
  const fs::path worlds = data / "worlds";
  int client = 0;
  std::size_t log_lines = 1;
  // The files set aside for `name`.
  const auto set_aside = [&worlds](const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(worlds)) {
      if (entry.path().filename().string().starts_with(name + ".json.orphan-")) found.push_back(entry.path());
    }
    return found;
  };
  const auto plant = [&worlds](const std::string& name) {
    const std::string bytes = "{\"left by\":\"" + name + "\"}";
    std::ofstream(worlds / (name + ".json"), std::ios::binary) << bytes;
    return bytes;
  };
  const auto signup = [&](const std::string& name) {
    return call_from(client++, server.port, "POST", "/api/signup", credentials_body(name, "pw12"));
  };

  // Answered by the request thread, so only once it has read users.json,
  // whose open must not be traced as the set-aside's.
  ASSERT_EQ(api_call(server.port, "GET", "/api/me").status, 401);
  plant("learn");
  const long learn = faults.arm(0, "none");
  ASSERT_EQ(signup("learn").status, 200);
  faults.disarm();
  std::vector<TracedCall> calls = faults.calls(learn);
  ASSERT_GE(calls.size(), 4u);
  calls.resize(4);  // the accounts file's calls come after, and have a test of their own
  ASSERT_EQ(set_aside("learn").size(), 1u);
  EXPECT_EQ(describe(calls, data),
            "rename <data>/worlds/learn.json <data>/worlds/" + set_aside("learn")[0].filename().string() +
                "\n"
                "open <data>/worlds\n"
                "fsync <data>/worlds\n"
                "close <data>/worlds\n");

  for (std::size_t index = 0; index < calls.size(); ++index) {
    for (const FaultKind& kind : kKinds) {
      if (kind.writes_only) continue;
      const std::string name = "o" + std::to_string(index + 1) + "-" + std::string(kind.label);
      SCOPED_TRACE(name + ": " + std::string(kind.name) + " at " + calls[index].call + " " + calls[index].path);
      const std::string planted = plant(name);

      const long generation = faults.arm(static_cast<long>(index + 1), kind.name);
      const HttpResponse first = signup(name);
      faults.disarm();
      const std::vector<TracedCall> made = faults.calls(generation);
      ASSERT_GT(made.size(), index);
      EXPECT_EQ(made[index].outcome, kind.name) << "the fault missed its call";

      // An interruption is taken up again; a directory's close after its
      // fsync loses nothing.
      const bool fails = !kind.log_text.empty() && calls[index].call != "close";
      if (!fails) {
        EXPECT_EQ(first.status, 200) << first.body;
      } else {
        EXPECT_EQ(first.status, 500);
        EXPECT_EQ(first.body, kHiccup);
        const std::string log = server.process->stderr_lines(++log_lines);
        EXPECT_TRUE(log.ends_with("\norphan world set-aside failed for " + name + ": " + std::string(kind.log_text) +
                                  "\n"))
            << log;
        const std::optional<UserStore> accounts = parse_users_file(read_whole_file(data / "users.json").bytes);
        ASSERT_TRUE(accounts);
        EXPECT_EQ(find_user(*accounts, name), nullptr) << "a refused signup was kept";
        EXPECT_EQ(call_from(client++, server.port, "POST", "/api/login", credentials_body(name, "pw12")).status, 401);
        // A failed rename leaves the world under its name; after it, the
        // world is aside already (its name may come back after a crash).
        const bool moved = calls[index].call != "rename";
        EXPECT_EQ(fs::exists(worlds / (name + ".json")), !moved);
        EXPECT_EQ(set_aside(name).size(), moved ? 1u : 0u);
        const HttpResponse again = signup(name);
        ASSERT_EQ(again.status, 200) << "the name stayed free: " << again.body;
        const HttpResponse fetched =
            api_call(server.port, "GET", "/api/world", std::nullopt, session_cookie_of(again));
        EXPECT_EQ(fetched.status, 404) << fetched.body;
        continue;
      }
      EXPECT_FALSE(fs::exists(worlds / (name + ".json")));
      const std::vector<fs::path> aside = set_aside(name);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_whole_file(aside[0]).bytes, planted);
      const HttpResponse fetched = api_call(server.port, "GET", "/api/world", std::nullopt, session_cookie_of(first));
      EXPECT_EQ(fetched.status, 404) << fetched.body;
    }
  }
  expect_log_lines(*server.process, log_lines);
}

}  // namespace
}  // namespace strov::test
