#include "storage/database/database_storage.h"

#include <string.h>

#include <chrono>
#include <memory>

#include "accounts/account_routes.h"
#include "accounts/account_rows.h"
#include "accounts/credentials.h"
#include "accounts/password_hash.h"
#include "accounts/stand_in_record.h"
#include "exchange/reply_sending.h"
#include "exchange/world_conditions.h"
#include "json/body_json.h"
#include "os/random_bytes.h"
#include "os/wall_clock.h"
#include "sessions/rate_rows.h"
#include "sessions/session_cookie.h"
#include "sessions/session_table.h"
#include "worlds/world_routes.h"
#include "worlds/world_rows.h"

namespace strov {
namespace {

using Clock = std::chrono::steady_clock;

// Rows one sweep of ended sessions removes at most, once a minute per server.
constexpr std::int64_t sessions_swept_per_minute = 10'000;

void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Only what the server hands out can name a session: 64 lower-case hex
// digits. Anything else is known to name none, and costs no query.
bool could_be_token(std::string_view text) {
  if (text.size() != session_token_length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> token_of(const RequestHead& head) {
  std::optional<std::string_view> token = read_session_cookie(head.header);
  if (!token || !could_be_token(*token)) return std::nullopt;
  return std::string(*token);
}

// The request's user when the cache can tell (see DatabaseReads).
std::optional<CurrentUser> user_in_cache(const SessionCache& sessions, const RequestHead& head, std::int64_t now) {
  std::optional<std::string> token = token_of(head);
  if (!token) return CurrentUser();
  CachedAnswer cached = cached_user(sessions, *token, Clock::now(), now);
  if (!cached.known) return std::nullopt;
  return std::move(cached.user);
}

// The credentials of a signup or login body that keep the rules; none once
// the 400 for one that breaks them went out, which takes the request.
std::optional<Credentials> checked_credentials(Request& request, std::string_view body) {
  Credentials credentials = read_credentials(parse_body_json(body));
  std::optional<std::string_view> problem = credentials_problem(credentials);
  if (!problem) return credentials;
  wipe(credentials.password);
  send_json_reply(std::move(request), error_reply(400, *problem));
  return std::nullopt;
}

Resumption reply_with(JsonReply reply) {
  return [reply = std::move(reply)](Request request) { send_json_reply(std::move(request), reply); };
}

}  // namespace

std::optional<CurrentUser> DatabaseReads::known_user(const RequestHead& head, std::int64_t now) const {
  return user_in_cache(*sessions_, head, now);
}

DatabaseStorage::DatabaseStorage(pg::ConnectionPoolSettings settings, Workers& workers,
                                 const WorkPool::Deliver& deliver, std::shared_ptr<SessionCache> sessions)
    : workers_(workers), sessions_(std::move(sessions)), jobs_(std::move(settings), deliver, workers.metrics.database) {}

bool DatabaseStorage::before_event(std::int64_t now) {
  constexpr std::size_t swept_per_event = 1024;
  const bool more = sweep_session_cache(*sessions_, Clock::now(), swept_per_event) >= swept_per_event;
  // Ended sessions and past minutes' counts, once a minute from each server:
  // lookups and counts already ignore them, so this only frees rows.
  const std::int64_t minute = now / 60;
  if (minute != swept_minute_) {
    swept_minute_ = minute;
    jobs_.submit(
        Request(), QueryKind::session,
        [now, this](pg::Connection& connection) {
          if (delete_expired_session_rows(connection, now, sessions_swept_per_minute).failed) jobs_.count_error();
          if (delete_old_rate_rows(connection, now).failed) jobs_.count_error();
          // The figures every server on the database shares, for the scrape.
          ServerMetrics& metrics = workers_.metrics;
          for (auto [counted, gauge] : {std::pair{count_live_session_rows(connection, now), &metrics.sessions_open},
                                        std::pair{count_account_rows(connection), &metrics.accounts}}) {
            if (counted.failed) {
              jobs_.count_error();
            } else {
              gauge->set(counted.count);
            }
          }
          return Resumption([](Request) {});
        },
        [](Request) {});
  }
  return more;
}

std::optional<CurrentUser> DatabaseStorage::known_user(const RequestHead& head, std::int64_t now) {
  return user_in_cache(*sessions_, head, now);
}

void DatabaseStorage::look_up_user(Request request, std::int64_t now, UserFound then) {
  std::optional<std::string> token = token_of(request.head());
  if (!token) {
    then(std::move(request), std::nullopt);
    return;
  }
  auto [entry, first] = lookups_.try_emplace(*token);
  entry->second.waiting.emplace_back(std::move(request), std::move(then));
  if (!first) return;  // the query in flight answers this one too
  const std::uint64_t id = entry->second.id = ++next_lookup_id_;
  const SteadyTime sent = Clock::now();
  auto fail_all = [this, token = *token, id](JsonReply reply) {
    return Resumption([this, token, id, reply = std::move(reply)](Request) {
      auto pending = lookups_.find(token);
      if (pending == lookups_.end() || pending->second.id != id) return;
      std::vector<std::pair<Request, UserFound>> waiting = std::move(pending->second.waiting);
      lookups_.erase(pending);
      for (auto& [request, then] : waiting) send_json_reply(std::move(request), reply);
    });
  };
  jobs_.submit(
      Request(), QueryKind::session,
      [this, token = *token, id, now, sent](pg::Connection& connection) {
        SessionLookup found = find_session_row(connection, session_token_hash(token), now);
        if (found.failed) jobs_.count_error();
        return Resumption([this, token, id, found = std::move(found), sent](Request) {
          finish_lookup(token, id, found, sent);
        });
      },
      fail_all(storage_unavailable_reply()));
}

void DatabaseStorage::finish_lookup(const std::string& token, std::uint64_t id, const SessionLookup& found,
                                    SteadyTime sent) {
  auto pending = lookups_.find(token);
  if (pending == lookups_.end() || pending->second.id != id) return;
  std::vector<std::pair<Request, UserFound>> waiting = std::move(pending->second.waiting);
  lookups_.erase(pending);
  if (found.failed) {
    const JsonReply reply = storage_failure_reply(found.transient);
    for (auto& [request, then] : waiting) send_json_reply(std::move(request), reply);
    return;
  }
  CurrentUser user;
  if (found.session) {
    remember_session(*sessions_, token, found.session->user, found.session->ends_at, sent, Clock::now());
    // Ended here while the query was out: the end holds.
    if (!sessions_->ended.contains(token)) user = found.session->user;
  } else {
    forget_session(*sessions_, token, sent);
  }
  for (auto& [request, then] : waiting) then(std::move(request), user);
}

void DatabaseStorage::count_attempt(Request request, const std::string& key, std::int64_t now, AttemptCounted then) {
  jobs_.submit(std::move(request), QueryKind::rate,
               [this, key, now, then = std::move(then)](pg::Connection& connection) {
                 const RateCount count = count_attempt_row(connection, key, now);
                 if (count.failed) {
                   jobs_.count_error();
                   return reply_with(storage_failure_reply(count.transient));
                 }
                 return Resumption([then, admitted = count.admitted](Request request) {
                   then(std::move(request), admitted);
                 });
               });
}

void DatabaseStorage::answer_signup(Request request, std::string_view body) {
  std::optional<Credentials> checked = checked_credentials(request, body);
  if (!checked) return;
  Credentials credentials = std::move(*checked);
  // The name is known free only when its row goes in; a taken one is
  // answered 409 then, after the hash.
  workers_.hashing.submit(std::move(request), [credentials = std::move(credentials), this]() mutable {
    const auto started = Clock::now();
    std::string record = make_password_record(credentials.password);
    workers_.metrics.hash_duration.observe(Clock::now() - started);
    wipe(credentials.password);
    return Resumption([name = std::move(credentials.name), record = std::move(record), this](Request request) mutable {
      open_session(std::move(request), std::move(name), std::move(record));
    });
  });
}

void DatabaseStorage::answer_login(Request request, std::string_view body) {
  std::optional<Credentials> checked = checked_credentials(request, body);
  if (!checked) return;
  Credentials credentials = std::move(*checked);
  jobs_.submit(std::move(request), QueryKind::account,
               [this, credentials = std::move(credentials)](pg::Connection& connection) mutable {
                 const AccountRecordLookup found = find_account_row(connection, credentials.name);
                 if (found.failed) {
                   jobs_.count_error();
                   wipe(credentials.password);
                   return reply_with(storage_failure_reply(found.transient));
                 }
                 // A name without an account, or with a record that cannot be
                 // checked, goes through the same hash as a wrong password.
                 LoginAttempt attempt =
                     found.record && is_usable_record(*found.record)
                         ? LoginAttempt{std::move(credentials), *found.record, false}
                         : LoginAttempt{std::move(credentials), stand_in_record(), true};
                 return Resumption([this, attempt = std::move(attempt)](Request request) mutable {
                   workers_.hashing.submit(std::move(request), [this, attempt = std::move(attempt)]() mutable {
                     const auto started = Clock::now();
                     const bool matched = login_password_matches(attempt);
                     workers_.metrics.hash_duration.observe(Clock::now() - started);
                     wipe(attempt.credentials.password);
                     return Resumption([this, matched, name = std::move(attempt.credentials.name)](Request request) {
                       if (!matched) {
                         send_json_reply(std::move(request), wrong_password_reply());
                         return;
                       }
                       open_session(std::move(request), name, std::nullopt);
                     });
                   });
                 });
               });
}

void DatabaseStorage::open_session(Request request, std::string user, std::optional<std::string> record) {
  std::string token = session_token_text(random_bytes_32());
  const std::int64_t ends_at = unix_seconds_now() + session_lifetime_seconds;
  const SteadyTime sent = Clock::now();
  const QueryKind kind = record ? QueryKind::signup : QueryKind::session;
  jobs_.submit(std::move(request), kind,
               [this, user = std::move(user), record = std::move(record), token = std::move(token), ends_at,
                sent](pg::Connection& connection) {
                 const std::string hash = session_token_hash(token);
                 bool opened = false;
                 bool failed = false;
                 bool transient = false;
                 if (record) {
                   const SignupInsert inserted = insert_account_with_session_row(connection, user, *record, hash, ends_at);
                   failed = inserted.failed;
                   transient = inserted.transient;
                   opened = inserted.created;
                 } else {
                   const SessionInsert inserted = insert_session_row(connection, hash, user, ends_at);
                   failed = inserted.failed;
                   transient = inserted.transient;
                   opened = inserted.inserted;
                 }
                 if (failed) {
                   jobs_.count_error();
                   return reply_with(storage_failure_reply(transient));
                 }
                 // A signup's name was taken; a login's account went since its check.
                 if (!opened) return reply_with(record ? name_taken_reply() : wrong_password_reply());
                 return Resumption([this, user, token, ends_at, sent](Request request) {
                   remember_session(*sessions_, token, user, ends_at, sent, Clock::now());
                   send_json_reply(std::move(request), signed_in_reply(user, session_cookie_value(token)));
                 });
               });
}

void DatabaseStorage::answer_logout(Request request) {
  std::optional<std::string> token = token_of(request.head());
  if (!token) {
    send_json_reply(std::move(request), logged_out_reply());
    return;
  }
  // Refused here from now on, whatever the database says meanwhile.
  end_cached_session(*sessions_, *token, Clock::now());
  jobs_.submit(std::move(request), QueryKind::session, [this, token = std::move(*token)](pg::Connection& connection) {
    const SessionRowsOutcome deleted = delete_session_row(connection, session_token_hash(token));
    if (deleted.failed) {
      jobs_.count_error();
      return reply_with(storage_failure_reply(deleted.transient));
    }
    return reply_with(logged_out_reply());
  });
}

void DatabaseStorage::answer_get_world(Request request, const CurrentUser& user) {
  if (!user) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  std::optional<TagList> if_none_match = world_conditions(request.head()).if_none_match;
  jobs_.submit(std::move(request), QueryKind::world_load,
               [this, user = *user, if_none_match = std::move(if_none_match)](pg::Connection& connection) {
                 WorldRowLoad loaded = load_world_row(connection, user, if_none_match);
                 if (loaded.failed) {
                   jobs_.count_error();
                   return reply_with(storage_failure_reply(loaded.transient));
                 }
                 if (!loaded.tag) return reply_with(no_saved_world_reply());
                 const WorldTag tag = *loaded.tag;
                 if (loaded.unchanged()) {
                   return Resumption(
                       [tag](Request request) { respond(std::move(request), world_unchanged_response(tag)); });
                 }
                 auto document = std::make_shared<std::string>(std::move(*loaded.document));
                 return Resumption([document, tag](Request request) {
                   // The document is in memory already; its reply still waits for its
                   // share of the buffer budget, so a crowd of large reads cannot pile up.
                   const std::size_t bytes = document->size();
                   respond_with(
                       std::move(request), [document, tag] { return world_text_response(std::move(*document), tag); },
                       bytes);
                 });
               });
}

void DatabaseStorage::answer_put_world(Request request, const CurrentUser& user) {
  if (!user) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  read_body_text(std::move(request), [user = *user, this](Request request, BodyText body) {
    // As in file mode: only a whole body is the client's.
    if (body.transport_failed) {
      send_json_reply(std::move(request), error_reply(400, "not valid JSON"));
      return;
    }
    if (std::optional<WorldSaveAwaiting> now =
            queue_world_save(world_saves_, user, WorldSaveAwaiting{std::move(request), std::move(body)})) {
      start_world_save(std::move(now->request), user, std::move(now->body));
    }
  });
}

// The user has no save in flight: the text is checked on the saving pool,
// then stored by a job.
void DatabaseStorage::start_world_save(Request request, const std::string& user, BodyText body) {
  workers_.saving.submit(std::move(request), [this, user, body = std::move(body)]() mutable {
    std::optional<JsonReply> problem = world_text_problem(body.text(), body.cut_at_limit);
    return Resumption([this, user, body = std::move(body), problem = std::move(problem)](Request request) mutable {
      if (problem) {
        send_json_reply(std::move(request), *problem);
        next_world_save(user);
        return;
      }
      save_checked_world(std::move(request), user, std::move(body));
    });
  });
}

void DatabaseStorage::save_checked_world(Request request, const std::string& user, BodyText body) {
  // Weighed only now, after the body's checks: the head lasts until the reply.
  std::optional<TagList> if_match = world_conditions(request.head()).if_match;
  auto after = [this, user](JsonReply reply) {
    return Resumption([this, user, reply = std::move(reply)](Request request) {
      send_json_reply(std::move(request), reply);
      next_world_save(user);
    });
  };
  jobs_.submit(
      std::move(request), QueryKind::world_save,
      [this, user, body = std::move(body), if_match = std::move(if_match), after](pg::Connection& connection) {
        const auto started = Clock::now();
        const WorldRowSave saved = save_world_row(connection, user, body.text(), if_match);
        ServerMetrics& metrics = workers_.metrics;
        // A save refused over another version stored nothing, as in file mode.
        if (!saved.changed) {
          metrics.world_save_duration.observe(Clock::now() - started);
          metrics.world_saves.add();
        }
        if (saved.failed) {
          jobs_.count_error();
          metrics.world_save_failures.add();
          return after(storage_failure_reply(saved.transient));
        }
        // The account went since the session was checked: so did the session.
        if (saved.account_gone) return after(not_signed_in_reply());
        if (saved.changed) return after(world_changed_reply());
        return after(world_saved_reply(body.text().size(), saved.tag));
      },
      after(storage_unavailable_reply()));
}

void DatabaseStorage::next_world_save(const std::string& user) {
  if (std::optional<WorldSaveAwaiting> next = finish_world_save(world_saves_, user)) {
    start_world_save(std::move(next->request), user, std::move(next->body));
  }
}

}  // namespace strov
