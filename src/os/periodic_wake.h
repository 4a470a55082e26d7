// A thread that calls a function at a fixed period until it is destroyed:
// the request thread's clock for the work that falls due while no request
// comes (ended sessions, and the gauges that count them).

#ifndef STROV_OS_PERIODIC_WAKE_H_
#define STROV_OS_PERIODIC_WAKE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace strov {

class PeriodicWake {
 public:
  // `wake` runs on the wake's own thread, first one period from now; it must
  // only hand work over (HttpServer::resume_later), never touch state.
  PeriodicWake(std::chrono::milliseconds period, std::function<void()> wake);
  // Returns once the thread has stopped; a call of `wake` under way finishes.
  ~PeriodicWake();
  PeriodicWake(const PeriodicWake&) = delete;
  PeriodicWake& operator=(const PeriodicWake&) = delete;

 private:
  void run(std::chrono::milliseconds period);

  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace strov

#endif  // STROV_OS_PERIODIC_WAKE_H_
