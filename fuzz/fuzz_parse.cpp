// libFuzzer target: kpdlp_parse over arbitrary pages, page URLs and limits, and kpdlp_parse_fed over the
// same page handed out in pieces, and kpdlp_parse without helpers reading ahead, which must give the
// same listing.
//
// Input layout: a 6-byte header, then (when the URL is embedded) the URL, then the page.
//   [0] flags: bit 0 passes no limits record; bits 1-3 the date hint (mod 5); bit 7 embeds the URL
//   [1] max_rows: 0 default, else the byte
//   [2] max_href: 0 default, else 8 x the byte
//   [3] max_name: 0 default, else the byte
//   [4] max_bytes: 0 default, else the page length + 1 - the byte (1 is exactly the page, 2 one short)
//   [5] with bit 7: the length L of the URL that follows; else an index into the fixed URLs below
// The page is handed over without a NUL so a read past its end lands outside the fuzzer's buffer.
#include "fuzz_check.h"
#include "listing_parse.h"
#include "layouts/layouts.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char *const kUrls[] = {
    "http://127.0.0.1/",
    "http://127.0.0.1:8080/music/",
    "https://host.example/a%20b/c%C3%BC/",
    "http://user:pw@host/deep/er/page.html",
    "HTTP://HOST/Index/?q=1#frag",
    "http://[::1]:80/x/y/z/",
    "https://h/%2e%2E/./dir//",
    "http://h",
};

bool name_ok(const char *s, size_t max_name)
{
    size_t n = strlen(s);
    if (n == 0 || n > max_name || !strcmp(s, ".") || !strcmp(s, ".."))
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char b = (unsigned char)s[i];
        if (b < 0x20 || b == 0x7f || b == '/')
            return false;
    }
    return kpdlp_utf8_valid(s, n) == 1;
}

void check_listing(int rc, const kpdlp_listing &l, const kpdlp_limits &eff)
{
    if (rc == KPDLP_E_NOROWS) {
        // Rows all refused: the record tells which reader refused how many, and holds nothing.
        check(l.entries == nullptr && l.count == 0 && l.index_path == nullptr && l.rejected > 0);
        check(l.dialect != KPDLP_UNKNOWN && l.variant != KPDLP_V_NONE);
        return;
    }
    if (rc != KPDLP_OK) {
        check(l.entries == nullptr && l.count == 0 && l.index_path == nullptr && l.variant == KPDLP_V_NONE);
        check(rc == KPDLP_E_NOTLISTING || rc == KPDLP_E_TOOBIG || rc == KPDLP_E_TOOMANY || rc == KPDLP_E_OOM ||
              rc == KPDLP_E_ARG || rc == KPDLP_E_CUT);
        // A page cut inside its listing names the dialect whose listing it was.
        if (rc == KPDLP_E_CUT)
            check(l.dialect != KPDLP_UNKNOWN);
        else if (rc != KPDLP_E_TOOMANY && rc != KPDLP_E_OOM)
            check(l.dialect == KPDLP_UNKNOWN);
        return;
    }
    check(l.count <= eff.max_rows && (l.count == 0 || l.entries != nullptr));
    // Never an empty listing for a page whose rows were refused.
    check(l.count > 0 || l.rejected == 0);
    check(l.date_order >= KPDLP_DATE_NONE && l.date_order <= KPDLP_DATE_AMBIGUOUS);
    for (size_t i = 0; i < l.count; i++) {
        const kpdlp_entry &e = l.entries[i];
        check(e.name && name_ok(e.name, eff.max_name));
        check(e.is_dir == 0 || e.is_dir == 1);
        check(e.size >= -1 && (!e.is_dir || e.size == -1));
        check(e.mtime_ms >= -1 && (e.mtime_ms == -1 || e.mtime_ms % 1000 == 0));
    }
}

// The page in pieces of a size taken from the input: 1 to 1 + 7 * 37 bytes.
struct pieces {
    size_t len, step;
};

size_t next_piece(void *arg, size_t have, int *done)
{
    pieces *p = (pieces *)arg;
    size_t n = p->len - have > p->step ? have + p->step : p->len;
    *done = n == p->len;
    return n;
}

bool same_listing(int rc, const kpdlp_listing &a, int rc2, const kpdlp_listing &b)
{
    if (rc != rc2 || a.dialect != b.dialect || a.variant != b.variant || a.count != b.count ||
        a.rejected != b.rejected || a.skipped != b.skipped || a.date_order != b.date_order ||
        a.date_hinted != b.date_hinted || !a.index_path != !b.index_path ||
        (a.index_path && strcmp(a.index_path, b.index_path) != 0))
        return false;
    for (size_t i = 0; i < a.count; i++) {
        const kpdlp_entry &x = a.entries[i], &y = b.entries[i];
        if (strcmp(x.name, y.name) != 0 || x.is_dir != y.is_dir || x.size != y.size || x.mtime_ms != y.mtime_ms)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    uint8_t flags = data[0];
    const uint8_t *p = data + 6, *end = data + size;
    char url[256];
    if (flags & 0x80) {
        size_t ul = data[5];
        if ((size_t)(end - p) < ul)
            return 0;
        memcpy(url, p, ul);
        url[ul] = 0;
        p += ul;
    } else {
        const char *u = kUrls[data[5] % (sizeof kUrls / sizeof kUrls[0])];
        memcpy(url, u, strlen(u) + 1);
    }
    size_t len = (size_t)(end - p);
    kpdlp_limits lim{};
    lim.max_rows = data[1];
    lim.max_href = (size_t)data[2] * 8;
    lim.max_name = data[3];
    if (data[4] && len + 1 >= data[4])
        lim.max_bytes = len + 1 - data[4];
    lim.date_hint = (flags >> 1 & 7) % 5;
    const bool no_limits = flags & 1;

    kpdlp_limits eff = no_limits ? kpdlp_limits{} : lim;
    if (!eff.max_bytes)
        eff.max_bytes = 16777216;
    if (!eff.max_rows)
        eff.max_rows = 100000;
    if (!eff.max_name)
        eff.max_name = 1024;

    kpdlp_listing l;
    memset(&l, 0x5a, sizeof l); // poisoned: the parser must zero it
    int rc = kpdlp_parse((const char *)p, len, url, no_limits ? nullptr : &lim, &l);
    if (len > eff.max_bytes)
        check(rc == KPDLP_E_TOOBIG || rc == KPDLP_E_ARG);
    if (rc == KPDLP_E_TOOBIG)
        check(len > eff.max_bytes);
    check_listing(rc, l, eff);
    if (rc != KPDLP_E_OOM) {
        pieces pc{len, 1 + (size_t)(flags >> 4 & 7) * 37};
        kpdlp_feed f{(const char *)p, next_piece, &pc, 0};
        kpdlp_listing fed;
        int rc2 = kpdlp_parse_fed(&f, url, no_limits ? nullptr : &lim, &fed);
        if (rc2 != KPDLP_E_OOM)
            check(same_listing(rc, l, rc2, fed));
        kpdlp_free(&fed);
        // The pass alone, without helpers reading ahead of it.
        kpdlp::g_read_ahead = 0;
        kpdlp_listing alone;
        int rc3 = kpdlp_parse((const char *)p, len, url, no_limits ? nullptr : &lim, &alone);
        kpdlp::g_read_ahead = 1;
        if (rc3 != KPDLP_E_OOM)
            check(same_listing(rc, l, rc3, alone));
        kpdlp_free(&alone);
    }
    kpdlp_free(&l);
    check(l.entries == nullptr && l.count == 0 && l.index_path == nullptr);
    kpdlp_free(&l); // twice is harmless
    return 0;
}
