// Listing parser core: the tokenizer over 16 MiB pages (an ordinary listing and pages built from one
// repeated unit), the reference decoder over such text, and add_entry with 100 000 distinct names against
// 100 000 names planned to share one slot of an index hashed with unkeyed FNV-1a.
#include "core/entries.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

const size_t k_page = 16u << 20;

std::string ordinary_page()
{
    std::string s = "<!DOCTYPE html><html><head><title>Index of /media/</title><style>td{padding:0}</style></head>"
                    "<body><h1>Index of /media/</h1><table><tr><th><a href=\"?C=N;O=D\">Name</a></th>"
                    "<th><a href=\"?C=M;O=A\">Last modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th></tr>\n";
    char row[512];
    for (unsigned i = 0; s.size() < k_page; i++) {
        snprintf(row, sizeof row,
                 "<tr><td valign=\"top\"><img src=\"/icons/movie.gif\" alt=\"[VID]\"></td>"
                 "<td><a href=\"episode%%20%06u.mkv\">episode %06u.mkv</a></td>"
                 "<td align=\"right\">2024-01-15 10:30  </td><td align=\"right\">1.2G</td><td>&nbsp;</td></tr>\n"
                 "<!-- row %u -->\n",
                 i, i, i);
        s += row;
    }
    s.resize(k_page);
    return s;
}

std::string repeated(const char *unit)
{
    std::string s;
    s.reserve(k_page + 16);
    while (s.size() < k_page)
        s += unit;
    s.resize(k_page);
    return s;
}

void tokenize(benchmark::State &st, const std::string &page)
{
    size_t tokens = 0, hrefs = 0;
    for (auto _ : st) {
        lexer L{page.data(), page.data() + page.size()};
        tok t;
        for (;;) {
            next_tok(&L, &t);
            if (t.type == T_EOF)
                break;
            tokens++;
            const char *v;
            size_t vn;
            if (t.type == T_OPEN && tag_is(&t, "a") && get_attr(&t, "href", &v, &vn))
                hrefs++;
        }
    }
    benchmark::DoNotOptimize(hrefs);
    st.SetBytesProcessed((int64_t)(st.iterations() * page.size()));
    st.counters["tokens"] = benchmark::Counter((double)tokens / (double)st.iterations());
}

void BM_Tokenize(benchmark::State &st, const char *kind)
{
    static std::string page;
    page = std::string(kind) == "ordinary" ? ordinary_page() : repeated(kind);
    tokenize(st, page);
}
BENCHMARK_CAPTURE(BM_Tokenize, ordinary, "ordinary")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, lt, "<")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, amp_hash, "&#")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, comment_open, "<!--")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tokenize, open_tag, "<a x=\"")->Unit(benchmark::kMillisecond);

void BM_HtmlDecode(benchmark::State &st, const char *unit)
{
    std::string text = std::string(unit) == "ordinary" ? repeated("Tom &amp; Jerry &#x2014; S01E02 ") : repeated(unit);
    for (auto _ : st) {
        char *s = kpdlp_html_decode(text.data(), text.size(), nullptr);
        benchmark::DoNotOptimize(s);
        free(s);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_HtmlDecode, ordinary, "ordinary")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlDecode, amp_hash, "&#")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HtmlDecode, high_surrogates, "&#xD83D;")->Unit(benchmark::kMillisecond);

/***  Names for the index  ***/

const size_t k_names = 100000;
const uint64_t k_fnv_p = 0x100000001b3ull;
const uint64_t k_low = (1u << 17) - 1; // the slot bits of a 2^17-slot index (100 000 names fill one that size)

uint64_t fnv_step(uint64_t h, unsigned char b) { return (h ^ b) * k_fnv_p; }

uint64_t fnv1a(const char *s, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = fnv_step(h, (unsigned char)s[i]);
    return h;
}

std::vector<std::string> distinct_names()
{
    std::vector<std::string> v;
    char b[32];
    for (size_t i = 0; i < k_names; i++) {
        snprintf(b, sizeof b, "file-%07zu.mkv", i);
        v.push_back(b);
    }
    return v;
}

// Names whose plain FNV-1a hashes agree in their low 17 bits. The low bits of FNV-1a depend only on the
// low bits of the state and of each byte, and each step is invertible modulo 2^17, so a table of 3-byte
// tails indexed by the state they lead to the target from turns any prefix into a colliding name.
std::vector<std::string> crafted_names()
{
    const char alpha[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t na = sizeof alpha - 1;
    uint64_t inv = k_fnv_p;
    for (int i = 0; i < 6; i++)
        inv *= 2 - k_fnv_p * inv;
    const uint64_t target = 0x0ABCD & k_low;
    std::vector<int32_t> tail(k_low + 1, -1);
    for (size_t i = 0; i < na; i++)
        for (size_t j = 0; j < na; j++)
            for (size_t k = 0; k < na; k++) {
                uint64_t v = ((target * inv) & k_low) ^ (unsigned char)alpha[k];
                v = ((v * inv) & k_low) ^ (unsigned char)alpha[j];
                v = ((v * inv) & k_low) ^ (unsigned char)alpha[i];
                tail[v] = (int32_t)((i * na + j) * na + k);
            }
    std::vector<std::string> v;
    char b[40];
    for (size_t p = 0; v.size() < k_names; p++) {
        int n = snprintf(b, sizeof b, "file-%07zu-", p);
        int32_t t = tail[fnv1a(b, (size_t)n) & k_low];
        if (t < 0)
            continue;
        b[n] = alpha[t / (na * na)];
        b[n + 1] = alpha[t / na % na];
        b[n + 2] = alpha[t % na];
        b[n + 3] = 0;
        v.push_back(b);
    }
    return v;
}

void add_all(benchmark::State &st, const std::vector<std::string> &names)
{
    std::vector<char *> copies(names.size());
    kpdlp_limits lim;
    fill_limits(nullptr, &lim);
    for (auto _ : st) {
        st.PauseTiming();
        for (size_t i = 0; i < names.size(); i++)
            copies[i] = strdup(names[i].c_str());
        kpdlp_listing out{};
        pctx c{};
        c.lim = &lim;
        c.out = &out;
        st.ResumeTiming();
        for (char *n : copies)
            if (add_entry(&c, n, 0, 1, nullptr) != 0)
                st.SkipWithError("add_entry failed");
        st.PauseTiming();
        if (out.count != names.size())
            st.SkipWithError("names were lost");
        pctx_free(&c);
        kpdlp_free(&out);
        st.ResumeTiming();
    }
    st.SetItemsProcessed((int64_t)(st.iterations() * names.size()));
}

void BM_AddEntryDistinct(benchmark::State &st)
{
    static std::vector<std::string> names = distinct_names();
    add_all(st, names);
}
BENCHMARK(BM_AddEntryDistinct)->Unit(benchmark::kMillisecond);

void BM_AddEntryFnvColliding(benchmark::State &st)
{
    static std::vector<std::string> names = crafted_names();
    for (const std::string &s : names)
        if ((fnv1a(s.data(), s.size()) & k_low) != (fnv1a(names[0].data(), names[0].size()) & k_low)) {
            st.SkipWithError("crafted names do not collide");
            return;
        }
    add_all(st, names);
}
BENCHMARK(BM_AddEntryFnvColliding)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// For contrast only: the same names in an index hashed with unkeyed FNV-1a (mask of the low bits,
// linear probing, doubled at half full), counting nothing but the probe work.
void BM_UnkeyedFnvIndex(benchmark::State &st, bool crafted)
{
    static std::vector<std::string> d = distinct_names(), c = crafted_names();
    const std::vector<std::string> &all = crafted ? c : d;
    size_t n = (size_t)st.range(0);
    for (auto _ : st) {
        std::vector<size_t> h(256, 0);
        size_t count = 0;
        for (size_t i = 0; i < n; i++) {
            if (h.size() < 2 * count + 2) {
                std::vector<size_t> g(h.size() * 2, 0);
                for (size_t j = 0; j < count; j++) {
                    size_t s = fnv1a(all[j].data(), all[j].size()) & (g.size() - 1);
                    while (g[s])
                        s = (s + 1) & (g.size() - 1);
                    g[s] = j + 1;
                }
                h.swap(g);
            }
            size_t s = fnv1a(all[i].data(), all[i].size()) & (h.size() - 1);
            while (h[s])
                s = (s + 1) & (h.size() - 1);
            h[s] = ++count;
        }
        benchmark::DoNotOptimize(h.data());
    }
    st.SetItemsProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK_CAPTURE(BM_UnkeyedFnvIndex, distinct, false)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnkeyedFnvIndex, crafted, true)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
