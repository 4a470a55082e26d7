// A value or the reason there is none: how every step of the soak load
// reports, so that a failure carries its own description to the ledger.

#ifndef STROV_BENCH_SOAK_LOAD_OUTCOME_H_
#define STROV_BENCH_SOAK_LOAD_OUTCOME_H_

#include <optional>
#include <string>
#include <utility>

namespace soak {

template <class T>
struct Outcome {
  std::optional<T> value;
  std::string failure;  // empty exactly when value holds

  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
};

template <class T>
Outcome<T> success(T value) {
  return Outcome<T>{std::move(value), {}};
}

template <class T>
Outcome<T> failed(std::string why) {
  return Outcome<T>{std::nullopt, std::move(why)};
}

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_OUTCOME_H_
