// Throughput of kpdlp_parse on the real pages of every listing server for a folder of 10 000 files, one
// benchmark per page found in the pages folder: $KPASPNET_BENCH_PAGES, else <build>/bench-pages, which the
// `bench_pages` target fills by starting each server (tests/servers/bigpages.sh). A page whose dialect this
// build does not read yet reports an error with the parse status instead of a figure.
//
//     cmake --build build --target bench_pages server_pages_bench && build/bench/server_pages_bench
#include <benchmark/benchmark.h>

#include "listing_parse.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Page {
    std::string variant, html, url;
};

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void BM_server_page(benchmark::State &state, const Page *p)
{
    kpdlp_limits lim{};
    size_t count = 0;
    int dialect = -1;
    for (auto _ : state) {
        kpdlp_listing l;
        int rc = kpdlp_parse(p->html.data(), p->html.size(), p->url.c_str(), &lim, &l);
        if (rc != KPDLP_OK || l.count == 0) {
            state.SkipWithError(("no entries read (status " + std::to_string(rc) + ")").c_str());
            kpdlp_free(&l);
            break;
        }
        count = l.count;
        dialect = l.dialect;
        benchmark::DoNotOptimize(l.entries);
        kpdlp_free(&l);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)p->html.size());
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)count);
    state.SetLabel(kpdlp_dialect_name(dialect));
    state.counters["page_MB"] = (double)p->html.size() / 1e6;
    state.counters["entries"] = (double)count;
}

// Registers one benchmark per <variant>.html (with its <variant>.url) in dir; the pages live until exit.
int register_pages(const std::string &dir)
{
    static std::vector<Page> pages;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".html") == 0)
            names.push_back(n.substr(0, n.size() - 5));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    pages.reserve(names.size());
    for (const std::string &v : names) {
        std::string url = slurp(dir + "/" + v + ".url");
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r'))
            url.pop_back();
        pages.push_back({v, slurp(dir + "/" + v + ".html"), url});
        benchmark::RegisterBenchmark(("server_page/" + v).c_str(), BM_server_page, &pages.back())
            ->Unit(benchmark::kMillisecond);
    }
    return (int)names.size();
}

void BM_no_pages(benchmark::State &state)
{
    for (auto _ : state)
        break;
    state.SkipWithError("no pages: build the bench_pages target (tests/servers/bigpages.sh) first");
}

// Registered before main runs, so the benchmark library's own main lists and filters them.
const int g_registered = [] {
    const char *env = getenv("KPASPNET_BENCH_PAGES");
    std::string dir = env && *env ? env : KPBENCH_PAGES;
    int n = register_pages(dir);
    if (n == 0)
        benchmark::RegisterBenchmark(("server_page/none_in_" + dir).c_str(), BM_no_pages);
    return n;
}();

} // namespace
