// Parsing a large synthetic event stream with the server-sent-events parser, against a memchr
// scan for the line feeds of the same bytes in the same run (the least any line splitter has to
// do). The "vs_memchr" counter is how many times longer parsing takes (goal: within 3x). A second
// run feeds the same stream in 1-byte chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "events/parser.hpp"

namespace {

// About 8 MiB of what the service sends: keep-alive comments, small named events with JSON
// data, CRLF and LF line ends, multi-line data and the odd multi-byte character.
const std::string& stream() {
    static const std::string s = [] {
        std::string out;
        int i = 0;
        while (out.size() < 8u << 20) {
            out += ":\n\n";
            out +=
                "event: device.created\ndata: {\"deviceId\":\"dev_" + std::to_string(i) + "\"}\n\n";
            out += "event: membership.updated\r\ndata: {}\r\n\r\n";
            out += "id: " + std::to_string(i) +
                   "\nevent: message\ndata: first line\ndata: caf\xC3\xA9 \xE2\x9C\x93\n\n";
            out += "event: ready\ndata: {\"deviceId\":\"dev_0\",\"note\":\"" +
                   std::string(200, 'x') + "\"}\n\n";
            ++i;
        }
        return out;
    }();
    return s;
}

size_t parse_all(const std::string& s, size_t chunk) {
    events::Parser p;
    size_t n = 0;
    for (size_t at = 0; at < s.size(); at += chunk)
        n += p.push(std::string_view(s).substr(at, chunk)).size();
    return n;
}

size_t memchr_lines(const std::string& s) {
    size_t n = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    while (const char* nl =
               static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
        ++n;
        p = nl + 1;
    }
    return n;
}

template <class F>
double seconds(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseStream(benchmark::State& state) {
    const auto& s = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(parse_all(s, chunk));

    // Parse and scan alternate, and the median of the pairs' ratios is reported: on a shared
    // machine the load drifts between two separately timed blocks.
    std::vector<double> ratios;
    for (int i = 0; i < (chunk == 1 ? 5 : 31); ++i) {
        double parsed = seconds([&] { benchmark::DoNotOptimize(parse_all(s, chunk)); });
        double scanned = seconds([&] { benchmark::DoNotOptimize(memchr_lines(s)); });
        ratios.push_back(parsed / scanned);
    }
    auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), mid, ratios.end());
    state.counters["events"] = static_cast<double>(parse_all(s, 16384));
    state.counters["vs_memchr"] = *mid;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
// 16 KiB chunks as they come off the connection, then the worst case of one byte at a time.
BENCHMARK(BM_ParseStream)->Arg(16384)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemchrScan(benchmark::State& state) {
    const auto& s = stream();
    for (auto _ : state) benchmark::DoNotOptimize(memchr_lines(s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
