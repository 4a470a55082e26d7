#include "storage/files/world_handlers.h"

#include <chrono>
#include <utility>
#include <variant>

#include "exchange/reply_sending.h"
#include "exchange/world_conditions.h"
#include "os/wall_clock.h"
#include "storage/files/account_handlers.h"
#include "worlds/world_routes.h"

namespace strov {
namespace {

// Main thread: the user has no save in flight. The pool checks and saves the
// text; back here, the reply goes out and the user's next save, if one
// arrived meanwhile, starts.
void start_world_save(Request request, const std::string& user, BodyText body, ServerState& state,
                      Workers& workers) {
  // Read from the head here, which stays where it was parsed until the reply.
  std::optional<TagList> if_match = world_conditions(request.head()).if_match;
  workers.saving.submit(std::move(request), [user, body = std::move(body), if_match = std::move(if_match),
                                             worlds = state.worlds, &state, &workers] {
    const auto started = std::chrono::steady_clock::now();
    JsonReply reply = world_put_reply(user, body.text(), body.cut_at_limit, *worlds, if_match);
    // A document refused as not valid JSON, or over another version, is no
    // save; 200 and 500 are.
    if (reply.status != 400 && reply.status != 412) {
      workers.metrics.world_save_duration.observe(std::chrono::steady_clock::now() - started);
      workers.metrics.world_saves.add();
      if (reply.status != 200) workers.metrics.world_save_failures.add();
    }
    return Resumption([reply = std::move(reply), user, &state, &workers](Request request) {
      send_json_reply(std::move(request), reply);
      if (std::optional<WorldSaveAwaiting> next = finish_world_save(state.world_saves, user)) {
        start_world_save(std::move(next->request), user, std::move(next->body), state, workers);
      } else {
        resume_delete_after_saves(user, state, workers);
      }
    });
  });
}

}  // namespace

// Loading a world reads the file system and nothing the main thread owns, so
// it runs on the thread of the request's connection, spread with the
// connections over the threads. A save is a rename, so a
// load that meets one sees either document whole. A small document is read
// into memory, and counts against the buffer budget until it is sent (the
// most a small one can take, from before the file is opened); a larger one
// goes from the file to the socket by the kernel and holds no memory here.
// A document known to be tiny (the file held open for it is), or known to be
// the version the client holds (a 304, most likely), is read into memory
// without a share only while it is tiny: a connection has one reply at a
// time, so these hold at most 4 KiB a connection, which the connection cap
// bounds, and the budget's lock, which every thread would take twice per
// GET, stays out of the way of the most frequent replies.
void answer_get_world(Request request, const std::optional<std::string>& current_user,
                      std::shared_ptr<const WorldStore> worlds) {
  // From here on, replies are chunked and one read and write of the whole
  // body costs more than sending the file.
  constexpr std::uint64_t in_memory_below = 32 * 1024;
  constexpr std::uint64_t tiny_below = 4 * 1024;
  std::optional<TagList> client_holds = world_conditions(request.head()).if_none_match;
  std::uint64_t read_below = in_memory_below;
  std::size_t reply_bytes = current_user ? in_memory_below : 0;
  if (current_user) {
    if (std::optional<HeldWorldHint> held = worlds->held_hint(*current_user);
        held && (held->size < tiny_below || (client_holds && holds_stored_version(*client_holds, held->version)))) {
      // Grown or changed since? Then it goes from the file, still holding nothing.
      read_below = tiny_below;
      reply_bytes = 0;
    }
  }
  respond_with(
      std::move(request),
      [current_user, worlds = std::move(worlds), read_below, client_holds = std::move(client_holds)] {
        WorldFetch fetched = world_get_reply(current_user, *worlds, read_below, client_holds ? &*client_holds : nullptr);
        if (WorldForReply* document = std::get_if<WorldForReply>(&fetched)) {
          if (document->unchanged) return world_unchanged_response(document->version);
          if (document->file) return world_file_response(std::move(document->file), document->version);
          return world_text_response(std::move(document->text), document->version);
        }
        return json_response(std::get<JsonReply>(fetched));
      },
      reply_bytes);
}

void answer_put_world(Request request, const std::optional<std::string>& current_user, ServerState& state,
                      Workers& workers) {
  if (!current_user) {
    send_json_reply(std::move(request), error_reply(401, "not signed in"));
    return;
  }
  read_body_text(std::move(request), [user = *current_user, &state, &workers](Request request, BodyText body) {
    // The start of a document can itself be one JSON value ("12" of "123",
    // a document without its final white space); only a whole body is the
    // client's. The reply reaches a client that merely stopped sending.
    if (body.transport_failed) {
      send_json_reply(std::move(request), error_reply(400, "not valid JSON"));
      return;
    }
    // The account's delete began (or is done) while the body arrived: its
    // sessions are over, and no save may write its world again. Nor may a
    // session that ended meanwhile (a logout, a password change elsewhere,
    // a sign-out everywhere) save: no write after an answered end.
    if (state.deleting.contains(user) || find_user(state.users, user) == nullptr ||
        strov::current_user(request.head().header, *state.sessions, unix_seconds_now()) != user) {
      send_json_reply(std::move(request), error_reply(401, "not signed in"));
      return;
    }
    if (std::optional<WorldSaveAwaiting> now =
            queue_world_save(state.world_saves, user, WorldSaveAwaiting{std::move(request), std::move(body)})) {
      start_world_save(std::move(now->request), user, std::move(now->body), state, workers);
    }
  }, BodyCap{.utf8_checked_by_handler = true});  // the save's JSON check refuses what is not UTF-8
}

}  // namespace strov
