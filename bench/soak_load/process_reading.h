// What the soak reads of the server process from /proc.

#ifndef STROV_BENCH_SOAK_LOAD_PROCESS_READING_H_
#define STROV_BENCH_SOAK_LOAD_PROCESS_READING_H_

namespace soak {

struct ProcessReading {
  bool alive = false;  // exists and is neither a zombie nor dead
  long rss_kib = 0;    // VmRSS
  long threads = 0;
  long descriptors = 0;  // entries of /proc/<pid>/fd
};

ProcessReading read_process(int pid);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_PROCESS_READING_H_
