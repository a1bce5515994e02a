// Cost of parsing the addresses the client sees most: a site address of
// about 80 bytes and a deep link.
#include <benchmark/benchmark.h>

#include "url.hpp"

namespace {

constexpr std::string_view SITE_ADDRESS =
    "https://www.quenmar.net/servers/eu-west/lobby?mode=coop&page=2&sort=ping#listing";
constexpr std::string_view DEEP_LINK = "mavo://connect?ip=10.0.0.5:27015&mod=lumbra";

void parse(benchmark::State& state, std::string_view input) {
  for (auto _ : state) {
    auto url = quenmar::Url::parse(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetLabel(std::to_string(input.size()) + " bytes");
}

void BM_parse_site_address(benchmark::State& state) {
  parse(state, SITE_ADDRESS);
}
void BM_parse_deep_link(benchmark::State& state) {
  parse(state, DEEP_LINK);
}

}  // namespace

BENCHMARK(BM_parse_site_address);
BENCHMARK(BM_parse_deep_link);
