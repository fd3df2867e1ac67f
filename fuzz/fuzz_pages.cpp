// libFuzzer target: large structured pages built from a short recipe, each parsed whole and arriving in
// pieces, with the bytes the parser's scans touch counted (the fuzz build counts them). A parse that reads
// more than a small multiple of its page traps: every scan stays linear however the page is built.
//
// Input layout: a 5-byte header, then a snippet.
//   [0..1] rows of a listing before the snippet (big-endian, mod 20 001)
//   [2]    the frame: 0 nginx pre, 1 Apache table, 2 a list, 3 no listing markup; bit 2 drops the page's end
//   [3]    the snippet's copies: 1 << (byte mod 22), at most 2 MiB of them in all
//   [4]    a line end after every copy when odd
// The page is rows, the snippet repeated, and the page's end.
#include "fuzz_check.h"
#include "listing_parse.h"
#include "core/entries.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char *k_url = "http://127.0.0.1/d/";
constexpr size_t k_page_cap = (size_t)2 << 20;
constexpr size_t k_per_byte = 24;

struct page {
    char *p;
    size_t n, cap;
};

void put(page *g, const char *s, size_t n)
{
    if (g->n + n > g->cap)
        n = g->cap - g->n;
    memcpy(g->p + g->n, s, n);
    g->n += n;
}

void put_s(page *g, const char *s) { put(g, s, strlen(s)); }

const char *const k_heads[] = {
    "<html><head><title>Index of /d/</title></head><body><h1>Index of /d/</h1><hr><pre><a href=\"../\">../</a>\r\n",
    ("<html><head><title>Index of /d</title></head><body><h1>Index of /d</h1><table><tr><th><a "
     "href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=M;O=A\">Last modified</a></th><th><a "
     "href=\"?C=S;O=A\">Size</a></th></tr>\n"),
    ("<html><head><title>Index of /d</title></head><body><h1>Index of /d</h1><ul><li><a href=\"/\"> Parent "
     "Directory</a></li>\n"),
    "<html><body>\n",
};
const char *const k_ends[] = {"</pre><hr></body>\r\n</html>\r\n", "</table></body></html>\n", "</ul></body></html>\n",
                              "</body></html>\n"};

void row(page *g, int frame, unsigned i)
{
    char r[200];
    if (frame == 0)
        snprintf(r, sizeof r, "<a href=\"f%06u\">f%06u</a> 15-Jan-2024 10:30 %u\r\n", i, i, i % 5000);
    else if (frame == 1)
        snprintf(r, sizeof r,
                 "<tr><td><a href=\"f%06u\">f%06u</a></td><td align=\"right\">2024-01-15 10:30  </td><td "
                 "align=\"right\">%u</td></tr>\n",
                 i, i, i % 973);
    else
        snprintf(r, sizeof r, "<li><a href=\"f%06u\"> f%06u</a></li>\n", i, i);
    put_s(g, r);
}

struct pieces {
    const page *g;
};

size_t more(void *arg, size_t have, int *done)
{
    const page *g = ((pieces *)arg)->g;
    size_t n = have + 4096 < g->n ? have + 4096 : g->n;
    *done = n == g->n;
    return n;
}

void check_work(size_t w0, size_t n) { check(kpdlp::g_work - w0 <= k_per_byte * n + 65536); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    unsigned rows = (unsigned)((data[0] << 8) | data[1]) % 20001;
    int frame = data[2] & 3;
    bool ended = !(data[2] & 4);
    size_t copies = (size_t)1 << (data[3] % 22);
    bool lines = data[4] & 1;
    const char *snip = (const char *)data + 5;
    size_t sn = size - 5;

    page g{(char *)malloc(k_page_cap), 0, k_page_cap};
    if (!g.p)
        return 0;
    put_s(&g, k_heads[frame]);
    for (unsigned i = 0; i < rows && g.n < g.cap / 2; i++)
        row(&g, frame == 3 ? 0 : frame, i);
    for (size_t i = 0; i < copies && sn && g.n + sn < g.cap - 64; i++) {
        put(&g, snip, sn);
        if (lines)
            put_s(&g, "\r\n");
    }
    if (ended)
        put_s(&g, k_ends[frame]);

    kpdlp_listing l;
    size_t w0 = kpdlp::g_work;
    kpdlp_parse(g.p, g.n, k_url, nullptr, &l);
    check_work(w0, g.n);
    kpdlp_free(&l);

    pieces p{&g};
    kpdlp_feed f{g.p, more, &p, 0};
    w0 = kpdlp::g_work;
    kpdlp_parse_fed(&f, k_url, nullptr, &l);
    check_work(w0, g.n);
    kpdlp_free(&l);
    free(g.p);
    return 0;
}
