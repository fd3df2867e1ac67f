// The general reader beside the Apache table reader on the same 100 000 rows: the Apache page as the
// server writes it, and the same table without the marks that claim it for Apache (sort links, icon
// texts, heading), which only the general reader then reads. Printed side by side, with the ratio of
// their speeds (general / Apache: 1 is as fast, 0.5 half as fast).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "listing_parse.h"

namespace {

constexpr int k_runs = 15;

std::string rows_page(int n, bool apache)
{
    std::string p = "<!DOCTYPE HTML>\n<html>\n <head>\n  <title>";
    p += apache ? "Index of /big" : "Files";
    p += "</title>\n </head>\n <body>\n";
    p += apache ? "<h1>Index of /big</h1>\n" : "<h1>Files</h1>\n";
    p += "  <table>\n   <tr><th></th><th>";
    p += apache ? "<a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=M;O=A\">Last modified</a></th><th><a "
                  "href=\"?C=S;O=A\">Size</a>"
                : "Name</th><th>Last modified</th><th>Size";
    p += "</th><th>Description</th></tr>\n";
    p += "<tr><td></td><td><a href=\"/\">Parent Directory</a></td><td>&nbsp;</td><td align=\"right\">  - </td>"
         "<td>&nbsp;</td></tr>\n";
    char buf[512];
    for (int i = 0; i < n; i++) {
        int size = i % 5000;
        snprintf(buf, sizeof buf,
                 "<tr><td valign=\"top\"><img src=\"/icons/sound2.gif\" alt=\"%s\"></td><td><a "
                 "href=\"file_%06d.mp3\">file_%06d.mp3</a></td><td align=\"right\">2010-01-%02d %02d:%02d  </td>"
                 "<td align=\"right\">%d</td><td>&nbsp;</td></tr>\n",
                 apache ? "[SND]" : "", i, i, 1 + i % 28, i % 24, i % 60, size);
        p += buf;
    }
    return p + "</table>\n</body></html>\n";
}

double parse_ms(const std::string &html, int dialect, int n, bool *ok)
{
    kpdlp_limits lim{};
    lim.max_bytes = html.size();
    kpdlp_listing l;
    auto t0 = std::chrono::steady_clock::now();
    int rc = kpdlp_parse(html.data(), html.size(), "http://127.0.0.1:8080/big/", &lim, &l);
    auto t1 = std::chrono::steady_clock::now();
    *ok = rc == KPDLP_OK && l.dialect == dialect && l.count == (size_t)n;
    kpdlp_free(&l);
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(double *v, int n)
{
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The two parses alternate, so both see the same machine; medians, as a shared machine's stalls land on
// one run or another.
void BM_general_vs_apache_table(benchmark::State &state)
{
    const int n = (int)state.range(0);
    static const std::string apache = rows_page(n, true), plain = rows_page(n, false);
    double a[k_runs], g[k_runs];
    int k = 0;
    for (auto _ : state) {
        bool ok1, ok2;
        a[k] = parse_ms(apache, KPDLP_APACHE, n, &ok1);
        g[k] = parse_ms(plain, KPDLP_GENERAL, n, &ok2);
        k++;
        if (!ok1 || !ok2) {
            state.SkipWithError("a page did not parse to its entries");
            return;
        }
    }
    double am = median(a, k), gm = median(g, k);
    state.counters["apache_ms"] = am;
    state.counters["general_ms"] = gm;
    state.counters["speed_general_over_apache"] = gm > 0 ? am / gm : 0;
}

} // namespace

BENCHMARK(BM_general_vs_apache_table)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(k_runs);
