// Cost of the UTF-8 check the node socket server makes on every unit it
// receives: a full 1 MiB unit of trace texts, all ASCII as the interposer
// library writes them, and the same with a two-byte character every 64 bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "server.h"
#include "utf8.h"

namespace {

std::string unit_of_traces(bool with_non_ascii) {
  const std::string trace = "operation:MPI_Send;rank:3;dest:4;tag:7;count:1024;size:";
  std::string unit;
  while (unit.size() < agent::RequestHandler::MAX_UNIT - 64) {
    unit += trace + (with_non_ascii ? "\xc3\xa9" : "64");
    unit.append(64 - trace.size() - 2, ' ');
  }
  return unit;
}

void BM_ValidateUnit(benchmark::State& state) {
  const std::string unit = unit_of_traces(state.range(0) != 0);
  for (auto _ : state) {
    if (!agent::is_valid_utf8(unit)) return state.SkipWithError("not valid UTF-8");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_ValidateUnit)->ArgName("non_ascii_every_64_bytes")->Arg(0)->Arg(1);

}  // namespace
