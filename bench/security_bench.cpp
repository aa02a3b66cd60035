// Cost of one password hash and one verification with the fixed parameters, and how many
// verifications four threads complete together: the ceiling of login throughput with four
// login permits.
#include <benchmark/benchmark.h>

#include <string>

#include "security/passwords.hpp"

namespace {

namespace sec = korvel::security;

const std::string password = "bench password 1";

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sec::hash_password_blocking(password));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  static const std::string stored = sec::hash_password_blocking(password);
  for (auto _ : state) {
    bool ok = sec::verify_password_blocking(stored, password);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime();
// Four verifications at once, as the four login permits allow; items_per_second is the total.
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4);

}  // namespace

BENCHMARK_MAIN();
