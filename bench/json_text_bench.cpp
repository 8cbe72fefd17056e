// Cost of writing report bodies in their wire text: a single rank entry, and
// a group-info body of 256 trace maps, the largest a reporter posts at once.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json_text.h"

namespace {

using agent::Json;

void BM_RankInfoBody(benchmark::State& state) {
  Json body = {{"task_name", "task-1"},
               {"rank_info_list",
                Json::array({Json{{"port", 10002}, {"rank", 17}, {"pid", 4242},
                                  {"status", 1}, {"msg", ""}}})}};
  for (auto _ : state) benchmark::DoNotOptimize(agent::to_json_text(body));
}
BENCHMARK(BM_RankInfoBody);

void BM_GroupInfoBody(benchmark::State& state) {
  Json list = Json::array();
  for (int i = 0; i < 256; ++i) {
    list.push_back(Json{{"operation", "MPI_Send"},
                        {"rank", std::to_string(i)},
                        {"dest", "1"},
                        {"tag", "7"},
                        {"count", "1024"}});
  }
  Json body = {{"task_name", "task-1"}, {"group_info_list", list}};
  const bool escape = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::to_json_text(body, escape));
  }
}
BENCHMARK(BM_GroupInfoBody)->Arg(0)->Arg(1);

}  // namespace
