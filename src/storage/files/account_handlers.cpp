#include "storage/files/account_handlers.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/account_routes.h"
#include "accounts/password_hash.h"
#include "accounts/stand_in_record.h"
#include "exchange/reply_sending.h"
#include "files/atomic_file.h"
#include "json/body_json.h"
#include "os/log.h"
#include "os/wall_clock.h"
#include "sessions/session_token.h"
#include "storage/own_password_ask.h"
#include "worlds/world_routes.h"

namespace strov {
namespace {

// The hashing thread's copy of a password is gone once the hash is made.
void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

using Clock = std::chrono::steady_clock;

void start_accounts_file_write(ServerState& state, Workers& workers);

// An operator's change as the accounts file's thread gets it: a copy.
struct ChangeToWrite {
  std::string user;
  std::optional<UserRecord> record;  // none: the account and its world go
};

// What the accounts file's thread made of one change.
struct ChangeWritten {
  std::string error;  // the world could not be removed, so the account stays
  bool had_world = false;
};

// A batch on the accounts file's thread: the signups whose orphan world
// could not be set aside, what became of each operator's change, and the
// write of the rest, if any.
struct SignupBatchWrite {
  std::vector<std::string> refused;
  std::vector<ChangeWritten> changes;  // one per change of the batch, in order
  bool attempted = false;  // false when nothing was left to write
  FileReplacement written;
};

// The accounts file's thread: an account goes only after its world (and a
// temporary file of an interrupted save, which holds a document of it too)
// is durably gone, the order the admin command keeps with no server: a
// crash between the two leaves an account without a world, never a world
// that the next signup of the name would have to set aside.
ChangeWritten remove_world_files(const std::string& user, const WorldStore& worlds, AccountEdits& edits) {
  ChangeWritten outcome;
  const std::filesystem::path world = worlds.file_for(user);
  for (const std::filesystem::path& file : {temporary_path_for(world), world}) {
    const FileRemoval removal = remove_file_durably(file);
    if (removal.error) {
      outcome.error = "can't remove " + file.string() + ": " + os_error_text(removal.error) + "; account " + user +
                      " kept";
      return outcome;
    }
    if (file == world) outcome.had_world = removal.existed;
  }
  if (worlds.open_files) worlds.open_files->forget(user);
  edits.insert_or_assign(user, std::nullopt);
  return outcome;
}

// The accounts file's thread: a world left under a new account's name goes
// aside first, so no account starts with a world it never saved; a name
// whose world stays under it is left out of the write.
SignupBatchWrite write_signup_batch(const UserStore& users, UserStore added, const std::vector<ChangeToWrite>& changes,
                                    const std::filesystem::path& path, const WorldStore& worlds, Workers& workers) {
  SignupBatchWrite batch;
  AccountEdits edits;
  for (const ChangeToWrite& change : changes) {
    if (change.record) {
      edits.insert_or_assign(change.user, change.record);  // the later of two changes counts, as in the tables
      batch.changes.emplace_back();
    } else {
      batch.changes.push_back(remove_world_files(change.user, worlds, edits));
    }
  }
  const std::int64_t now = unix_seconds_now();
  for (auto account = added.begin(); account != added.end();) {
    if (worlds.set_aside_orphan(account->first, now).error) {
      batch.refused.push_back(account->first);
      account = added.erase(account);
    } else {
      ++account;
    }
  }
  if (added.empty() && edits.empty()) return batch;
  batch.attempted = true;
  const Clock::time_point started = Clock::now();
  batch.written = edits.empty() ? save_users_with(users, added, path, workers.accounts_file_text)
                                : save_users_edited(users, edits, added, path, workers.accounts_file_text);
  workers.metrics.accounts_file_write_duration.observe(Clock::now() - started);
  return batch;
}

// What the operator is told about `change` once its write is over.
ControlReply change_reply(const AccountChange& change, const ChangeWritten& outcome, const FileReplacement& written) {
  if (!outcome.error.empty()) return {false, outcome.error};
  if (written.error) {
    std::string error = "users.json write failed: " + os_error_text(written.error);
    if (written.replaced) {
      return {false, error + " after the file was replaced: it holds the change, but a crash may undo it"};
    }
    if (change.record) return {false, error + "; nothing changed"};
    return {false, error + "; the world of " + change.user +
                       " is gone; if list still shows the account, run delete again"};
  }
  if (change.record) return {true, "password set for " + change.user};
  return {true, "deleted " + change.user + (outcome.had_world ? " and its world" : " (it had no world)")};
}

// Main thread: the batch is on disk, or none of it is, or (the directory
// sync after the rename failed) the file holds it but it may not survive a
// crash. In that last case the accounts are kept, since the file holds them
// and a restart would load them, and the writer's kept text holds them too;
// but their signups are answered 500, as nothing says the file's new name
// reached the disk. Such a name then counts as taken, and its password logs
// in. A signup whose name kept a world of nobody's is answered 500 and kept
// nowhere. An operator's change is made in the tables once the file holds
// it, and every session of its account ends then (again: they ended when it
// was asked for, but a login may have opened one since).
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
  std::vector<AccountChange> changes = std::exchange(writes.changes_writing, {});
  for (std::size_t i = 0; i < changes.size(); ++i) {
    AccountChange& change = changes[i];
    if (written.replaced && batch.changes[i].error.empty()) {
      if (change.record) {
        state.users.insert_or_assign(change.user, *change.record);
      } else {
        state.users.erase(change.user);
      }
    }
    end_user_sessions(*state.sessions, change.user, change.kept_session);
    if (!change.record) state.deleting.erase(change.user);
  }
  // Every table is settled before any reply goes out.
  for (SignupAwaitingDisk& signup : signups) {
    const bool failed = error || refused(signup.name);
    send_json_reply(std::move(signup.request),
                    failed ? storage_hiccup_reply()
                           : session_opened_reply(*state.sessions, signup.name, unix_seconds_now(), signup.delivery));
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i].answer(change_reply(changes[i], batch.changes[i], written));
  }
  if (!writes.next.empty() || !writes.changes_next.empty()) start_accounts_file_write(state, workers);
}

// Main thread: hands every waiting signup and change to one write. The
// writer reads `state.users` in place, which nothing changes until the write
// has finished; it gets a copy only of the new accounts and of the changes,
// and adds the new accounts' lines to the text it wrote last (a change makes
// the text anew).
void start_accounts_file_write(ServerState& state, Workers& workers) {
  AccountsFileWrites& writes = state.accounts_file;
  writes.writing = std::exchange(writes.next, {});
  writes.changes_writing = std::exchange(writes.changes_next, {});
  UserStore added;
  for (const SignupAwaitingDisk& signup : writes.writing) added.emplace(signup.name, writes.unsaved.at(signup.name));
  std::vector<ChangeToWrite> changes;
  for (const AccountChange& change : writes.changes_writing) changes.push_back({change.user, change.record});
  workers.accounts_file.submit(Request(), [&users = std::as_const(state.users), added = std::move(added),
                                           changes = std::move(changes), path = state.users_file,
                                           worlds = state.worlds, &state, &workers]() mutable {
    SignupBatchWrite batch = write_signup_batch(users, std::move(added), changes, path, *worlds, workers);
    return Resumption([batch = std::move(batch), &state, &workers](Request) {
      finish_accounts_file_write(batch, state, workers);
    });
  });
}

// Main thread, after the hash: another signup may have taken the name since
// the first check.
void queue_signup(Request request, std::string name, UserRecord record, SessionDelivery delivery, ServerState& state,
                  Workers& workers) {
  AccountsFileWrites& writes = state.accounts_file;
  if (!name_is_free(state.users, writes.unsaved, name)) {
    send_json_reply(std::move(request), name_taken_reply());
    return;
  }
  writes.unsaved.emplace(name, std::move(record));
  writes.next.push_back(SignupAwaitingDisk{std::move(request), std::move(name), delivery});
  if (!writes.in_flight()) start_accounts_file_write(state, workers);
}

void queue_account_change(AccountChange change, ServerState& state, Workers& workers) {
  AccountsFileWrites& writes = state.accounts_file;
  writes.changes_next.push_back(std::move(change));
  if (!writes.in_flight()) start_accounts_file_write(state, workers);
}

// The user's own change, as a reply: the file's outcome becomes a 200 (with
// `done`) or the storage hiccup. The request waits in a shared holder, as
// the change's answer must be copyable.
std::function<void(ControlReply)> reply_when_written(Request request, JsonReply done) {
  auto held = std::make_shared<Request>(std::move(request));
  return [held, done = std::move(done)](ControlReply outcome) {
    if (!outcome.ok) write_stderr_line("account change failed: " + outcome.text);
    send_json_reply(std::move(*held), outcome.ok ? done : storage_hiccup_reply());
  };
}

// What a user's own password check needs, and what it made.
struct OwnPasswordCheck {
  LoginAttempt attempt;
  std::string replacement;  // password change: the new password
};

// The user's own route after its password check, back on the main thread:
// the session must still be live and the record the one checked, as for a
// login that an operator's change raced with.
void after_own_password_check(Request request, const std::string& user, bool matched, const UserRecord& checked,
                              std::optional<UserRecord> new_record, ServerState& state, Workers& workers) {
  const std::optional<SessionToken> token = read_session_token(request.head().header);
  if (current_user(request.head().header, *state.sessions, unix_seconds_now()) != user || !token) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  const UserRecord* now = find_user(state.users, user);
  if (!matched || now == nullptr || *now != checked) {
    send_json_reply(std::move(request), wrong_password_reply());
    return;
  }
  if (account_change_refusal(user, state)) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  const bool deleting = !new_record;
  AccountChange change{.user = user, .record = std::move(new_record), .answer = {}, .kept_session = std::nullopt};
  if (deleting) {
    JsonReply reply = logged_out_reply(request.head().header);
    change.answer = reply_when_written(std::move(request), std::move(reply));
  } else {
    change.kept_session = std::string(token->text);
    change.answer = reply_when_written(std::move(request), password_changed_reply());
  }
  change_account(std::move(change), state, workers);
}

// The password check of a user's own route, on the hashing pool, timed into
// the same histogram as a login's: a wrong password costs one hash, as a
// login's does; a right one for a change costs the new record's too.
void check_own_password(Request request, const std::optional<std::string>& user, PasswordAsk ask,
                        bool with_replacement, ServerState& state, Workers& workers) {
  if (std::optional<JsonReply> refused = refuse_before_hashing(user.has_value(), ask, with_replacement)) {
    send_json_reply(std::move(request), *refused);
    return;
  }
  const UserRecord* record = find_user(state.users, *user);
  const bool usable = record != nullptr && is_usable_record(*record);
  OwnPasswordCheck check{
      .attempt = LoginAttempt{Credentials{*user, std::move(ask.current)}, usable ? *record : stand_in_record(),
                              !usable},
      .replacement = std::move(ask.replacement)};
  wipe_password_ask(ask);
  workers.hashing.submit(std::move(request), [check = std::move(check), with_replacement, &state,
                                              &workers]() mutable {
    const Clock::time_point started = Clock::now();
    const bool matched = login_password_matches(check.attempt);
    workers.metrics.hash_duration.observe(Clock::now() - started);
    std::optional<UserRecord> new_record;
    if (matched && with_replacement) new_record = make_password_record(check.replacement);
    wipe(check.attempt.credentials.password);
    wipe(check.replacement);
    return Resumption([matched, user = std::move(check.attempt.credentials.name),
                       checked = std::move(check.attempt.record), new_record = std::move(new_record),
                       with_replacement, &state, &workers](Request request) mutable {
      // A delete is a change with no record.
      after_own_password_check(std::move(request), user, matched, checked,
                               with_replacement ? std::move(new_record) : std::nullopt, state, workers);
    });
  });
}

}  // namespace

std::optional<std::string> account_change_refusal(const std::string& user, const ServerState& state) {
  // An account whose signup is not yet on disk is no account yet, as for a login.
  if (find_user(state.users, user) == nullptr) return "no account named " + user;
  if (state.deleting.contains(user)) return "a delete of " + user + " is already under way";
  return std::nullopt;
}

void change_account(AccountChange change, ServerState& state, Workers& workers) {
  end_user_sessions(*state.sessions, change.user, change.record ? change.kept_session : std::nullopt);
  if (change.record) {
    queue_account_change(std::move(change), state, workers);
    return;
  }
  const std::string user = change.user;
  if (state.world_saves.contains(user)) {
    state.deleting.emplace(user, std::move(change));
    return;
  }
  state.deleting.emplace(user, std::nullopt);
  queue_account_change(std::move(change), state, workers);
}

void answer_change_password(Request request, const std::optional<std::string>& user, PasswordAsk ask,
                            ServerState& state, Workers& workers) {
  check_own_password(std::move(request), user, std::move(ask), true, state, workers);
}

void answer_delete_account(Request request, const std::optional<std::string>& user, PasswordAsk ask,
                           ServerState& state, Workers& workers) {
  check_own_password(std::move(request), user, std::move(ask), false, state, workers);
}

void answer_logout_all(Request request, const std::optional<std::string>& user, ServerState& state) {
  if (!user) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  end_user_sessions(*state.sessions, *user);
  JsonReply reply = logged_out_reply(request.head().header);
  send_json_reply(std::move(request), std::move(reply));
}

void resume_delete_after_saves(const std::string& user, ServerState& state, Workers& workers) {
  auto deleting = state.deleting.find(user);
  if (deleting == state.deleting.end() || !deleting->second) return;
  AccountChange change = std::move(*deleting->second);
  deleting->second.reset();
  queue_account_change(std::move(change), state, workers);
}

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
    return Resumption([name = std::move(credentials.name), record = std::move(record),
                       delivery = credentials.delivery, &state, &workers](Request request) mutable {
      queue_signup(std::move(request), std::move(name), std::move(record), delivery, state, workers);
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
    return Resumption([matched, name = std::move(attempt.credentials.name), record = std::move(attempt.record),
                       delivery = attempt.credentials.delivery, &state](Request request) {
      // An operator may have deleted the account or set a new password
      // during the hash: the password checked must still be the account's.
      const UserRecord* now = find_user(state.users, name);
      const bool still_matched = matched && now != nullptr && *now == record;
      send_json_reply(std::move(request), still_matched
                                              ? session_opened_reply(*state.sessions, name, unix_seconds_now(), delivery)
                                              : wrong_password_reply());
    });
  });
}

}  // namespace strov
