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
#include "sessions/rate_rows.h"
#include "sessions/session_cookie.h"
#include "sessions/session_table.h"
#include "sessions/session_token.h"
#include "storage/own_password_ask.h"
#include "worlds/world_routes.h"
#include "worlds/world_rows.h"

namespace strov {
namespace {

using Clock = std::chrono::steady_clock;

// Rows one sweep of ended sessions removes at most, once a minute per server.
constexpr std::int64_t sessions_swept_per_minute = 10'000;

// A world text up to this size is checked on the request thread (a few
// microseconds); a larger one on the saving pool.
constexpr std::size_t checked_in_place_bytes = 16 * 1024;

void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Only what the server hands out can name a session: 64 lower-case hex
// digits. Anything else is known to name none, and costs no query.
std::optional<std::string> token_of(const RequestHead& head) {
  std::optional<SessionToken> token = read_session_token(head.header);
  if (!token || !has_token_form(token->text)) return std::nullopt;
  return std::string(token->text);
}

// The request's user when the cache can tell (see DatabaseReads).
std::optional<CurrentUser> user_in_cache(const SessionCache& sessions, const RequestHead& head) {
  std::optional<std::string> token = token_of(head);
  if (!token) return CurrentUser();
  CachedAnswer cached = cached_user(sessions, *token, Clock::now());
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

// The wall clock's `now` decides nothing here: ends are the database's.
std::optional<CurrentUser> DatabaseReads::known_user(const RequestHead& head, std::int64_t) const {
  return user_in_cache(*sessions_, head);
}

bool DatabaseReads::answer_get_world(Request& request, const CurrentUser& user) const {
  if (!user) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return true;
  }
  return send_world_get(worlds_, request, *user);
}

DatabaseStorage::DatabaseStorage(pg::ConnectionPoolSettings settings, Workers& workers,
                                 const WorkPool::Deliver& deliver, std::shared_ptr<SessionCache> sessions,
                                 std::shared_ptr<WorldReadLink> worlds)
    : workers_(workers),
      sessions_(std::move(sessions)),
      worlds_(std::move(worlds)),
      deliver_(deliver),
      jobs_(settings, deliver, workers.metrics.database) {
  worlds_->attach(jobs_, workers.metrics.database,
                  LoopLinkSettings{.overdue_after = settings.statement_timeout + settings.watchdog_grace});
}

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
        [this](pg::Connection& connection) {
          // What has ended is the database's clock's to say: a server whose
          // own clock runs ahead must not end everyone's sessions.
          if (delete_expired_session_rows(connection, sessions_swept_per_minute).failed) jobs_.count_error();
          if (delete_old_rate_rows(connection).failed) jobs_.count_error();
          // The figures every server on the database shares, for the scrape.
          ServerMetrics& metrics = workers_.metrics;
          for (auto [counted, gauge] : {std::pair{count_live_session_rows(connection), &metrics.sessions_open},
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

std::optional<CurrentUser> DatabaseStorage::known_user(const RequestHead& head, std::int64_t) {
  return user_in_cache(*sessions_, head);
}

void DatabaseStorage::look_up_user(Request request, std::int64_t, UserFound then) {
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
      [this, token = *token, id, sent](pg::Connection& connection) {
        SessionLookup found = find_session_row(connection, session_token_hash(token));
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
    // The time the database said was left, from when the query was sent.
    const SteadyTime ends = sent + std::chrono::seconds(found.session->seconds_left);
    remember_session(*sessions_, token, found.session->user, ends, sent, Clock::now());
    // Ended here while the query was out: the end holds.
    if (!sessions_->ended.contains(token)) user = found.session->user;
  } else {
    forget_session(*sessions_, token, sent);
  }
  for (auto& [request, then] : waiting) then(std::move(request), user);
}

// Counted in the database's minute, which every server shares; the
// Retry-After comes from the same clock.
void DatabaseStorage::count_attempt(Request request, const std::string& key, std::int64_t, AttemptCounted then) {
  jobs_.submit(std::move(request), QueryKind::rate, [this, key, then = std::move(then)](pg::Connection& connection) {
    const RateCount count = count_attempt_row(connection, key);
    if (count.failed) {
      jobs_.count_error();
      return reply_with(storage_failure_reply(count.transient));
    }
    return Resumption([then, verdict = AttemptVerdict{count.admitted, count.seconds_to_next_minute}](Request request) {
      then(std::move(request), verdict);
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
    return Resumption([name = std::move(credentials.name), record = std::move(record), delivery = credentials.delivery,
                       this](Request request) mutable {
      open_session(std::move(request), std::move(name), std::move(record), true, delivery);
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
                     return Resumption([this, matched, name = std::move(attempt.credentials.name),
                                        record = std::move(attempt.record),
                                        delivery = attempt.credentials.delivery](Request request) {
                       if (!matched) {
                         send_json_reply(std::move(request), wrong_password_reply());
                         return;
                       }
                       open_session(std::move(request), name, record, false, delivery);
                     });
                   });
                 });
               });
}

void DatabaseStorage::open_session(Request request, std::string user, std::string record, bool new_account,
                                   SessionDelivery delivery) {
  std::string token = session_token_text(random_bytes_32());
  const SteadyTime sent = Clock::now();
  const QueryKind kind = new_account ? QueryKind::signup : QueryKind::session;
  jobs_.submit(std::move(request), kind,
               [this, user = std::move(user), record = std::move(record), new_account, token = std::move(token),
                sent, delivery](pg::Connection& connection) {
                 const std::string hash = session_token_hash(token);
                 bool opened = false;
                 bool failed = false;
                 bool transient = false;
                 // The session lasts from the database's now; the cache counts
                 // its lifetime from the insert's sending, as the lookups do.
                 if (new_account) {
                   const SignupInsert inserted =
                       insert_account_with_session_row(connection, user, record, hash, session_lifetime_seconds);
                   failed = inserted.failed;
                   transient = inserted.transient;
                   opened = inserted.created;
                 } else {
                   const SessionInsert inserted =
                       insert_session_row(connection, hash, user, record, session_lifetime_seconds);
                   failed = inserted.failed;
                   transient = inserted.transient;
                   opened = inserted.inserted;
                 }
                 if (failed) {
                   jobs_.count_error();
                   return reply_with(storage_failure_reply(transient));
                 }
                 // A signup's name was taken; a login's account went, or got
                 // another password, since its record was checked.
                 if (!opened) return reply_with(new_account ? name_taken_reply() : wrong_password_reply());
                 return Resumption([this, user, token, sent, delivery](Request request) {
                   const SteadyTime ends = sent + std::chrono::seconds(session_lifetime_seconds);
                   remember_session(*sessions_, token, user, ends, sent, Clock::now());
                   send_json_reply(std::move(request), signed_in_reply(user, token, delivery));
                 });
               });
}

void DatabaseStorage::answer_logout(Request request) {
  std::optional<std::string> token = token_of(request.head());
  JsonReply logged_out = logged_out_reply(request.head().header);
  if (!token) {
    send_json_reply(std::move(request), logged_out);
    return;
  }
  // Refused here from now on, whatever the database says meanwhile; kept
  // as ended afterwards only if it named a session, so that made-up tokens
  // leave nothing behind.
  const bool was_cached = begin_ending(*sessions_, *token);
  auto finish = [this, token = *token, was_cached](bool removed, JsonReply reply) {
    return Resumption([this, token, was_cached, removed, reply = std::move(reply)](Request request) {
      // A lookup sent before the end may still come back with the session.
      const bool named_session = was_cached || removed || lookups_.find(token) != lookups_.end();
      finish_ending(*sessions_, token, named_session, Clock::now());
      send_json_reply(std::move(request), reply);
    });
  };
  jobs_.submit(
      std::move(request), QueryKind::session,
      [this, token = *token, finish, logged_out = std::move(logged_out)](pg::Connection& connection) {
        const SessionDelete deleted = delete_session_row(connection, session_token_hash(token));
        if (deleted.failed) {
          jobs_.count_error();
          return finish(false, storage_failure_reply(deleted.transient));
        }
        return finish(deleted.removed, logged_out);
      },
      finish(false, storage_unavailable_reply()));
}

void DatabaseStorage::answer_change_password(Request request, const CurrentUser& user, PasswordAsk ask) {
  check_own_password(std::move(request), user, std::move(ask), true);
}

void DatabaseStorage::answer_delete_account(Request request, const CurrentUser& user, PasswordAsk ask) {
  check_own_password(std::move(request), user, std::move(ask), false);
}

void DatabaseStorage::check_own_password(Request request, const CurrentUser& user, PasswordAsk ask,
                                         bool with_replacement) {
  std::optional<std::string> token = token_of(request.head());
  if (std::optional<JsonReply> refused = refuse_before_hashing(user && token, ask, with_replacement)) {
    send_json_reply(std::move(request), *refused);
    return;
  }
  jobs_.submit(
      std::move(request), QueryKind::account,
      [this, user = *user, ask = std::move(ask), token = std::move(*token),
       with_replacement](pg::Connection& connection) mutable {
        const AccountRecordLookup found = find_account_row(connection, user);
        if (found.failed) {
          jobs_.count_error();
          wipe_password_ask(ask);
          return reply_with(storage_failure_reply(found.transient));
        }
        // As for a login: a record that cannot be checked costs the same hash.
        const bool usable = found.record && is_usable_record(*found.record);
        LoginAttempt attempt{Credentials{user, std::move(ask.current)}, usable ? *found.record : stand_in_record(),
                             !usable};
        std::string replacement = std::move(ask.replacement);
        wipe_password_ask(ask);
        return Resumption([this, attempt = std::move(attempt), replacement = std::move(replacement), token,
                           with_replacement](Request request) mutable {
          workers_.hashing.submit(std::move(request), [this, attempt = std::move(attempt),
                                                       replacement = std::move(replacement), token,
                                                       with_replacement]() mutable {
            const auto started = Clock::now();
            const bool matched = login_password_matches(attempt);
            workers_.metrics.hash_duration.observe(Clock::now() - started);
            std::optional<std::string> new_record;
            if (matched && with_replacement) new_record = make_password_record(replacement);
            wipe(attempt.credentials.password);
            wipe(replacement);
            return Resumption([this, matched, user = std::move(attempt.credentials.name),
                               checked = std::move(attempt.record), new_record = std::move(new_record),
                               token](Request request) mutable {
              if (!matched) {
                send_json_reply(std::move(request), wrong_password_reply());
                return;
              }
              make_own_change(std::move(request), std::move(user), std::move(checked), std::move(new_record),
                              std::move(token));
            });
          });
        });
      });
}

void DatabaseStorage::make_own_change(Request request, std::string user, std::string checked_record,
                                      std::optional<std::string> new_record, std::string token) {
  jobs_.submit(
      std::move(request), QueryKind::account,
      [this, user = std::move(user), checked_record = std::move(checked_record), new_record = std::move(new_record),
       token = std::move(token)](pg::Connection& connection) {
        const std::string hash = session_token_hash(token);
        const OwnSession own{.token_hash = hash, .checked_record = checked_record};
        const bool deleting = !new_record;
        AccountChange change;
        if (deleting) {
          change = delete_account_and_world_row(connection, user, own);
        } else {
          change = set_account_record_row(connection, user, *new_record, own);
        }
        if (change.failed) {
          jobs_.count_error();
          return reply_with(storage_failure_reply(change.transient));
        }
        // The session ended (or the record changed, which ended it) since
        // it was checked, here or on another server.
        if (!change.found) return reply_with(not_signed_in_reply());
        return Resumption([this, user, token, deleting](Request request) {
          const SteadyTime now = Clock::now();
          if (deleting) {
            end_cached_user_sessions(*sessions_, user, std::nullopt, now);
            end_cached_session(*sessions_, token, now);
            JsonReply reply = logged_out_reply(request.head().header);
            send_json_reply(std::move(request), std::move(reply));
          } else {
            end_cached_user_sessions(*sessions_, user, token, now);
            send_json_reply(std::move(request), password_changed_reply());
          }
        });
      });
}

void DatabaseStorage::answer_logout_all(Request request, const CurrentUser& user) {
  std::optional<std::string> token = token_of(request.head());
  if (!user || !token) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  jobs_.submit(std::move(request), QueryKind::session,
               [this, user = *user, token = std::move(*token)](pg::Connection& connection) {
                 const SessionDelete deleted = delete_user_session_rows(connection, session_token_hash(token));
                 if (deleted.failed) {
                   jobs_.count_error();
                   return reply_with(storage_failure_reply(deleted.transient));
                 }
                 if (!deleted.removed) return reply_with(not_signed_in_reply());
                 return Resumption([this, user, token](Request request) {
                   const SteadyTime now = Clock::now();
                   end_cached_user_sessions(*sessions_, user, std::nullopt, now);
                   end_cached_session(*sessions_, token, now);
                   JsonReply reply = logged_out_reply(request.head().header);
                   send_json_reply(std::move(request), std::move(reply));
                 });
               });
}

// Sent as the HTTP threads send it (world_reads.h): the step after the
// query never comes back here.
void DatabaseStorage::answer_get_world(Request request, const CurrentUser& user) {
  if (!user) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  if (!send_world_get(worlds_, request, *user)) send_json_reply(std::move(request), storage_unavailable_reply());
}

void DatabaseStorage::answer_put_world(Request request, const CurrentUser& user) {
  if (!user) {
    send_json_reply(std::move(request), not_signed_in_reply());
    return;
  }
  // The body's check (world_text_problem) refuses what is not UTF-8 in the
  // same pass as the JSON grammar.
  read_body_text(std::move(request), [user = *user, this](Request request, BodyText body) {
    // As in file mode: only a whole body is the client's.
    if (body.transport_failed) {
      send_json_reply(std::move(request), error_reply(400, "not valid JSON"));
      return;
    }
    if (std::optional<WorldSaveAwaiting> now =
            world_saves_.queue(user, WorldSaveAwaiting{std::move(request), std::move(body)})) {
      start_world_save(std::move(now->request), user, std::move(now->body));
    }
  }, BodyCap{.utf8_checked_by_handler = true});
}

// The user has no save in flight: the text is checked, then stored by a
// job. A small text is checked here, in less time than a trip to the saving
// pool and back would take; a large one there, off this thread.
void DatabaseStorage::start_world_save(Request request, const std::string& user, BodyText body) {
  // A loop, not a call through next_world_save: a user's queue of small
  // refused saves empties here without a frame each.
  while (body.text().size() <= checked_in_place_bytes) {
    std::optional<JsonReply> problem = world_text_problem(body.text(), body.cut_at_limit);
    if (!problem) {
      save_checked_world(std::move(request), user, std::move(body));
      return;
    }
    send_json_reply(std::move(request), *problem);
    std::optional<WorldSaveAwaiting> next = world_saves_.finish(user);
    if (!next) return;
    request = std::move(next->request);
    body = std::move(next->body);
  }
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

namespace {

// What a save's work leaves for the case its job ends unavailable: the
// version it tried to store, when the link went with the save sent, or the
// version it stored, when the link went just after; and the body's size.
// Written by the work on the pool thread, read by the job's finish there
// after it.
struct SaveInDoubt {
  std::optional<WorldTag> tag;
  // The save failed with its link: counted as a failed save only once the
  // read-back does not find it stored.
  bool failure_held = false;
  std::uint64_t bytes = 0;
};

}  // namespace

void DatabaseStorage::save_checked_world(Request request, const std::string& user, BodyText body) {
  // Weighed only now, after the body's checks: the head lasts until the reply.
  std::optional<TagList> if_match = world_conditions(request.head()).if_match;
  // The save's own statement checks that the session is still live, so a
  // logout answered on another server refuses it at once, whatever this
  // server's cache still says (reads may trust it for its second).
  const std::string token = token_of(request.head()).value_or(std::string());
  // The reply goes from the pool's thread straight to the connection, and
  // the request thread hears of the save's end only when another of the
  // user's saves waits for it.
  auto after = [this, user](JsonReply reply) {
    return Resumption([this, user, reply = std::move(reply)](Request request) {
      send_json_reply(std::move(request), reply);
      hand_on_next_world_save(user);
    });
  };
  auto in_doubt = std::make_shared<SaveInDoubt>();
  jobs_.submit_answered_there(
      std::move(request), QueryKind::world_save,
      [this, user, body = std::move(body), if_match = std::move(if_match), token, after,
       in_doubt](pg::Connection& connection) {
        const auto started = Clock::now();
        const WorldRowSave saved = save_world_row(connection, user, body.text(), if_match, session_token_hash(token));
        const bool stored = !saved.failed && !saved.changed && !saved.account_gone;
        // Hashed here, on the pool's thread, and only when the answer was lost.
        if (saved.failed && !connection.usable()) {
          in_doubt->tag = world_tag_of(body.text());
          in_doubt->failure_held = true;
        }
        if (stored) in_doubt->tag = saved.tag;
        in_doubt->bytes = body.text().size();
        ServerMetrics& metrics = workers_.metrics;
        // A save refused over another version stored nothing, as in file mode.
        if (!saved.changed) {
          metrics.world_save_duration.observe(Clock::now() - started);
          metrics.world_saves.add();
        }
        if (saved.failed) {
          jobs_.count_error();
          if (!in_doubt->failure_held) metrics.world_save_failures.add();
          return after(storage_failure_reply(saved.transient));
        }
        // The session ended (or the account went) since it was checked.
        if (saved.account_gone) return after(not_signed_in_reply());
        if (saved.changed) return after(world_changed_reply());
        return after(world_saved_reply(body.text().size(), saved.tag));
      },
      [this, user, in_doubt, after](Request request) {
        // Also when the database left it unanswered until the pool cut its
        // link: a primary that hangs is how a failover begins, and the
        // standby that takes over may hold the commit.
        if (in_doubt->tag) {
          confirm_world_save(std::move(request), user, *in_doubt->tag, in_doubt->bytes, in_doubt->failure_held);
        } else {
          if (in_doubt->failure_held) workers_.metrics.world_save_failures.add();
          after(storage_unavailable_reply())(std::move(request));
        }
      });
}

// The link went with the save sent, so the answer to its commit may be all
// that was lost: once a link is back (within read_back_wait, a failover's
// time), the stored version tells. The save's own version there means it committed,
// or that the same bytes were stored by another request or were there
// already: a version is the hash of the bytes, so these cannot be told
// apart, and none matters to the client, whose world is then the one it
// sent. So it gets 200 with that ETag, even for an If-Match save that would
// have been refused for naming another version than those same bytes. Any
// other version (the save did not commit, or a later save by someone else
// replaced it) or no answer again: 503 as before, since it cannot be known,
// and then a failed save when `failure_held`.
void DatabaseStorage::confirm_world_save(Request request, const std::string& user, WorldTag tag,
                                         std::uint64_t bytes, bool failure_held) {
  auto after = [this, user, failure_held](JsonReply reply) {
    return Resumption([this, user, failure_held, reply = std::move(reply)](Request request) {
      if (failure_held && reply.status == 503) workers_.metrics.world_save_failures.add();
      send_json_reply(std::move(request), reply);
      next_world_save(user);
    });
  };
  jobs_.submit(
      std::move(request), QueryKind::world_load,
      [this, user, tag, bytes, after](pg::Connection& connection) {
        // Its version alone: no document is read.
        const WorldRowLoad stored = load_world_row(connection, user, std::nullopt, 0);
        if (stored.failed) jobs_.count_error();
        if (!stored.failed && stored.tag == tag) return after(world_saved_reply(bytes, tag));
        return after(storage_unavailable_reply());
      },
      after(storage_unavailable_reply()), WhenDown::wait);
}

void DatabaseStorage::next_world_save(const std::string& user) {
  if (std::optional<WorldSaveAwaiting> next = world_saves_.finish(user)) {
    start_world_save(std::move(next->request), user, std::move(next->body));
  }
}

void DatabaseStorage::hand_on_next_world_save(const std::string& user) {
  if (std::optional<WorldSaveAwaiting> next = world_saves_.finish(user)) {
    deliver_(std::move(next->request), [this, user, body = std::move(next->body)](Request request) mutable {
      start_world_save(std::move(request), user, std::move(body));
    });
  }
}

}  // namespace strov
