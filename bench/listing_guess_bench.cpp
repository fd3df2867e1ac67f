// kpdlp_parse on a large page whose head misleads the layout guess: an nginx listing of 100 000 rows
// whose last bytes carry an ASP.NET file row, so the marks of the whole page call the ASP.NET parser and
// the rows read alongside the marking pass are dropped. Beside it the same page without that tail, where
// the guess holds. The gap between the two is what a wrong guess costs; both stay linear in the page.
#include "listing_parse.h"

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

namespace {

std::string nginx_page(int n, bool aspnet_tail)
{
    std::string p = "<html>\r\n<head><title>Index of /big/</title></head>\r\n<body>\r\n"
                    "<h1>Index of /big/</h1><hr><pre><a href=\"../\">../</a>\r\n";
    char row[256];
    for (int i = 0; i < n; i++) {
        snprintf(row, sizeof row, "<a href=\"file_%06d.mp3\">file_%06d.mp3</a>%35s 01-Jan-2010 00:00 %19d\r\n", i, i,
                 "", i % 5000);
        p += row;
    }
    p += "</pre><hr></body>\r\n</html>\r\n";
    if (aspnet_tail)
        p += "<table><tr class=\"file\"><td class=\"name\"><a href=\"./x\">x</a></td></tr></table>";
    return p;
}

void BM_guess(benchmark::State &state, bool wrong)
{
    const int n = (int)state.range(0);
    const std::string html = nginx_page(n, wrong);
    const int expect_dialect = wrong ? KPDLP_ASPNET : KPDLP_NGINX;
    const size_t expect_count = wrong ? 1 : (size_t)n;
    for (auto _ : state) {
        kpdlp_listing l;
        int rc = kpdlp_parse(html.data(), html.size(), "http://127.0.0.1:8080/big/", nullptr, &l);
        if (rc != KPDLP_OK || l.dialect != expect_dialect || l.count != expect_count) {
            state.SkipWithError("page did not parse as expected");
            kpdlp_free(&l);
            break;
        }
        benchmark::DoNotOptimize(l.entries);
        kpdlp_free(&l);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)html.size());
    state.counters["ns_per_row"] =
        benchmark::Counter((double)state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK_CAPTURE(BM_guess, holds, false)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_guess, misled, true)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
