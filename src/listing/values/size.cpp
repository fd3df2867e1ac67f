// Byte counts as listing pages print them.
//
// Accepted, after trimming spaces (is_sp, U+00A0, U+2009, U+202F) at both ends:
//   1234            plain digits: at most 19 of them, leading zeros allowed
//   1,234,567       a first group of 1 to 3 digits, then groups of 3, all separated by one kind of separator:
//   1.234.567         "," "." "'" space U+00A0 U+066C U+2009 U+2019 U+202F (the same bytes every time)
//   1 234 567
//   12,34,567       Indian grouping: the groups between the first and the last may have 2 or 3 digits
// The value must not exceed 2^63 - 1. Everything else gives -1: units (4 MB, 1.2K), decimals (1,5), a dash,
// mixed separators (1,234.567), misplaced groups (1,2345 and 1234,567), a separator at either end.
#include <string.h>

#include "values/values.h"

namespace kpdlp {

size_t group_sep_len(const char *p, const char *end)
{
    size_t left = (size_t)(end - p);
    for (const kword &k : k_gsep)
        if (k.len <= left && memcmp(p, k.name, k.len) == 0)
            return k.len;
    return 0;
}

namespace {

constexpr long long k_max = 0x7fffffffffffffffLL;

// Reads a run of digits at *p into *v (continuing the value read so far); the run's length, or -1 when
// the value would pass 2^63 - 1.
int read_run(const char **p, const char *end, long long *v)
{
    int len = 0;
    for (; *p < end && is_digit((unsigned char)**p); (*p)++, len++) {
        int d = **p - '0';
        if (*v > (k_max - d) / 10)
            return -1;
        *v = *v * 10 + d;
    }
    return len;
}

// The group lengths of a finished count: one run of at most 19 digits, or 1-3 / 2-3 ... / 3.
bool groups_ok(int runs, int first, int last, bool middles_ok)
{
    if (runs == 1)
        return first <= 19;
    return first >= 1 && first <= 3 && last == 3 && middles_ok;
}

long long read_size(const char *s, size_t n)
{
    trim(&s, &n);
    const char *p = s, *end = s + n;
    const char *sep = nullptr;
    size_t sep_n = 0;
    long long v = 0;
    int runs = 0, first = 0, prev = 0;
    bool middles_ok = true;
    for (;;) {
        int len = read_run(&p, end, &v);
        if (len <= 0)
            return -1;
        if (++runs == 1)
            first = len;
        else if (runs >= 3 && (prev < 2 || prev > 3))
            middles_ok = false;
        prev = len;
        if (p == end)
            return groups_ok(runs, first, len, middles_ok) ? v : -1;
        size_t k = group_sep_len(p, end);
        if (k == 0 || (sep && (k != sep_n || memcmp(p, sep, k) != 0)))
            return -1;
        sep = p, sep_n = k;
        p += k;
    }
}

} // namespace

const char *exact_bytes_text(const char *s, size_t *n)
{
    const char *t = s;
    size_t tn = *n;
    trim(&t, &tn);
    if (tn < 2 || t[tn - 1] != 'B')
        return s;
    tn--;
    trim(&t, &tn);
    *n = tn;
    return t;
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

} // namespace kpdlp

long long kpdlp_parse_size(const char *s, size_t n) { return s ? kpdlp::read_size(s, n) : -1; }
