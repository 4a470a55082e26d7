// The threads that take slow work off the main thread, one pool per kind.

#ifndef STROV_POOLS_WORKERS_H_
#define STROV_POOLS_WORKERS_H_

#include "accounts/user_store.h"
#include "metrics/server_metrics.h"
#include "pools/work_pool.h"

namespace strov {

struct Workers {
  // `deliver` hands each finished job back to the main thread. The jobs
  // record into `metrics`, which must outlive the pools.
  Workers(const WorkPool::Deliver& deliver, ServerMetrics& metrics);

  ServerMetrics& metrics;

  // The accounts file's text, touched by the accounts file's thread alone.
  // Declared before the pools so that it outlives the jobs they finish.
  WrittenUsersFile accounts_file_text;

  // Argon2id for signups and logins: a thread per two usable CPUs, at least
  // one and at most 8 (each maps 19 MiB while it hashes), below the priority
  // of the threads that answer requests, so a burst of logins takes only the
  // CPU they leave.
  WorkPool hashing;
  // World checks and saves. They mostly wait for the disk's syncs, so a few
  // more threads than CPUs keep it busy.
  WorkPool saving;
  // The accounts file: one thread, one batch of signups at a time.
  WorkPool accounts_file;
};

}  // namespace strov

#endif  // STROV_POOLS_WORKERS_H_
