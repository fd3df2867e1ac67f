// What the texts of a general listing's rows say: a byte count, a rounded size, a date, a folder.
//
// Sizes, after trimming:
//   1234  1,234,567  1 234 567    an exact count (kpdlp_parse_size's forms)
//   1023 B  1023B  1234 bytes     an exact count with its unit
//   4.8 MB (4,789,380 bytes)      a rounded size with its exact count in brackets: the count
//   1.2K  4 KB  865.5 MiB  9M     a rounded size: a number and a unit of K, M, G, T or P (-1)
//   -                             no size (a folder's, or an unknown one)
// Folder cues: <dir>, [DIR], [DIRECTORY], DIR, Directory, Folder (any case); in a line of a pre, an
// ls-style mode that starts with d ("drwxr-xr-x"), whose link count after it is no size.
// Dates: every shape kpdlp_parse_date reads, with a weekday word in front ("Monday, May 30, 2011 10:19 PM")
// and Go's time text ("2006-01-02 15:04:05.999 -0700 MST").
#include <string.h>

#include "general/general.h"
#include "values/values.h"

namespace kpdlp {

namespace {

// 1 when the word names a unit of a rounded size: K, M, G, T or P with an optional i and B, any case.
bool rounded_unit(const char *s, size_t n)
{
    if (!n || n > 3 || !strchr("kmgtpKMGTP", s[0]))
        return false;
    if (n == 1)
        return true;
    if (n == 2)
        return lc((unsigned char)s[1]) == 'b';
    return lc((unsigned char)s[1]) == 'i' && lc((unsigned char)s[2]) == 'b';
}

// A number with an optional decimal part ("865.5", "0,5").
bool decimal(const char *s, size_t n)
{
    size_t i = 0, digits = 0;
    while (i < n && is_digit((unsigned char)s[i]))
        i++, digits++;
    if (i < n && (s[i] == '.' || s[i] == ',')) {
        i++;
        while (i < n && is_digit((unsigned char)s[i]))
            i++, digits++;
    }
    return digits && i == n;
}

bool is_rounded(const char *s, size_t n)
{
    size_t i = 0;
    while (i < n && (is_digit((unsigned char)s[i]) || s[i] == '.' || s[i] == ','))
        i++;
    if (!i || !decimal(s, i))
        return false;
    const char *u = s + i;
    size_t un = n - i;
    trim(&u, &un);
    return rounded_unit(u, un);
}

// The exact count of "1234", "1,234", "1023 B" or "1234 bytes", else -1.
long long exact_count(const char *s, size_t n)
{
    trim(&s, &n);
    if (n > 5 && ci_eqn(s + n - 5, 5, "bytes")) {
        n -= 5;
        trim(&s, &n);
    } else if (n > 6 && ci_eqn(s + n - 6, 6, "octets")) {
        n -= 6;
        trim(&s, &n);
    }
    const char *d = exact_bytes_text(s, &n);
    return kpdlp_parse_size(d, n);
}

bool dir_word(const char *s, size_t n)
{
    // Lengths kept beside the words: this runs on every cell of every row.
    struct word {
        const char *w;
        size_t n;
    };
    static constexpr word k[] = {{"<dir>", 5},        {"[dir]", 5},        {"dir", 3},    {"directory", 9},
                                 {"[directory]", 11}, {"<directory>", 11}, {"folder", 6}, {"[folder]", 8}};
    if (n < 3 || n > 11)
        return false;
    for (const word &w : k)
        if (w.n == n && ci_eqn_n(s, n, w.w, w.n))
            return true;
    return false;
}

// A run of four digits in the word: a year, after which no bare number goes on a date.
bool four_digits(const char *w, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++)
        if ((run = is_digit((unsigned char)w[i]) ? run + 1 : 0) == 4)
            return true;
    return false;
}

// The mode of an ls-style line: a kind letter and permission letters, "drwxr-xr-x", "-r--".
bool mode_word(const char *s, size_t n)
{
    if (n < 4 || n > 10 || !strchr("-dlcbps", s[0]))
        return false;
    for (size_t i = 1; i < n; i++)
        if (!strchr("-rwxsStT", s[i]))
            return false;
    return true;
}

// ms as classify_text gives it.
bool date_ok(const char *s, size_t n, long long *ms = nullptr)
{
    char buf[96];
    s = date_text(s, &n, buf, sizeof buf);
    dshape d;
    date_shape(s, n, &d);
    // Three numbers, or a month name and two ("Feb 02 2020"): a lone number or "May 2011" is no date.
    bool ok = d.ok && (d.nn >= 3 || (d.mon && d.nn >= 2));
    if (ok && ms)
        *ms = shape_year_last(&d) ? k_ms_ordered : date_from_shape(&d, KPDLP_DATE_NONE);
    return ok;
}

} // namespace

const char *date_text(const char *s, size_t *n, char *buf, size_t cap)
{
    trim(&s, n);
    // A weekday in front: "Monday, May 30, 2011", "Sun, 02 Feb 2020".
    size_t i = 0;
    while (i < *n && is_alpha((unsigned char)s[i]))
        i++;
    if (i >= 2 && i < *n && (s[i] == ',' || s[i] == ' ')) {
        bool month = false;
        for (const kword &k : k_mon)
            month |= ci_prefix(s, i, k.name);
        if (!month) {
            s += i + 1;
            *n -= i + 1;
            trim(&s, n);
        }
    }
    return go_time_text(s, n, buf, cap);
}

long long attr_bytes(const char *s, size_t n) { return exact_count(s, n); }

int classify_text(const char *s, size_t n, long long *bytes, long long *ms)
{
    trim(&s, &n);
    *bytes = -1;
    if (!n)
        return V_NONE;
    if ((n == 1 && (*s == '-' || *s == '?')) || (n == 2 && !memcmp(s, "--", 2)) ||
        (n == 3 && !memcmp(s, "\xE2\x80\x94", 3)))
        return V_DASH;
    if (dir_word(s, n))
        return V_DIR;
    long long v = exact_count(s, n);
    if (v >= 0) {
        *bytes = v;
        return V_SIZE_EXACT;
    }
    if (is_rounded(s, n))
        return V_SIZE_ROUND;
    // A rounded size with its exact count beside it in brackets: "4.8 MB (4,789,380 bytes)".
    if (const char *o = (const char *)memchr(s, '(', n)) {
        const char *in = o + 1;
        size_t inn = (size_t)(s + n - in);
        if (inn > 6 && in[inn - 1] == ')' && ci_eqn(in + inn - 6, 5, "bytes") && is_rounded(s, (size_t)(o - s))) {
            v = exact_count(in, inn - 1);
            if (v >= 0) {
                *bytes = v;
                return V_SIZE_EXACT;
            }
        }
    }
    if (n < 80 && date_ok(s, n, ms))
        return V_DATE;
    return V_NONE;
}

void split_line(const char *s, size_t n, const char **ds, size_t *dn, long long *bytes, int *sized, int *dir)
{
    *ds = nullptr;
    *dn = 0;
    *bytes = -1;
    *sized = 0;
    *dir = 0;
    constexpr int k_words = 24;
    const char *wb[k_words], *we[k_words];
    int nw = 0;
    const char *p = s, *e = s + n;
    while (p < e && nw < k_words) {
        while (p < e && any_space_len(p, e))
            p += any_space_len(p, e);
        if (p >= e)
            break;
        wb[nw] = p;
        while (p < e && !any_space_len(p, e))
            p++;
        we[nw++] = p;
    }
    // The date: the earliest and then longest run of words that reads as one. A bare number after a
    // time is the size, not an offset of the date ("2024-01-01 00:00  5"); only a year may end a date.
    int d0 = -1, d1 = -1;
    for (int i = 0; i < nw && d0 < 0; i++) {
        bool timed = false, yeared = false;
        for (int k = 1; k <= 7 && i + k <= nw; k++) {
            const char *w = wb[i + k - 1];
            size_t wn = (size_t)(we[i + k - 1] - w);
            bool digits = wn > 0;
            for (size_t j = 0; j < wn; j++)
                digits = digits && is_digit((unsigned char)w[j]);
            // Only a year, or a day right after the month name a date opens with ("Feb 02 2020"), may go
            // on a date.
            bool after_month = k == 2 && wn <= 2 && is_alpha((unsigned char)wb[i][0]);
            if (k > 1 && digits && (timed || yeared || (wn != 4 && !after_month)))
                break;
            timed = timed || memchr(w, ':', wn);
            yeared = yeared || four_digits(w, wn);
            if (date_ok(wb[i], (size_t)(we[i + k - 1] - wb[i]))) {
                d0 = i;
                d1 = i + k;
            }
        }
    }
    if (d0 >= 0) {
        *ds = wb[d0];
        *dn = (size_t)(we[d1 - 1] - wb[d0]);
    }
    // An ls-style line opens with the mode and the link count ("drwx   1     0  May  6  2018"): the count
    // is no size, the mode's "d" a folder.
    int from = 0;
    if (nw >= 3 && mode_word(wb[0], (size_t)(we[0] - wb[0])) && d0 != 1) {
        *dir = *wb[0] == 'd';
        from = exact_count(wb[1], (size_t)(we[1] - wb[1])) >= 0 ? 2 : 1;
    }
    for (int i = from; i < nw; i++) {
        if (i >= d0 && i < d1)
            continue;
        const char *w = wb[i];
        size_t wn = (size_t)(we[i] - w);
        if (dir_word(w, wn)) {
            *dir = 1;
            continue;
        }
        if (*sized)
            continue;
        // a number and its unit as two words
        if (i + 1 < nw && !(i + 1 >= d0 && i + 1 < d1) && decimal(w, wn)) {
            const char *u = wb[i + 1];
            size_t un = (size_t)(we[i + 1] - u);
            if (rounded_unit(u, un)) {
                *sized = 1;
                i++;
                continue;
            }
            if (ci_eqn(u, un, "b") || ci_eqn(u, un, "bytes")) {
                *bytes = exact_count(w, wn);
                *sized = *bytes >= 0;
                i++;
                continue;
            }
        }
        long long v = exact_count(w, wn);
        if (v >= 0) {
            *bytes = v;
            *sized = 1;
        } else if (is_rounded(w, wn))
            *sized = 1;
    }
}

} // namespace kpdlp
