// The layout guess of large pages: the first parser, guessed from the page's head, reads its rows
// alongside the marking pass, and they are kept only when the marks of the whole page call that parser
// first. A head that calls no reader has the general reader's gathering pass ride along instead, for the
// general reader to take later. A head that misleads the guess must change nothing in the result, an
// error of a dropped guess must not leak out, and every allocation failure on each road ends the parse
// as out of memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "alloc_fail.h"
#include "listing_parse.h"

namespace {

const char *const k_url = "http://h/d/";

// Pages below this size are parsed in the plain order; every page here is padded past it at its end,
// where the head the guess reads does not see the padding.
const size_t k_large = 70000;

std::string pad(std::string p)
{
    p += "<!-- ";
    p.append(k_large, 'x');
    return p + " -->";
}

std::string nginx_rows(int n)
{
    std::string p = "<html><head><title>Index of /d/</title></head><body><h1>Index of /d/</h1><hr><pre>"
                    "<a href=\"../\">../</a>\r\n";
    char row[160];
    for (int i = 0; i < n; i++) {
        snprintf(row, sizeof row, "<a href=\"f%04d.mp3\">f%04d.mp3</a>    15-Jan-2024 10:30    %d\r\n", i, i, i);
        p += row;
    }
    return p + "</pre><hr></body></html>";
}

const char k_aspnet_tail[] = "<table><tr class=\"file\"><td class=\"name\"><a href=\"./x\">x</a></td>"
                             "<td class=\"length\">5</td></tr></table>";

// An Apache pre page: sort links, no table in its head.
std::string apache_pre_rows(int n)
{
    std::string p = "<html><head><title>Index of /d</title></head><body><h1>Index of /d</h1><pre>"
                    "<a href=\"?C=N;O=D\">Name</a> <a href=\"?C=M;O=A\">Last modified</a> "
                    "<a href=\"?C=S;O=A\">Size</a><hr>";
    char row[160];
    for (int i = 0; i < n; i++) {
        snprintf(row, sizeof row, "<a href=\"g%04d\">g%04d</a> 2024-01-15 10:30  %d\n", i, i, i);
        p += row;
    }
    return p + "<hr></pre></body></html>";
}

// A table no server's marks claim: the general reader's. Its head calls no reader, so the rows are
// gathered alongside the marking pass.
std::string plain_table(int n)
{
    std::string p = "<html><head><title>Files</title></head><body><table><tr><th>Name</th><th>Size</th></tr>";
    char row[160];
    for (int i = 0; i < n; i++) {
        snprintf(row, sizeof row, "<tr><td><a href=\"h%04d.txt\">h%04d.txt</a></td><td>%d</td></tr>\n", i, i, i + 7);
        p += row;
    }
    return p + "</table></body></html>";
}

// A head longer than the widest the guess reads (a megabyte), calling no reader.
std::string long_head(const std::string &page) { return "<!-- " + std::string((size_t)1100000, 'y') + " -->" + page; }

std::string json_list(int n)
{
    std::string p = "[";
    char row[96];
    for (int i = 0; i < n; i++) {
        snprintf(row, sizeof row, "%s{\"name\":\"j%05d.bin\",\"size\":%d}", i ? "," : "", i, i);
        p += row;
    }
    return p + "]";
}

struct Result {
    int rc = 0, dialect = 0, variant = 0;
    size_t count = 0;
    std::string first, last;
};

Result parse(const std::string &html, const kpdlp_limits *lim = nullptr)
{
    Result r;
    kpdlp_listing l;
    r.rc = kpdlp_parse(html.data(), html.size(), k_url, lim, &l);
    r.dialect = l.dialect;
    r.variant = l.variant;
    r.count = l.count;
    if (l.count) {
        r.first = l.entries[0].name;
        r.last = l.entries[l.count - 1].name;
    }
    kpdlp_free(&l);
    return r;
}

} // namespace

TEST(LayoutGuess, MisleadingHeadsChangeNothing)
{
    kpdlp_limits few{};
    few.max_rows = 100;
    struct {
        const char *what;
        std::string html;
        const kpdlp_limits *lim;
        int rc, dialect, variant;
        size_t count;
        const char *first, *last;
    } rows[] = {
        {"nginx, the guess holds", pad(nginx_rows(300)), nullptr, KPDLP_OK, KPDLP_NGINX, KPDLP_V_PRE, 300, "f0000.mp3",
         "f0299.mp3"},
        {"nginx head, an ASP.NET row at the end", pad(nginx_rows(300) + k_aspnet_tail), nullptr, KPDLP_OK, KPDLP_ASPNET,
         KPDLP_V_TABLE, 1, "x", "x"},
        {"Apache pre, the guess holds", pad(apache_pre_rows(300)), nullptr, KPDLP_OK, KPDLP_APACHE, KPDLP_V_PRE, 300,
         "g0000", "g0299"},
        {"Apache pre head, a table row at the end: the table comes first",
         pad(apache_pre_rows(300) + "<table><tr><td><a href=\"late\">late</a></td></tr></table>"), nullptr, KPDLP_OK,
         KPDLP_APACHE, KPDLP_V_TABLE, 1, "late", "late"},
        {"too many rows for the guessed parser, which the page calls", pad(nginx_rows(101)), &few, KPDLP_E_TOOMANY,
         KPDLP_NGINX, KPDLP_V_NONE, 0, "", ""},
        {"too many rows for a guess the page drops", pad(nginx_rows(101) + k_aspnet_tail), &few, KPDLP_OK, KPDLP_ASPNET,
         KPDLP_V_TABLE, 1, "x", "x"},
        {"no reader in the head: the general reader takes the rows gathered with the marks", pad(plain_table(300)),
         nullptr, KPDLP_OK, KPDLP_GENERAL, KPDLP_V_TABLE, 300, "h0000.txt", "h0299.txt"},
        {"no reader in the head, nginx's marks after it: the gathered rows go unused", long_head(nginx_rows(300)),
         nullptr, KPDLP_OK, KPDLP_NGINX, KPDLP_V_PRE, 300, "f0000.mp3", "f0299.mp3"},
        {"no reader in the head, an ASP.NET row at the end", pad(plain_table(300)) + k_aspnet_tail, nullptr, KPDLP_OK,
         KPDLP_ASPNET, KPDLP_V_TABLE, 1, "x", "x"},
        {"a JSON listing, which the gathering pass leaves to the JSON reader", json_list(5000), nullptr, KPDLP_OK,
         KPDLP_GENERAL, KPDLP_V_JSON, 5000, "j00000.bin", "j04999.bin"},
    };
    for (const auto &r : rows) {
        ASSERT_GT(r.html.size(), k_large) << r.what;
        Result got = parse(r.html, r.lim);
        EXPECT_EQ(got.rc, r.rc) << r.what;
        EXPECT_EQ(got.dialect, r.dialect) << r.what;
        EXPECT_EQ(got.variant, r.variant) << r.what;
        EXPECT_EQ(got.count, r.count) << r.what;
        EXPECT_EQ(got.first, r.first) << r.what;
        EXPECT_EQ(got.last, r.last) << r.what;
    }
}

TEST(AllocFailure, LayoutGuess)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // the second page's ASP.NET row lies past the head, behind the padding; the third's head calls no
    // reader, so its rows are gathered with the marks
    const std::string pages[] = {pad(nginx_rows(20)), pad(nginx_rows(20)) + k_aspnet_tail, pad(plain_table(20))};
    const size_t want[] = {20, 1, 20};
    const int dialect_of[] = {KPDLP_NGINX, KPDLP_ASPNET, KPDLP_GENERAL};
    for (int p = 0; p < 3; p++) {
        int rc = 0, dialect = 0, kept_dialect = 0;
        size_t count = 0;
        bool clean = false;
        long runs = kptest::each_alloc_failure(
            [&] {
                kpdlp_listing l;
                rc = kpdlp_parse(pages[p].data(), pages[p].size(), k_url, nullptr, &l);
                count = l.count;
                dialect = l.dialect;
                clean = l.entries == nullptr && l.index_path == nullptr;
                kpdlp_free(&l);
            },
            [&](long k, const kptest::AllocRun &run) {
                EXPECT_EQ(run.leaked, 0) << "page " << p << " k=" << k;
                if (!run.hit) {
                    EXPECT_EQ(rc, KPDLP_OK) << "page " << p;
                    EXPECT_EQ(count, want[p]) << "page " << p;
                    return;
                }
                // a failure in the head's marks or in a guess the page drops is still out of memory
                EXPECT_EQ(rc, KPDLP_E_OOM) << "page " << p << " k=" << k;
                EXPECT_EQ(count, 0u) << "page " << p << " k=" << k;
                EXPECT_TRUE(clean) << "page " << p << " k=" << k;
                // a parser the page calls fails once its dialect is known; anything earlier knows none
                EXPECT_TRUE(dialect == dialect_of[p] || dialect == KPDLP_UNKNOWN) << "page " << p << " k=" << k;
                kept_dialect += dialect == dialect_of[p];
            });
        // the marks, the string pools and the tables, in the guess and after it (names and dates share a
        // few blocks, so a row allocates nothing of its own)
        EXPECT_GE(runs, 10) << "page " << p;
        EXPECT_GT(kept_dialect, 0) << "page " << p;
    }
}
