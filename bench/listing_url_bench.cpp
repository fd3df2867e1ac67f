// Dot-segment removal and reference resolution: a link of 8 KB made of "../" and "./" segments must cost
// about what an ordinary link of that length costs (linear, no rescans or shifts of the unread input).
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "values/values.h"

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

const char *k_base = "http://127.0.0.1:8080/media/music/albums/2024/";

std::string dots(size_t n) // "../" and "./" alternating
{
    std::string s;
    while (s.size() + 3 <= n)
        s += (s.size() / 3) % 2 ? "./" : "../";
    s += "g";
    return s;
}

std::string up_down(size_t n) // "a/../" repeated: every segment is pushed and popped again
{
    std::string s;
    while (s.size() + 5 <= n)
        s += "a/../";
    s += "g";
    return s;
}

std::string names(size_t n) // ordinary segments of 15 letters
{
    std::string s;
    while (s.size() + 16 <= n)
        s += "abcdefghijklmno/";
    s += "g.mp3";
    return s;
}

std::string link(int kind, size_t n)
{
    switch (kind) {
    case 0: return "some%20artist/track%2001%20-%20intro.mp3";
    case 1: return names(n);
    case 2: return dots(n);
    default: return up_down(n);
    }
}

const char *k_kind[] = {"ordinary-short", "ordinary", "dots", "up-down"};

void BM_RemoveDots(benchmark::State &st)
{
    std::string in = "/" + link((int)st.range(0), (size_t)st.range(1));
    std::vector<char> work(in.size());
    for (auto _ : st) {
        memcpy(work.data(), in.data(), in.size());
        benchmark::DoNotOptimize(remove_dots(work.data(), work.size()));
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)in.size());
    st.SetLabel(std::string(k_kind[st.range(0)]) + " " + std::to_string(in.size()) + " B");
}

void BM_Resolve(benchmark::State &st)
{
    std::string ref = link((int)st.range(0), (size_t)st.range(1));
    std::vector<char> out(strlen(k_base) + ref.size() + 8);
    for (auto _ : st)
        benchmark::DoNotOptimize(kpdlp_resolve(k_base, ref.c_str(), out.data(), out.size()));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)ref.size());
    st.SetLabel(std::string(k_kind[st.range(0)]) + " " + std::to_string(ref.size()) + " B");
}

// The scratch road: the merged path only fits the output after its dots are gone.
void BM_ResolveScratch(benchmark::State &st)
{
    std::string ref = link((int)st.range(0), (size_t)st.range(1));
    char out[256];
    for (auto _ : st)
        benchmark::DoNotOptimize(kpdlp_resolve(k_base, ref.c_str(), out, sizeof out));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)ref.size());
    st.SetLabel(std::string(k_kind[st.range(0)]) + " " + std::to_string(ref.size()) + " B");
}

// (link kind, length) pairs shared by the two walks over long links.
void link_args(benchmark::internal::Benchmark *b)
{
    b->Args({0, 0})->Args({1, 8192})->Args({2, 8192})->Args({3, 8192})->Args({2, 65536})->Args({3, 65536});
}

} // namespace

BENCHMARK(BM_RemoveDots)->Apply(link_args);
BENCHMARK(BM_Resolve)->Apply(link_args);
BENCHMARK(BM_ResolveScratch)->Args({2, 8192})->Args({3, 8192});
