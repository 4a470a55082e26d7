#include "server/account_handlers.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/account_routes.h"
#include "accounts/password_hash.h"
#include "json/body_json.h"
#include "os/wall_clock.h"
#include "server/reply_sending.h"

namespace strov {
namespace {

// The hashing thread's copy of a password is gone once the hash is made.
void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

using Clock = std::chrono::steady_clock;

void start_accounts_file_write(ServerState& state, Workers& workers);

// A batch of signups on the accounts file's thread: the names whose orphan
// world could not be set aside, and the write of the others, if any.
struct SignupBatchWrite {
  std::vector<std::string> refused;
  bool attempted = false;  // false when every name was refused
  FileReplacement written;
};

// The accounts file's thread: a world left under a new account's name goes
// aside first, so no account starts with a world it never saved; a name
// whose world stays under it is left out of the write.
SignupBatchWrite write_signup_batch(const UserStore& users, UserStore added, const std::filesystem::path& path,
                                    const WorldStore& worlds, Workers& workers) {
  SignupBatchWrite batch;
  const std::int64_t now = unix_seconds_now();
  for (auto account = added.begin(); account != added.end();) {
    if (worlds.set_aside_orphan(account->first, now).error) {
      batch.refused.push_back(account->first);
      account = added.erase(account);
    } else {
      ++account;
    }
  }
  if (added.empty()) return batch;
  batch.attempted = true;
  const Clock::time_point started = Clock::now();
  batch.written = save_users_with(users, added, path, workers.accounts_file_text);
  workers.metrics.accounts_file_write_duration.observe(Clock::now() - started);
  return batch;
}

// Main thread: the batch is on disk, or none of it is, or (the directory
// sync after the rename failed) the file holds it but it may not survive a
// crash. In that last case the accounts are kept, since the file holds them
// and a restart would load them, and the writer's kept text holds them too;
// but their signups are answered 500, as nothing says the file's new name
// reached the disk. Such a name then counts as taken, and its password logs
// in. A signup whose name kept a world of nobody's is answered 500 and kept
// nowhere.
void finish_accounts_file_write(const SignupBatchWrite& batch, ServerState& state, Workers& workers) {
  AccountsFileWrites& writes = state.accounts_file;
  const FileReplacement& written = batch.written;
  const bool error = static_cast<bool>(written.error);
  if (batch.attempted) {
    workers.metrics.accounts_file_writes.add();
    if (error) workers.metrics.accounts_file_write_failures.add();
  }
  auto refused = [&batch](const std::string& name) {
    return std::find(batch.refused.begin(), batch.refused.end(), name) != batch.refused.end();
  };
  std::vector<SignupAwaitingDisk> signups = std::exchange(writes.writing, {});
  for (SignupAwaitingDisk& signup : signups) {
    auto unsaved = writes.unsaved.find(signup.name);
    if (written.replaced && !refused(signup.name)) state.users.emplace(signup.name, std::move(unsaved->second));
    writes.unsaved.erase(unsaved);
  }
  // Every table is settled before any reply goes out.
  for (SignupAwaitingDisk& signup : signups) {
    const bool failed = error || refused(signup.name);
    send_json_reply(std::move(signup.request),
                    failed ? storage_hiccup_reply()
                           : session_opened_reply(*state.sessions, signup.name, unix_seconds_now()));
  }
  if (!writes.next.empty()) start_accounts_file_write(state, workers);
}

// Main thread: hands every waiting signup to one write. The writer reads
// `state.users` in place, which nothing changes until the write has finished;
// it gets a copy only of the new accounts, and adds their lines to the text
// it wrote last.
void start_accounts_file_write(ServerState& state, Workers& workers) {
  AccountsFileWrites& writes = state.accounts_file;
  writes.writing = std::exchange(writes.next, {});
  UserStore added;
  for (const SignupAwaitingDisk& signup : writes.writing) added.emplace(signup.name, writes.unsaved.at(signup.name));
  workers.accounts_file.submit(Request(), [&users = std::as_const(state.users), added = std::move(added),
                                           path = state.users_file, worlds = state.worlds, &state,
                                           &workers]() mutable {
    SignupBatchWrite batch = write_signup_batch(users, std::move(added), path, *worlds, workers);
    return Resumption([batch = std::move(batch), &state, &workers](Request) {
      finish_accounts_file_write(batch, state, workers);
    });
  });
}

// Main thread, after the hash: another signup may have taken the name since
// the first check.
void queue_signup(Request request, std::string name, UserRecord record, ServerState& state, Workers& workers) {
  AccountsFileWrites& writes = state.accounts_file;
  if (!name_is_free(state.users, writes.unsaved, name)) {
    send_json_reply(std::move(request), name_taken_reply());
    return;
  }
  writes.unsaved.emplace(name, std::move(record));
  writes.next.push_back(SignupAwaitingDisk{std::move(request), std::move(name)});
  if (!writes.in_flight()) start_accounts_file_write(state, workers);
}

}  // namespace

void answer_signup(Request request, std::string_view text, ServerState& state, Workers& workers) {
  auto checked = check_signup(parse_body_json(text), state.users, state.accounts_file.unsaved);
  if (auto* refusal = std::get_if<JsonReply>(&checked)) {
    send_json_reply(std::move(request), *refusal);
    return;
  }
  workers.hashing.submit(std::move(request), [credentials = std::get<Credentials>(std::move(checked)), &state,
                                              &workers]() mutable {
    const Clock::time_point started = Clock::now();
    UserRecord record = make_password_record(credentials.password);
    workers.metrics.hash_duration.observe(Clock::now() - started);
    wipe(credentials.password);
    return Resumption([name = std::move(credentials.name), record = std::move(record), &state,
                       &workers](Request request) mutable {
      queue_signup(std::move(request), std::move(name), std::move(record), state, workers);
    });
  });
}

void answer_login(Request request, std::string_view text, ServerState& state, Workers& workers) {
  auto checked = check_login(parse_body_json(text), state.users);
  if (auto* refusal = std::get_if<JsonReply>(&checked)) {
    send_json_reply(std::move(request), *refusal);
    return;
  }
  // A name without an account goes through the same hash, timed into the
  // same histogram, as a wrong password.
  workers.hashing.submit(std::move(request), [attempt = std::get<LoginAttempt>(std::move(checked)), &state,
                                              &metrics = workers.metrics]() mutable {
    const Clock::time_point started = Clock::now();
    const bool matched = login_password_matches(attempt);
    metrics.hash_duration.observe(Clock::now() - started);
    wipe(attempt.credentials.password);
    return Resumption([matched, name = std::move(attempt.credentials.name), &state](Request request) {
      send_json_reply(std::move(request), matched ? session_opened_reply(*state.sessions, name, unix_seconds_now())
                                                  : wrong_password_reply());
    });
  });
}

}  // namespace strov
