// A page read while it arrives: whatever pieces the bytes come in, the listing is the one of the
// complete page, on the road that reads rows as they come and on every road that waits for the whole page
// (small pages, pages without a guess, server pages, guesses the whole page refutes, pages over the limit).
// And a large nginx page read ahead by helpers: the listing is the one the pass alone makes. Built against
// the listing layer's test build, whose switch turns reading ahead off.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "listing_parse.h"
#include "layouts/layouts.h"

namespace {

const char *const k_url = "http://h/d/";

// Past the widest head the guess reads (1 MiB), the rows are read as they arrive.
const size_t k_big = (1u << 20) + 200000;

// Hands out the page in pieces as the parse asks: fixed pieces, or pieces of 1..spread bytes drawn from
// a seeded generator.
struct Pieces {
    const std::string *page;
    size_t piece = 0, spread = 0;
    std::mt19937 rng{7};
    size_t asked = 0;
    const kpdlp_listing *out = nullptr; // the listing being filled
    size_t rows_early = 0;              // its rows when the last piece was asked for
};

size_t more(void *arg, size_t have, int *done)
{
    Pieces *p = (Pieces *)arg;
    p->asked++;
    size_t step = p->spread ? 1 + p->rng() % p->spread : p->piece;
    size_t n = have + step < p->page->size() ? have + step : p->page->size();
    *done = n == p->page->size();
    if (*done && p->out)
        p->rows_early = p->out->count;
    return n;
}

// Everything a listing holds, as one text.
std::string dump(int rc, const kpdlp_listing &l)
{
    std::string s;
    char b[200];
    snprintf(b, sizeof b, "rc %d d %d v %d n %zu rej %zu skip %zu order %d hinted %d index %s\n", rc, l.dialect,
             l.variant, l.count, l.rejected, l.skipped, l.date_order, l.date_hinted, l.index_path ? l.index_path : "-");
    s += b;
    for (size_t i = 0; i < l.count; i++) {
        snprintf(b, sizeof b, " %d %lld %lld ", l.entries[i].is_dir, l.entries[i].size, l.entries[i].mtime_ms);
        s += b;
        s += l.entries[i].name;
        s += '\n';
    }
    return s;
}

std::string plain(const std::string &page, const kpdlp_limits *lim = nullptr)
{
    kpdlp_listing l;
    int rc = kpdlp_parse(page.data(), page.size(), k_url, lim, &l);
    std::string s = dump(rc, l);
    kpdlp_free(&l);
    return s;
}

std::string fed(Pieces &p, const kpdlp_limits *lim = nullptr)
{
    kpdlp_feed f{p.page->data(), more, &p, 0};
    kpdlp_listing l;
    p.out = &l;
    int rc = kpdlp_parse_fed(&f, k_url, lim, &l);
    std::string s = dump(rc, l);
    kpdlp_free(&l);
    return s;
}

std::string head(const char *title) { return std::string("<html><head><title>") + title + "</title></head><body>"; }

// Markup that splits badly: comments, a script with tags in it, declarations, a lone "<", quoted ">".
const char k_awkward[] = "<!-- a <a href=\"no.txt\">no</a> --><script>if (a<b) x='</a>';</script>"
                         "<!DOCTYPE x><?pi ?> 1 < 2 <a title=\"a>b\" href=\"q%20r.txt\">q r.txt</a>"
                         "    01-Feb-2024 10:00    7\r\n";

std::string nginx_page(size_t bytes, const char *extra = "")
{
    std::string p = head("Index of /d/") + "<h1>Index of /d/</h1><hr><pre><a href=\"../\">../</a>\r\n";
    char row[200];
    for (int i = 0; p.size() < bytes; i++) {
        snprintf(row, sizeof row, "<a href=\"f%06d.mp3\">f%06d.mp3</a>    15-Jan-2024 10:30    %d\r\n", i, i, i);
        p += row;
        if (i == 9000)
            p += extra;
    }
    return p + "</pre><hr></body></html>";
}

std::string apache_table_page(size_t bytes)
{
    std::string p = head("Index of /d") + "<h1>Index of /d</h1><table><tr><th><a href=\"?C=N;O=D\">Name</a></th>"
                                          "<th><a href=\"?C=M;O=A\">Last modified</a></th><th><a "
                                          "href=\"?C=S;O=A\">Size</a></th></tr>\n";
    char row[300];
    for (int i = 0; p.size() < bytes; i++) {
        snprintf(row, sizeof row,
                 "<tr><td valign=\"top\"><img src=\"/i/f.gif\" alt=\"[   ]\"></td><td><a href=\"g%06d.txt\">"
                 "g%06d.txt</a></td><td align=\"right\">2024-01-15 10:30  </td><td align=\"right\">%dK</td></tr>\n",
                 i, i, i % 900 + 1);
        p += row;
    }
    return p + "</table><address>Apache Server at h Port 80</address></body></html>";
}

std::string python_page(size_t bytes)
{
    std::string p = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Directory "
                    "listing for /d/</title>\n</head>\n<body>\n<h1>Directory listing for /d/</h1>\n<hr>\n<ul>\n";
    char row[200];
    for (int i = 0; p.size() < bytes; i++) {
        snprintf(row, sizeof row, "<li><a href=\"p%06d.txt\">p%06d.txt</a></li>\n", i, i);
        p += row;
    }
    return p + "</ul>\n<hr>\n</body>\n</html>\n";
}

// The first line where two dumps part, for a readable failure.
std::string first_difference(const std::string &a, const std::string &b)
{
    if (a == b)
        return "";
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    size_t from = a.rfind('\n', i);
    from = from == std::string::npos ? 0 : from + 1;
    return "at byte " + std::to_string(i) + ": got \"" + a.substr(from, a.find('\n', i) - from) + "\" want \"" +
           b.substr(from, b.find('\n', i) - from) + "\"";
}

struct Case {
    const char *what;
    std::string page;
    bool early; // rows are read before the last byte
    int rc = KPDLP_OK;
};

TEST(ListingFeed, EveryPieceSizeGivesTheListingOfTheWholePage)
{
    std::string misled = nginx_page(k_big);
    // The head reads as nginx; sort links after it make the whole page Apache's.
    misled.insert(misled.size() - 30, "<a href=\"?C=N;O=D\">Name</a>");
    const Case cases[] = {
        {"nginx", nginx_page(k_big, k_awkward), true},
        {"nginx, the page cut in a tag", nginx_page(k_big).substr(0, k_big - 10), true, KPDLP_E_CUT},
        {"nginx, an open comment to the end", nginx_page(k_big) + "<!-- <a href=\"x\">x</a>", true},
        {"apache table", apache_table_page(k_big), true},
        {"python, read whole", python_page(k_big), false},
        {"refuted guess", misled, true},
        {"small page", nginx_page(5000, k_awkward), false},
    };
    for (const Case &c : cases) {
        std::string want = plain(c.page);
        ASSERT_EQ(want.rfind("rc " + std::to_string(c.rc) + " ", 0), 0u) << c.what;
        for (size_t piece : {(size_t)1, (size_t)4093, (size_t)65536, (size_t)1 << 24}) {
            Pieces p{&c.page, piece};
            EXPECT_EQ(first_difference(fed(p), want), "") << c.what << ", pieces of " << piece;
            if (piece < c.page.size()) {
                EXPECT_EQ(p.rows_early > 0, c.early) << c.what << ", pieces of " << piece;
            }
        }
        Pieces r{&c.page, 0, 300};
        EXPECT_EQ(first_difference(fed(r), want), "") << c.what << ", pieces of 1..300";
    }
}

TEST(ListingFeed, ReadsRowsBeforeTheLastByteAndKeepsTheLimits)
{
    std::string page = nginx_page(3 * k_big);
    // Pieces of 64 KiB: the parse asks for them one after the other, not once for all of the page.
    Pieces p{&page, 65536};
    std::string got = fed(p);
    EXPECT_EQ(got, plain(page));
    EXPECT_GE(p.asked, page.size() / 65536);

    kpdlp_limits lim{};
    lim.max_bytes = 2 * k_big;
    Pieces q{&page, 65536};
    EXPECT_EQ(fed(q, &lim), plain(page, &lim));
    EXPECT_EQ(fed(q, &lim).rfind("rc -2 ", 0), 0u);
    lim = kpdlp_limits{};
    lim.max_rows = 20000;
    Pieces r{&page, 65536};
    EXPECT_EQ(fed(r, &lim), plain(page, &lim));
    EXPECT_EQ(fed(r, &lim).rfind("rc -3 ", 0), 0u);

    kpdlp_listing l;
    EXPECT_EQ(kpdlp_parse_fed(nullptr, k_url, nullptr, &l), KPDLP_E_ARG);
    kpdlp_feed f{page.data(), more, &p, 0};
    EXPECT_EQ(kpdlp_parse_fed(&f, "ftp://h/", nullptr, &l), KPDLP_E_ARG);
}

TEST(ListingFeed, EveryAllocationFailureIsOutOfMemoryWithNothingLeft)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // Few rows and a long comment after them: a large page with few allocations.
    std::string page = nginx_page(3000) + "<!-- " + std::string(k_big, 'x') + " -->";
    kpdlp_listing whole;
    ASSERT_EQ(kpdlp_parse(page.data(), page.size(), k_url, nullptr, &whole), KPDLP_OK);
    char want[64], got[64];
    snprintf(want, sizeof want, "0 %zu", whole.count);
    kpdlp_free(&whole);
    long failing = kptest::each_alloc_failure(
        [&] {
            Pieces p{&page, 65536};
            kpdlp_feed f{page.data(), more, &p, 0};
            kpdlp_listing l;
            int rc = kpdlp_parse_fed(&f, k_url, nullptr, &l);
            snprintf(got, sizeof got, "%d %zu", rc, l.count);
            kpdlp_free(&l);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "failing allocation " << k;
            if (run.hit) {
                EXPECT_STREQ(got, "-4 0") << "failing allocation " << k;
            }
        });
    EXPECT_GT(failing, 10);
    EXPECT_STREQ(got, want) << "the run without failure";
}

// Helpers read stretches of a large nginx page ahead of the pass: whatever the page holds, and wherever,
// the listing is the one the pass alone makes, on the plain road and on the road of a page that arrives.
TEST(ListingFeed, ReadingAheadGivesTheListingOfThePassAlone)
{
    // Rows of about 70 bytes: a page of 3 MiB has some 45 000 of them.
    const size_t rows = 45000;
    auto page_with = [&](std::vector<std::pair<size_t, std::string>> at) {
        std::string p = head("Index of /d/") + "<h1>Index of /d/</h1><hr><pre><a href=\"../\">../</a>\r\n";
        char row[200];
        size_t k = 0;
        for (size_t i = 0; i < rows; i++) {
            snprintf(row, sizeof row, "<a href=\"f%06zu.mp3\">f%06zu.mp3</a>    15-Jan-2024 10:30    %zu\r\n", i, i, i);
            p += row;
            for (; k < at.size() && at[k].first == i; k++)
                p += at[k].second;
        }
        return p + "</pre><hr></body></html>";
    };
    const std::string odd[] = {
        k_awkward,
        "<!--\n<a href=\"in-comment.txt\">c</a>\n-->\n",                   // a line start inside a comment
        "<a title=\"x\n<a y\" href=\"q.txt\">q</a> 01-Feb-2024 10:00 1\n", // and inside a quoted value
        "<li><a href=\"li.txt\">Parent Directory</a></li>\n",              // marks that follow an element
        "<h1>Index of /elsewhere/</h1>\n",
        "</pre>\n<a href=\"outside.txt\">outside</a>\n<pre>\n",                  // rows outside pre
        "<a href=\"?C=N;O=D\">Name</a>\n",                                       // a sort link
        "<a href=\"f000001.mp3\">again</a> 01-Feb-2024 10:00 1\n",               // a name listed before
        "<a href=\"amp&amp;x.txt\">amp&amp;x.txt</a> 01-Feb-2024 10:00 &#49;\n", // texts to decode
        "<a href=\"sp%20ace/\">sp ace/</a> 01-Feb-2024 10:00 -\n",               // a folder to decode
        "<a href=\"" + std::string(9000, 'h') + "\">long</a>\n",                 // an href over the limit
        "<a href=\"open.txt\">open\n",                                           // a link never closed
        "<a href=\"x.txt\">x</a> 02/03/2024 10:00 5\n<a href=\"y.txt\">y</a> 25/03/2024 10:00 5\n",
    };
    std::vector<std::pair<std::string, std::string>> cases;
    cases.push_back({"rows only", page_with({})});
    for (size_t o = 0; o < sizeof odd / sizeof odd[0]; o++)
        for (size_t at : {rows / 20, rows / 2 + 7, rows - 2}) {
            cases.push_back({"odd " + std::to_string(o) + " at row " + std::to_string(at), page_with({{at, odd[o]}})});
        }
    cases.push_back(
        {"odds everywhere",
         page_with(
             {{100, odd[0]}, {rows / 4, odd[3]}, {rows / 2, odd[7]}, {rows * 3 / 4, odd[5]}, {rows - 5, odd[1]}})});
    kpdlp_limits few{};
    few.max_rows = rows / 2;
    kpdlp_limits short_href{};
    short_href.max_href = 9;
    kpdlp::ahead_counts before = kpdlp::g_ahead_counts;
    for (const auto &c : cases) {
        bool all = c.first == cases.front().first || c.first == cases.back().first;
        for (const kpdlp_limits *lim :
             {(const kpdlp_limits *)nullptr, (const kpdlp_limits *)&few, (const kpdlp_limits *)&short_href}) {
            if (lim && !all)
                continue;
            kpdlp::g_read_ahead = 0;
            std::string want = plain(c.second, lim);
            kpdlp::g_read_ahead = 1;
            EXPECT_EQ(first_difference(plain(c.second, lim), want), "") << c.first;
            Pieces p{&c.second, 65536};
            EXPECT_EQ(first_difference(fed(p, lim), want), "") << c.first << ", arriving";
        }
    }
    // Both roads were taken: stretches that went in, and stretches the pass read again.
    EXPECT_GT(kpdlp::g_ahead_counts.landed, before.landed + cases.size());
    EXPECT_GT(kpdlp::g_ahead_counts.refused, before.refused + cases.size() / 2);
}

// Where the process may run one thread (KPASPNET_THREADS=1 here; one CPU is the same count), no stretch
// is read ahead: the page gives the same listing with no helper's work done for it. With threads, the
// same page is read ahead, so the count is no empty check.
TEST(ListingFeed, OneThreadReadsNothingAhead)
{
    // A child run afresh: the thread count is read once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string page = nginx_page(3 * k_big);
    auto stretches = [&](size_t *count) {
        kpdlp::ahead_counts before = kpdlp::g_ahead_counts;
        kpdlp_listing l;
        int rc = kpdlp_parse(page.data(), page.size(), k_url, nullptr, &l);
        *count = l.count;
        kpdlp_free(&l);
        return rc == KPDLP_OK
                   ? kpdlp::g_ahead_counts.landed + kpdlp::g_ahead_counts.refused - before.landed - before.refused
                   : (size_t)-1;
    };
    // The child's body runs first: nothing may ask for the thread count before it sets the cap.
    EXPECT_EXIT(
        {
            setenv("KPASPNET_THREADS", "1", 1);
            size_t n = 0;
            size_t alone = 0;
            size_t tried = stretches(&n);
            kpdlp::g_read_ahead = 0;
            stretches(&alone);
            _exit(tried == 0 && n > 0 && n == alone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    size_t rows = 0;
    size_t here = stretches(&rows);
    ASSERT_GT(rows, 0u);
    if (kpbase::threads_max() > 1) {
        EXPECT_GT(here, 0u);
    }
}

// Every allocation of the pass and of the room it sets aside for the helpers fails in turn: out of memory,
// or (where only the helpers' room was missing) the listing of the pass alone, and nothing left behind.
TEST(ListingFeed, ReadingAheadEveryAllocationFailure)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    std::string page = nginx_page(3 * k_big);
    kpdlp_listing whole;
    ASSERT_EQ(kpdlp_parse(page.data(), page.size(), k_url, nullptr, &whole), KPDLP_OK);
    static char want[64], got[64];
    snprintf(want, sizeof want, "0 %zu", whole.count);
    kpdlp_free(&whole);
    long failing = kptest::each_alloc_failure(
        [&] {
            kpdlp_listing l;
            int rc = kpdlp_parse(page.data(), page.size(), k_url, nullptr, &l);
            snprintf(got, sizeof got, "%d %zu", rc, l.count);
            kpdlp_free(&l);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "failing allocation " << k;
            if (run.hit && strcmp(got, want) != 0) {
                EXPECT_STREQ(got, "-4 0") << "failing allocation " << k;
            }
        });
    EXPECT_GT(failing, 10);
}

} // namespace
