// webfs: a pre of ls-like lines under a bold header line, names written raw:
//   -rw-r--r--  user  group  Feb 02  2020  1023  B  <a href="H">name</a>
//   drwxr-xr-x  user  group  Jun 07  2021    &lt;DIR&gt;  <a href="H/">name</a>
//   -rw-r--r--  user  group  Jan 19 03:14     9 kB  <a href="H">name</a>
// The name is the raw text between the href and the line's last "</a>": webfs escapes nothing in it
// ("amp&amp.txt" is that name), while its href leaves "&" and "<" raw, so the text is the exact name.
// Sizes: "N  B" is the exact count (up to 4 digits); "N kB" / "MB" / "GB" are rounded (-1). Dates: day
// precision; a date shown with a time instead of a year ("Jan 19 03:14", a file of the last or the coming
// months) has no year on the page and gives -1 rather than a year guessed from the clock.
#include <string.h>

#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

namespace {

constexpr char k_open[] = "<a href=\"";
constexpr size_t k_open_n = sizeof k_open - 1;
constexpr int k_words = 8; // perms user group month day year-or-time size unit

struct word {
    const char *s;
    size_t n;
};

// Splits [p, e) into at most k_words words at runs of spaces; the count, or k_words + 1 when there are more.
int split(const char *p, const char *e, word *w)
{
    int n = 0;
    while (p < e) {
        while (p < e && *p == ' ')
            p++;
        if (p == e)
            break;
        if (n == k_words)
            return k_words + 1;
        const char *s = p;
        while (p < e && *p != ' ')
            p++;
        w[n++] = word{s, (size_t)(p - s)};
    }
    return n;
}

bool is(const word &w, const char *lit) { return w.n == strlen(lit) && memcmp(w.s, lit, w.n) == 0; }

// One line without its "\n". 0 (added, skipped or rejected) or an add_entry failure.
int webfs_line(pctx *c, const char *p, const char *e)
{
    const char *a = (const char *)memmem(p, (size_t)(e - p), k_open, k_open_n);
    if (!a)
        return 0; // the header and blank lines
    word w[k_words];
    int nw = split(p, a, w);
    const char *q = (const char *)memchr(a + k_open_n, '"', (size_t)(e - a - k_open_n));
    const char *close = e - 4;
    if (nw < 7 || nw > 8 || w[0].n != 10 || !q || q + 2 > close || q[1] != '>' || memcmp(close, "</a>", 4) != 0) {
        c->out->rejected++;
        return 0;
    }
    const char *t = q + 2;
    size_t tn = (size_t)(close - t);
    if (tn == 2 && memcmp(t, "..", 2) == 0) {
        c->out->skipped++;
        return 0;
    }
    int dir = w[0].s[0] == 'd' || (nw == 7 && is(w[6], "&lt;DIR&gt;"));
    long long size = !dir && nw == 8 && is(w[7], "B") ? plain_count(w[6].s, w[6].n) : -1;
    bool year = memchr(w[5].s, ':', w[5].n) == nullptr;
    const char *date = year ? w[3].s : nullptr;
    size_t dn = year ? (size_t)(w[5].s + w[5].n - w[3].s) : 0;
    return add_text_entry(c, t, tn, NAME_RAW, dir, size, date, dn);
}

} // namespace

namespace {

int read_webfs(pctx *c, const char *html, size_t len, int *)
{
    const char *e = html + len;
    const char *p = (const char *)memmem(html, len, "<pre>", 5);
    if (!p)
        return 0;
    // Lines that run out before "</pre>" are a page cut off inside its listing.
    c->ended_inside = 1;
    return each_line(p + 5, e, [c](const char *s, const char *le) {
        if (le - s >= 6 && memcmp(s, "</pre>", 6) == 0) {
            c->ended_inside = 0;
            return k_lines_done;
        }
        return webfs_line(c, s, le);
    });
}

} // namespace

namespace {

// webfs's heading, well inside the page's first few kilobytes, and the bold header line of its pre.
bool webfs_owns(const page_head *h)
{
    size_t on = (size_t)(h->e - h->p) < k_opening ? (size_t)(h->e - h->p) : k_opening;
    return holds(h->p, on, lit_of("<h1>listing: ")) &&
           head_holds(h, lit_of("<b>access      user      group     date             size  name</b>"));
}

} // namespace

extern const dialect dialect_webfs = {
    KPDLP_WEBFS, "webfs", webfs_owns, nullptr, {{read_webfs, KPDLP_V_PRE, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
