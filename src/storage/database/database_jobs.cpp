/*
 * Runs requests' database work on the connection pool and brings the result back. submit_job puts
 * the request, the work and the steps in one shared JobState; the work fills in the next step on a
 * pool thread, and the job's finish then chooses by status between that step and the one for an
 * unavailable database. The chosen step goes to the request thread through deliver_, or runs at
 * once on the pool's thread. The prober's thread sends its probes through the same pool.
 */
#include "storage/database/database_jobs.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "exchange/reply_sending.h"
#include "os/log.h"
#include "pg/statement.h"

namespace strov {
namespace {

// What a job carries between its work on the pool thread and its finish:
// the pool's callbacks are copyable functions, and a request is move-only.
struct JobState {
  Request request;
  DatabaseJobs::Work work;
  Resumption if_unavailable;
  // The finish takes it for status done alone.
  Resumption next;  // set by the work
};

}  // namespace

JsonReply storage_unavailable_reply() {
  JsonReply reply = error_reply(503, "storage unavailable, try again");
  reply.extra_header = ReplyHeader{"Retry-After", "1"};
  return reply;
}

JsonReply storage_failure_reply(bool transient) {
  return transient ? storage_unavailable_reply() : error_reply(500, "storage hiccup, try again");
}

// Indexed by kLightLane and kWorldLane, so the order matters. With 8 connections the result is {8,
// 6}, with 3 it is {3, 2}, and with 1 it is {1, 1}, where both lanes share the only one.
std::vector<unsigned> database_lane_connections(unsigned connections) {
  const unsigned kept_light = std::max(1u, connections / 4);
  const unsigned worlds = connections > kept_light ? connections - kept_light : 1;
  return {connections, worlds};
}

// A kind not named here falls into the light lane, so a new slow kind has to be added to stay out
// of it.
std::size_t lane_of(QueryKind kind) {
  return kind == QueryKind::world_load || kind == QueryKind::world_save ? kWorldLane : kLightLane;
}

namespace {

pg::ConnectionPoolSettings with_lanes(pg::ConnectionPoolSettings settings) {
  settings.lane_connections = database_lane_connections(std::max(1u, settings.connections));
  return settings;
}

}  // namespace

// The gauges are pointers into `metrics`, which the pool keeps. The prober's thread may run as
// soon as it is constructed, so it has to come after the pool it uses.
DatabaseJobs::DatabaseJobs(pg::ConnectionPoolSettings settings, WorkPool::Deliver deliver, DatabaseMetrics& metrics)
    : deliver_(std::move(deliver)),
      metrics_(metrics),
      pool_(with_lanes(std::move(settings)), [](std::string_view line) { write_stderr_line(line); },
            pg::ConnectionPoolGauges{&metrics.connections_up, &metrics.queries_waiting, &metrics.queries_running,
                                     &metrics.unavailable}),
      prober_([this](const std::stop_token& stop) { probe_link_until(stop); }) {}

void DatabaseJobs::probe_link_until(const std::stop_token& stop) {
  std::unique_lock lock(probe_mutex_);
  for (;;) {
    // The predicate is never true, so only the interval's end or a stop request ends the wait; a
    // spurious wake-up does not bring a probe early.
    probe_wake_.wait_for(lock, stop, link_probe_interval, [] { return false; });
    if (stop.stop_requested()) return;
    // Tests and sets the flag in one step. The finish clears it whatever the job's status, so a
    // failed probe does not end the probing.
    if (probe_pending_.exchange(true)) continue;  // the last one has not ended yet
    pool_.submit(pg::PoolJob{
        .work =
            [this](pg::Connection& connection) {
              // A failed query leaves the old stamp to age.
              if (pg::run_commands(connection, "SELECT 1").ok()) metrics_.link.confirm(std::chrono::steady_clock::now());
            },
        .finish = [this](pg::JobStatus) { probe_pending_ = false; },
        .lane = kLightLane,
    });
  }
}

// The pool's own connection goes unused: the job only borrows a pool thread, and holds a place in
// the light lane while the new link opens.
void DatabaseJobs::open_side_connection(std::string application_name, SideConnection then) {
  struct Opening {
    std::string application_name;
    SideConnection then;
    std::optional<pg::Connection> opened;
  };
  auto opening = std::make_shared<Opening>(Opening{std::move(application_name), std::move(then), std::nullopt});
  pool_.submit(pg::PoolJob{
      .work =
          [this, opening](pg::Connection&) {
            std::optional<pg::Connection> connection = std::move(pool_.open_connection().connection);
            // The false makes the setting last for the whole session, not just the transaction.
            if (connection && pg::run_statement(*connection, "SELECT set_config('application_name', $1, false)",
                                                {pg::text_param(opening->application_name)})
                                  .ok()) {
              opening->opened = std::move(connection);
            }
          },
      .finish =
          [opening](pg::JobStatus status) {
            // A link the pool found gone after the work says nothing of the
            // new one, which stands on its own.
            if (status != pg::JobStatus::done && status != pg::JobStatus::unavailable) opening->opened.reset();
            opening->then(std::move(opening->opened));
          },
      .lane = kLightLane,
  });
}

void DatabaseJobs::submit(Request request, QueryKind kind, Work work, Resumption if_unavailable, WhenDown when_down) {
  submit_job(std::move(request), kind, std::move(work), std::move(if_unavailable), false, when_down);
}

// Always fails at once while the link is down; a job that must wait for it goes through submit.
void DatabaseJobs::submit_answered_there(Request request, QueryKind kind, Work work, Resumption if_unavailable) {
  submit_job(std::move(request), kind, std::move(work), std::move(if_unavailable), true, WhenDown::fail);
}

void DatabaseJobs::submit_job(Request request, QueryKind kind, Work work, Resumption if_unavailable, bool step_there,
                              WhenDown when_down) {
  auto job = std::make_shared<JobState>(JobState{std::move(request), std::move(work), std::move(if_unavailable), {}});
  DurationHistogram& duration = metrics_.durations[static_cast<std::size_t>(kind)];
  pool_.submit(pg::PoolJob{
      .work =
          [job, &duration](pg::Connection& connection) {
            // Timed from here, so the wait in the pool's queue is not counted.
            const auto started = std::chrono::steady_clock::now();
            job->next = job->work(connection);
            duration.observe(std::chrono::steady_clock::now() - started);
          },
      .finish =
          [job, this, step_there](pg::JobStatus status) {
            auto take_step = [this, step_there](Request request, Resumption step) {
              if (step_there) {
                step(std::move(request));
              } else {
                deliver_(std::move(request), std::move(step));
              }
            };
            switch (status) {
              case pg::JobStatus::done:
                metrics_.link.confirm(std::chrono::steady_clock::now());
                take_step(std::move(job->request), std::move(job->next));
                return;
              case pg::JobStatus::unavailable:
              case pg::JobStatus::overdue:
              case pg::JobStatus::closed:
                // The work may have run and left a step in `next`, even one reporting success; it
                // is not taken.
                if (!job->if_unavailable) {
                  job->if_unavailable = [](Request request) {
                    send_json_reply(std::move(request), storage_unavailable_reply());
                  };
                }
                take_step(std::move(job->request), std::move(job->if_unavailable));
                return;
              case pg::JobStatus::dropped:
                return;  // the request goes with the job, answered 500
            }
          },
      .lane = lane_of(kind),
      .waits_for_link = when_down == WhenDown::wait,
      .queue_deadline = when_down == WhenDown::wait ? std::optional(read_back_wait) : std::nullopt,
  });
}

}  // namespace strov
