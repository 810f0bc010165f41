// The CONFIG.SYS key set: building it from a text of M lines, and looking up
// statements in it, against the line-by-line rule it replaces.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pool/pool.h"
#include "sysconfig/config_sys.h"

namespace {

// The first line is blank, and for i = 7 the loop adds "SET  OTHER7 = 7 /X". The names never meet
// the BENCH names that statements() makes, so no statement looked up here has its own line in the
// text.
std::string config_text(int lines)
{
    std::string text = "\r\n";
    char line[64];
    for (int i = 0; i < lines; i++) {
        snprintf(line, sizeof line, "SET  OTHER%d = %d /X\r\n", i, i);
        text += line;
    }
    return text;
}

std::vector<std::string> statements(int count)
{
    std::vector<std::string> list;
    char line[64];
    for (int i = 0; i < count; i++) {
        snprintf(line, sizeof line, "SET BENCH%d=%d", i, i);
        list.push_back(line);
    }
    return list;
}

void BM_BuildKeys(benchmark::State& state)
{
    pool_init();
    std::string text = config_text(int(state.range(0)));
    // build_config_keys takes a writable buffer, so each round starts from a fresh copy of the
    // text. The copy and the release are therefore part of the measured time.
    for (auto _ : state) {
        std::vector<char> work(text.begin(), text.end());
        // The terminator lies behind the text and is not counted in the size passed on.
        work.push_back('\0');
        ConfigKeySet set;
        build_config_keys(work.data(), uint32_t(text.size()), &set);
        benchmark::DoNotOptimize(set.count);
        release_config_keys(&set);
    }
}
BENCHMARK(BM_BuildKeys)->Arg(2000)->Arg(8000);

void BM_LookupKeys(benchmark::State& state)
{
    pool_init();
    std::string text = config_text(int(state.range(0)));
    std::vector<char> work(text.begin(), text.end());
    work.push_back('\0');
    ConfigKeySet set;
    build_config_keys(work.data(), uint32_t(text.size()), &set);
    // 2000 lines give 500 statements and 8000 give 2000. One round looks up the whole list, so
    // divide its time by that count for the cost of one lookup.
    std::vector<std::string> list = statements(int(state.range(0) / 4));
    char scratch[64];
    for (auto _ : state)
        for (const std::string& s : list)
            benchmark::DoNotOptimize(config_keys_hold(&set, s.c_str(), scratch));
    release_config_keys(&set);
}
BENCHMARK(BM_LookupKeys)->Arg(2000)->Arg(8000);

// The reference rule, at the smaller size only: it is quadratic.
void BM_LineByLine(benchmark::State& state)
{
    pool_init();
    std::string text = config_text(int(state.range(0)));
    std::vector<std::string> list = statements(int(state.range(0) / 4));
    // With 2000 lines a round makes 500 calls over the same text; 8000 lines would mean four times
    // the calls on four times the text.
    for (auto _ : state)
        for (const std::string& s : list)
            benchmark::DoNotOptimize(statement_present(text.c_str(), uint32_t(text.size()), s.c_str()));
}
BENCHMARK(BM_LineByLine)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
