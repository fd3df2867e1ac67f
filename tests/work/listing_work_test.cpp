// Every scan of the parser is linear in the page. This test links the listing layer built with its work
// counted (KPDLP_COUNT_WORK: the bytes each scan touches) and holds the parse of hostile pages, whole and
// arriving in pieces, to a small multiple of the page's length: rows followed by megabytes that hold no
// line start, comments, attribute values and links with no line break, and pages of one long line.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

#include "core/entries.h"

namespace {

constexpr const char *k_url = "http://127.0.0.1/d/";
// The parse of a page may read it once per reader that tries it, and the pass before that: the multiple
// a linear parse stays under with room to spare; a scan repeated per token or per row exceeds it by
// orders of magnitude on these pages.
constexpr size_t k_per_byte = 24;
constexpr size_t k_page_max = (size_t)16 << 20;

std::string nginx_rows(size_t rows)
{
    std::string p = "<html>\r\n<head><title>Index of /d/</title></head>\r\n<body>\r\n<h1>Index of /d/</h1><hr><pre>"
                    "<a href=\"../\">../</a>\r\n";
    char row[128];
    for (size_t i = 0; i < rows; i++) {
        snprintf(row, sizeof row, "<a href=\"f%06zu\">f%06zu</a> 15-Jan-2024 10:30 %zu\r\n", i, i, i % 5000);
        p += row;
    }
    return p;
}

const char k_end[] = "</pre><hr></body>\r\n</html>\r\n";

// The tail kinds that once made reading ahead search the rest of the page again before every token.
std::string tail(const std::string &kind, size_t bytes)
{
    std::string t;
    t.reserve(bytes + 64);
    if (kind == "comment")
        t = "<!--" + std::string(bytes, 'x') + "-->";
    else if (kind == "attribute")
        t = "<a href=\"z\" title=\"" + std::string(bytes, 'y') + "\">z</a>\r\n";
    else if (kind == "links")
        while (t.size() < bytes)
            t += "<a href=\"l\">l</a> ";
    else if (kind == "open comment")
        t = "<!--" + std::string(bytes, 'x');
    return t;
}

struct work {
    size_t bytes, rc, count;
};

work parse_counted(const std::string &page)
{
    size_t w0 = kpdlp::g_work;
    kpdlp_listing l;
    int rc = kpdlp_parse(page.data(), page.size(), k_url, nullptr, &l);
    work w{kpdlp::g_work - w0, (size_t)rc, l.count};
    kpdlp_free(&l);
    return w;
}

// A page that arrives 64 KiB at a time, as the transport hands a large body to the parse.
struct pieces {
    const std::string *page;
};

size_t more(void *arg, size_t have, int *done)
{
    const std::string &p = *((pieces *)arg)->page;
    size_t n = have + 65536 < p.size() ? have + 65536 : p.size();
    *done = n == p.size();
    return n;
}

work fed_counted(const std::string &page)
{
    pieces p{&page};
    kpdlp_feed f{page.data(), more, &p, page.size()};
    size_t w0 = kpdlp::g_work;
    kpdlp_listing l;
    int rc = kpdlp_parse_fed(&f, k_url, nullptr, &l);
    work w{kpdlp::g_work - w0, (size_t)rc, l.count};
    kpdlp_free(&l);
    return w;
}

void expect_linear(const std::string &what, const std::string &page)
{
    for (bool arriving : {false, true}) {
        work w = arriving ? fed_counted(page) : parse_counted(page);
        double per = (double)w.bytes / (double)page.size();
        EXPECT_LE(w.bytes, k_per_byte * page.size() + 65536) << what << (arriving ? ", arriving" : "") << ": " << per
                                                             << " bytes read per byte of a page of " << page.size();
    }
}

TEST(ListingWork, RowsThenTailsWithoutLineStarts)
{
    // Short tails first, and the first failure ends the test: a quadratic scan takes minutes on the long ones.
    for (size_t t : {(size_t)0, (size_t)1 << 20, (size_t)4 << 20, (size_t)11 << 20})
        for (size_t rows : {1000, 10000, 100000})
            for (const char *kind : {"comment", "attribute", "links", "open comment"}) {
                std::string page = nginx_rows(rows) + tail(kind, t) + k_end;
                if (page.size() > k_page_max)
                    continue;
                expect_linear(std::to_string(rows) + " rows + " + std::to_string(t) + " bytes of " + kind, page);
                if (HasFailure())
                    return;
            }
}

TEST(ListingWork, OneLongLine)
{
    std::string head = "<html><head><title>Index of /d/</title></head><body><h1>Index of /d/</h1><pre>";
    size_t room = k_page_max - head.size() - sizeof k_end;
    expect_linear("one line of text", head + std::string(room, 'x') + k_end);
    expect_linear("one line of links", head + tail("links", room - 32) + k_end);
    expect_linear("one line of '<'", std::string(k_page_max, '<'));
    std::string open;
    while (open.size() + 4 <= k_page_max)
        open += "<!--";
    expect_linear("comment openings", open);
    std::string table = "<html><body><table>";
    while (table.size() < k_page_max - 64)
        table += "<tr><td><a href=\"a\">a</a></td><td>1</td></tr>";
    expect_linear("table rows with no line break", table);
}

// The counter sees the scans at all: a page of rows is read at least once.
TEST(ListingWork, CountsWhatTheParseReads)
{
    std::string page = nginx_rows(1000) + k_end;
    work w = parse_counted(page);
    EXPECT_EQ(w.rc, 0u);
    EXPECT_EQ(w.count, 1000u);
    EXPECT_GE(w.bytes, page.size());
}

} // namespace
