#include "storage/database/world_reads.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "exchange/reply_sending.h"
#include "exchange/world_conditions.h"
#include "worlds/world_routes.h"
#include "worlds/world_rows.h"

namespace strov {
namespace {

// A world GET reads a document this small without a share of the buffer
// budget, as file mode does: a connection has one reply at a time, so these
// hold at most this much per connection, which the connection cap bounds.
constexpr std::uint64_t tiny_world_bytes = 4 * 1024;
// How many times a world GET takes its share for a document that grew past it.
constexpr int world_share_rounds = 3;

Resumption reply_with(JsonReply reply) {
  return [reply = std::move(reply)](Request request) { send_json_reply(std::move(request), reply); };
}

struct WorldGet {
  std::string user;
  std::optional<TagList> if_none_match;
  std::uint64_t at_most_bytes = tiny_world_bytes;
  int shares_taken = 0;
};

// Which ways a GET may go: its loop's link first, or (after that link broke
// under it) the pool alone.
enum class Ways { any, pool_only };

bool send_load(const std::shared_ptr<WorldReadLink>& link, Request& request, WorldGet get, Ways ways);

// The step after the query, on the thread that has its result: it only
// answers, or asks the connection for a share and sends the query again
// from there.
Resumption after_load(Counter& errors, const std::shared_ptr<WorldReadLink>& link, const WorldGet& get,
                      WorldRowHeldLoad held) {
  const WorldRowLoad& loaded = held.load;
  if (loaded.failed) {
    errors.add();
    return reply_with(storage_failure_reply(loaded.transient));
  }
  if (!loaded.tag) return reply_with(no_saved_world_reply());
  const WorldTag tag = *loaded.tag;
  if (loaded.unchanged()) {
    return [tag](Request request) { respond(std::move(request), world_unchanged_response(tag)); };
  }
  if (held.held) {
    return [document = std::move(*held.held), tag](Request request) {
      respond(std::move(request), world_held_response(document.owner, document.bytes, tag));
    };
  }
  // Saves that keep growing it between the size and the load are the
  // user's own; after a few rounds the client is asked to come back.
  if (get.shares_taken >= world_share_rounds) return reply_with(storage_unavailable_reply());
  WorldGet again = get;
  again.at_most_bytes = loaded.size;
  ++again.shares_taken;
  return [link, again = std::move(again)](Request request) {
    reserve_reply_share(
        std::move(request), again.at_most_bytes,
        [link, again](Request request) {
          if (!send_load(link, request, again, Ways::any)) {
            send_json_reply(std::move(request), storage_unavailable_reply());
          }
        },
        ShareStep::on_connection_thread);
  };
}

bool send_load(const std::shared_ptr<WorldReadLink>& link, Request& request, WorldGet get, Ways ways) {
  return link->with_jobs(get.at_most_bytes > tiny_world_bytes, [&](DatabaseJobs& jobs, LoopLink* here) {
    Counter& errors = *link->errors();
    if (here != nullptr && ways == Ways::any) {
      const std::vector<pg::Param> params = world_load_params(get.user, get.if_none_match, get.at_most_bytes);
      auto answer = [&errors, link, get](Request request, LoopLink::End end, const pg::KeptResult& result) {
        switch (end) {
          case LoopLink::End::result:
            after_load(errors, link, get, read_world_load(result))(std::move(request));
            return;
          case LoopLink::End::lost:
            // The link went with the query sent: a read changes nothing, so
            // it goes again, the pool's way.
            if (!send_load(link, request, get, Ways::pool_only)) {
              send_json_reply(std::move(request), storage_unavailable_reply());
            }
            return;
          case LoopLink::End::unavailable:
            send_json_reply(std::move(request), storage_unavailable_reply());
            return;
        }
      };
      auto open = [&jobs](LoopLink::Opened done) {
        jobs.open_side_connection(std::string(world_reads_application_name), std::move(done));
      };
      if (here->send(request, world_load_statement().name, params, pg::Format::binary, std::move(answer), open)) return;
    }
    // The work runs on a thread of the jobs' own pool, which stops before they go.
    jobs.submit_answered_there(std::move(request), QueryKind::world_load,
                               [&errors, link, get = std::move(get)](pg::Connection& connection) {
                                 return after_load(errors, link, get,
                                                   load_world_row_held(connection, get.user, get.if_none_match,
                                                                       get.at_most_bytes));
                               });
  });
}

}  // namespace

void WorldReadLink::attach(DatabaseJobs& jobs, DatabaseMetrics& metrics, LoopLinkSettings settings) {
  std::unique_lock lock(mutex_);
  jobs_ = &jobs;
  errors_ = &metrics.errors;
  DurationHistogram& duration = metrics.durations[static_cast<std::size_t>(QueryKind::world_load)];
  links_.clear();
  const LoopLink::Figures figures{.duration = duration, .link = metrics.link, .unavailable = metrics.unavailable};
  for (boost::asio::io_context* loop : loops_) {
    std::vector<std::shared_ptr<LoopLink>>& links = links_.emplace_back();
    for (std::size_t i = 0; i < links_per_loop(loops_.size()); ++i) {
      links.push_back(std::make_shared<LoopLink>(
          *loop, std::vector<pg::NamedStatement>{world_load_statement()}, settings, figures));
    }
  }
}

LoopLink* WorldReadLink::pick_link(const std::vector<std::shared_ptr<LoopLink>>& loop, bool large) {
  LoopLink* chosen = nullptr;
  for (const std::shared_ptr<LoopLink>& link : loop) {
    if (!link->ready()) {
      if (link->open_due()) return link.get();
      continue;
    }
    if (chosen == nullptr || (large && link->owed() < chosen->owed())) chosen = link.get();
  }
  return chosen;
}

void WorldReadLink::close_at(std::chrono::steady_clock::time_point when) {
  std::shared_lock lock(mutex_);
  for (const std::vector<std::shared_ptr<LoopLink>>& loop : links_) {
    for (const std::shared_ptr<LoopLink>& link : loop) link->close_at(when);
  }
}

void WorldReadLink::detach() {
  std::unique_lock lock(mutex_);
  jobs_ = nullptr;
  for (const std::vector<std::shared_ptr<LoopLink>>& loop : links_) {
    for (const std::shared_ptr<LoopLink>& link : loop) link->close();
  }
  links_.clear();
}

bool send_world_get(const std::shared_ptr<WorldReadLink>& link, Request& request, const std::string& user) {
  return send_load(link, request, WorldGet{.user = user, .if_none_match = world_conditions(request.head()).if_none_match},
                   Ways::any);
}

}  // namespace strov
