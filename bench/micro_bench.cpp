// Micro-benchmarks of the server's hot pieces, and the memory the session
// table takes. Run: build/micro_bench (Google Benchmark flags apply).

#include <benchmark/benchmark.h>

#include <boost/beast/http/fields.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/password_hash.h"
#include "accounts/user_store.h"
#include "files/atomic_file.h"
#include "bench/mixed_document.h"
#include "http/http_date.h"
#include "http/http_response.h"
#include "json/json_check.h"
#include "json/json_reply.h"
#include "sessions/session_cookie.h"
#include "sessions/rate_limiter.h"
#include "sessions/session_table.h"
#include "text/utf8.h"

namespace {

// A check over a 4 MiB world of mixed content, in bytes per second.
template <bool (*check)(std::string_view)>
void BM_Check4MiB(benchmark::State& state) {
  const std::string document = strov::bench::mixed_document(4 * 1024 * 1024 - 4096);
  for (auto _ : state) {
    bool valid = check(document);
    benchmark::DoNotOptimize(valid);
    if (!valid) state.SkipWithError("the document did not pass");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
// The JSON check of every world saved, and the UTF-8 check of every body
// received and every world loaded.
BENCHMARK(BM_Check4MiB<strov::is_one_json_value>)->Name("BM_JsonCheck4MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check4MiB<strov::is_valid_utf8>)->Name("BM_Utf8Check4MiB")->Unit(benchmark::kMillisecond);

// A small reply as it goes on the wire: the JSON body, then the head.
void BM_SerializeReply(benchmark::State& state) {
  strov::JsonObject body;
  body.insert_or_assign("bytes", std::uint64_t{1024});
  body.insert_or_assign("ok", true);
  const std::string date(strov::current_http_date());
  for (auto _ : state) {
    strov::Response response;
    response.content_type = std::string(strov::json_content_type);
    response.body = strov::serialize_json_object(body);
    std::string head = strov::format_response_head(response, 11, strov::Framing::content_length,
                                                   strov::ConnectionHeader::none, date);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_SerializeReply);

// A browser-like Cookie header with the session among other cookies.
void BM_ReadSessionCookie(benchmark::State& state) {
  boost::beast::http::fields headers;
  headers.insert("Host", "example.test");
  headers.insert("Accept", "application/json");
  headers.insert("Cookie", "theme=dark; _ga=GA1.2.1234567890.1234567890; orvex_session=" + std::string(64, 'a') +
                               "; lang=en-GB");
  for (auto _ : state) {
    auto cookie = strov::read_session_cookie(headers);
    benchmark::DoNotOptimize(cookie);
  }
}
BENCHMARK(BM_ReadSessionCookie);

void BM_MakePasswordRecord(benchmark::State& state) {
  for (auto _ : state) {
    std::string record = strov::make_password_record("correct horse battery");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_MakePasswordRecord)->Unit(benchmark::kMillisecond)->Iterations(20);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages_total = 0;
  std::size_t pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * 4096;
}

// The resident memory that 100,000 open sessions add, as a counter in MiB.
void BM_SessionTable100k(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    strov::SessionTable sessions;
    for (int i = 0; i < 100000; ++i) strov::start_session(sessions, "user" + std::to_string(i % 5000), 1'800'000'000);
    const std::size_t after = resident_bytes();
    state.counters["sessions"] = static_cast<double>(sessions.size());
    state.counters["added_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_SessionTable100k)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr std::int64_t session_opened_at = 1'800'000'000;

// A login of a user that already holds the 64 sessions an account may: the
// new session ends the oldest. 1,000 such users, taken in turn.
void BM_StartSessionAtTheCap(benchmark::State& state) {
  strov::SessionTable sessions;
  std::vector<std::string> users;
  for (int i = 0; i < 1000; ++i) users.push_back("user" + std::to_string(i));
  for (const std::string& user : users) {
    for (std::size_t i = 0; i < strov::sessions_per_user; ++i) strov::start_session(sessions, user, session_opened_at);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strov::start_session(sessions, users[next], session_opened_at));
    next = (next + 1) % users.size();
  }
  state.counters["sessions"] = static_cast<double>(sessions.size());
}
BENCHMARK(BM_StartSessionAtTheCap);

// The sweeps that end 100,000 sessions (the clock stepping 30 days ahead),
// per session ended; and the sweep before each event when nothing has ended.
void BM_SweepEndedSessions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    strov::SessionTable sessions;
    for (int i = 0; i < 100000; ++i) {
      strov::start_session(sessions, "user" + std::to_string(i % 5000), session_opened_at + i / 1000);
    }
    state.ResumeTiming();
    // In the request thread's batches, as the backlog of a clock step goes.
    while (strov::end_expired_sessions(sessions, session_opened_at + strov::session_lifetime_seconds + 100) > 0) {
    }
    if (!sessions.empty()) state.SkipWithError("sessions left after the sweep");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_SweepEndedSessions)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepNothingEnded(benchmark::State& state) {
  strov::SessionTable sessions;
  for (int i = 0; i < 100000; ++i) strov::start_session(sessions, "user" + std::to_string(i % 5000), session_opened_at);
  for (auto _ : state) benchmark::DoNotOptimize(strov::end_expired_sessions(sessions, session_opened_at + 60));
}
BENCHMARK(BM_SweepNothingEnded);

// One refused attempt while the limiter holds `range(0)` entries, all of the
// current minute: the case in which a sweep would find nothing to remove.
void BM_RateLimitedAttempt(benchmark::State& state) {
  constexpr std::int64_t now = 1'700'000'040;
  strov::RateLimiter limiter;
  for (std::int64_t i = 0; i < state.range(0); ++i) strov::admit_attempt(limiter, "10.0." + std::to_string(i), now);
  for (int i = 0; i < 25; ++i) strov::admit_attempt(limiter, "attacker", now);
  for (auto _ : state) benchmark::DoNotOptimize(strov::admit_attempt(limiter, "attacker", now));
  state.counters["entries"] = static_cast<double>(limiter.entries.size());
}
BENCHMARK(BM_RateLimitedAttempt)->Arg(100)->Arg(50'000);

// The accounts file of `range(0)` accounts, as the writer thread makes and
// writes it per batch: its text alone, and its durable replacement.
strov::UserStore seeded_users(std::int64_t accounts) {
  const std::string record = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(22, 'A') + "$" + std::string(43, 'B');
  strov::UserStore users;
  for (std::int64_t i = 0; i < accounts; ++i) users.emplace("seed" + std::to_string(i), record);
  return users;
}

void BM_UsersFileText(benchmark::State& state) {
  const strov::UserStore users = seeded_users(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = strov::users_file_text(users);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_UsersFileText)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ReplaceUsersFile(benchmark::State& state) {
  const std::string text = strov::users_file_text(seeded_users(state.range(0)));
  const std::string path = "micro_bench_users.json";
  for (auto _ : state) {
    if (strov::replace_file_atomically(path, text)) state.SkipWithError("replacement failed");
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReplaceUsersFile)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
