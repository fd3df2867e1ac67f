// The helpers the dialects' own readers share: index paths from titles, and entries from texts and numbers.
#include <stdlib.h>
#include <string.h>

#include "dialects/shared.h"
#include "values/values.h"

namespace kpdlp {

int title_path(const char *title, size_t n, lit prefix, bool bracketed, char **out)
{
    *out = nullptr;
    if (!title)
        return 0;
    const char *s = title;
    trim(&s, &n);
    if (!starts(s, s + n, prefix))
        return 0;
    s += prefix.n;
    n -= prefix.n;
    if (bracketed) {
        if (n == 0 || s[n - 1] != ']')
            return 0;
        n--;
    }
    int bad = 0;
    char *p = kpdlp_html_decode(s, n, &bad);
    if (!p)
        return KPDLP_E_OOM;
    if (bad || *p != '/')
        free(p);
    else
        *out = p;
    return 0;
}

/***  Shared by the readers  ***/

namespace {

char *copy_n(const char *s, size_t n)
{
    char *p = (char *)malloc(n + 1);
    if (p) {
        memcpy(p, s, n);
        p[n] = 0;
    }
    return p;
}

} // namespace

int add_text_entry(pctx *c, const char *s, size_t n, int how, int is_dir, long long size, const char *date, size_t dn)
{
    // A NUL of the page would end the name early and name another file.
    int bad = n && memchr(s, 0, n) != nullptr;
    char *name = how == NAME_HTML && !plain_text(s, n) ? kpdlp_html_decode(s, n, &bad) : copy_n(s, n);
    if (!name)
        return KPDLP_E_OOM;
    size_t nn = strlen(name);
    if (nn > 1 && name[nn - 1] == '/') {
        name[nn - 1] = 0;
        is_dir = 1;
    }
    if (bad) {
        free(name);
        name = nullptr;
    }
    char *dt = nullptr;
    if (date && !(dt = copy_n(date, dn))) {
        free(name);
        return KPDLP_E_OOM;
    }
    return add_entry(c, name, is_dir, is_dir ? -1 : size, dt);
}

int add_href_sized(pctx *c, const char *raw, size_t rn, long long size, const char *date, size_t dn)
{
    size_t before = c->out->count;
    int rc = add_href(c, raw, rn, nullptr, 0, date, dn);
    if (rc == 0 && c->out->count > before && !c->out->entries[before].is_dir)
        c->out->entries[before].size = size;
    return rc;
}

long long plain_count(const char *s, size_t n)
{
    if (n == 0 || n > 19)
        return -1;
    long long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit((unsigned char)s[i]))
            return -1;
        int d = s[i] - '0';
        if (v > (0x7fffffffffffffffLL - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    return v;
}

void drop_weekday(const char **s, size_t *n)
{
    const char *p = *s;
    if (*n >= 5 && is_alpha((unsigned char)p[0]) && is_alpha((unsigned char)p[1]) && is_alpha((unsigned char)p[2]) &&
        p[3] == ',' && p[4] == ' ') {
        *s += 5;
        *n -= 5;
    }
}

} // namespace kpdlp
