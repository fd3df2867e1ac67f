// Modification times as listing pages print them, and the day/month order of a page's numeric dates.
//
// A date text is read as numbers, separators, words and markers. Accepted shapes:
//   15-Jan-2024 10:30              day, month name, year                       (nginx)
//   2024-Jan-15 10:30:00           year, month name, day                       (lighttpd)
//   15 January 2024 10:30          full month names; Jan 15, 2024 10:30 AM as well
//   2024-01-15 10:30               year first, numeric                         (Apache)
//   2024/01/15 10:30:00 +00:00     also 2024/1/15 and "2024. 1. 15."           (ja-JP, zh-CN, ko-KR)
//   2024-01-15T10:30:00Z           ISO: "T" or "t" after three numbers, "Z" for UTC
//   15.01.2024 10:30:00 +00:00     year last: day and month in the page's order (de-DE, ru-RU, en-GB, fr-FR)
//   1/15/2024 10:30:00 AM +00:00   12-hour clock: AM, PM, a.m., p.m.           (en-US, U+202F before AM)
//   2024. 1. 15. 오전 10:30:00      morning/afternoon markers 午前 午後 上午 下午 오전 오후, before or after the time
//   ... +09:00, +0900, -05         numeric offset: after a space, after at least five numbers, at most 14:59
//   ... UTC, GMT, Z                zone names (UTC)
//   2024-01-15                     a date alone is midnight
// The time is h:mm or h:mm:ss (hour of 1 or 2 digits, minutes and seconds of exactly 2). Separators are
// spaces (is_sp, U+00A0, U+2009, U+202F) and , - . / :. A text without zone is UTC. Years 1970 to 9999.
// Refused (-1): weekday and other words, two-digit years, fractional seconds, a lone time number, an offset
// glued to the seconds, a second zone or marker, a marker without a time, impossible days and times.
#include <stdint.h>
#include <string.h>

#include "values/values.h"

namespace kpdlp {

/***  Shaping  ***/

namespace {

struct scan {
    const char *start, *p, *end;
    dshape *d;
    int after_space;
};

bool read_number(scan &S)
{
    const char *q = S.p;
    long v = 0;
    int nd = 0;
    for (; q < S.end && is_digit((unsigned char)*q); q++, nd++)
        if (nd < 9)
            v = v * 10 + (*q - '0');
    if (S.d->nn >= 8 || nd > 9)
        return false;
    S.d->v[S.d->nn] = v;
    S.d->nd[S.d->nn] = nd;
    S.d->nn++;
    S.after_space = 0;
    S.p = q;
    return true;
}

bool two_digits(const char *q, const char *end)
{
    return end - q >= 2 && is_digit((unsigned char)q[0]) && is_digit((unsigned char)q[1]);
}

// A "+" or "-" starts an offset only after a space and a full date and time (five numbers), so the
// dashes of 2024-01-15 stay separators.
bool offset_here(const scan &S)
{
    char c = *S.p;
    return (c == '+' || c == '-') && S.after_space && S.d->nn >= 5 && S.end - S.p >= 3 && two_digits(S.p + 1, S.end);
}

bool read_offset(scan &S)
{
    int sign = *S.p == '-' ? -1 : 1;
    int h = (S.p[1] - '0') * 10 + (S.p[2] - '0'), m = 0;
    const char *q = S.p + 3;
    if (q < S.end && *q == ':')
        q++;
    if (two_digits(q, S.end)) {
        m = (q[0] - '0') * 10 + (q[1] - '0');
        q += 2;
    }
    if (h > 14 || m > 59 || S.d->has_off)
        return false;
    S.d->off_min = sign * (h * 60 + m);
    S.d->has_off = 1;
    S.after_space = 1;
    S.p = q;
    return true;
}

template <size_t N> int find_word(const kword (&t)[N], const char *w, size_t n)
{
    for (const kword &k : t)
        if (ci_eqn_n(w, n, k.name, k.len))
            return k.value;
    return 0;
}

bool is_date_sep(char c) { return c == ',' || c == '-' || c == '.' || c == '/' || c == ':'; }

// Words: morning/afternoon, zone names, the ISO "T" and month names. Trailing dots are ignored.
bool take_word(scan &S, const char *w, size_t n)
{
    dshape *d = S.d;
    if (ci_eqn(w, n, "am") || ci_eqn(w, n, "a.m") || ci_eqn(w, n, "pm") || ci_eqn(w, n, "p.m")) {
        if (d->ampm)
            return false;
        d->ampm = lc((unsigned char)w[0]) == 'a' ? 1 : 2;
        return true;
    }
    if (ci_eqn(w, n, "utc") || ci_eqn(w, n, "gmt") || ci_eqn(w, n, "z")) {
        if (d->has_off)
            return false;
        d->has_off = 1;
        d->off_min = 0;
        return true;
    }
    if (ci_eqn(w, n, "t") && d->nn == 3)
        return true;
    int mon = find_word(k_mon, w, n);
    if (!mon)
        mon = find_word(k_mon_full, w, n);
    if (!mon || d->mon)
        return false;
    d->mon = mon;
    char before = w > S.start ? w[-1] : 0;
    if (d->nn == 1 && !d->sep && (before == '-' || before == '/' || before == ' '))
        d->sep = before;
    return true;
}

bool read_word(scan &S)
{
    const char *w = S.p, *q = S.p;
    while (q < S.end && (is_alpha((unsigned char)*q) || *q == '.'))
        q++;
    size_t n = (size_t)(q - w);
    while (n > 0 && w[n - 1] == '.')
        n--;
    if (!take_word(S, w, n))
        return false;
    S.after_space = 0;
    S.p = q;
    return true;
}

bool read_marker(scan &S)
{
    if (S.end - S.p < 6)
        return false;
    for (const kword &k : k_markers) {
        if (memcmp(S.p, k.name, 6) != 0)
            continue;
        if (S.d->ampm)
            return false;
        S.d->ampm = k.value;
        S.after_space = 1;
        S.p += 6;
        return true;
    }
    return false;
}

bool step(scan &S)
{
    char c = *S.p;
    if (is_digit((unsigned char)c))
        return read_number(S);
    if (offset_here(S))
        return read_offset(S);
    if (size_t k = any_space_len(S.p, S.end)) {
        S.p += k;
        S.after_space = 1;
        return true;
    }
    if (is_date_sep(c)) {
        if (S.d->nn == 1 && !S.d->sep && c != ':' && c != ',')
            S.d->sep = c;
        S.after_space = 0;
        S.p++;
        return true;
    }
    if (is_alpha((unsigned char)c))
        return read_word(S);
    return read_marker(S);
}

} // namespace

void date_shape(const char *s, size_t n, dshape *d)
{
    // Field by field: a block clear of the record costs more than shaping a short text.
    for (int i = 0; i < 8; i++)
        d->v[i] = 0;
    for (int i = 0; i < 8; i++)
        d->nd[i] = 0;
    d->nn = d->mon = d->ampm = d->has_off = d->off_min = d->ok = 0;
    d->sep = 0;
    if (!s)
        return;
    scan S{s, s, s + n, d, 1};
    while (S.p < S.end)
        if (!step(S))
            return;
    d->ok = 1;
}

int shape_year_last(const dshape *d)
{
    return !d->mon && d->nn >= 3 && d->nd[0] <= 2 && d->nd[1] <= 2 && d->nd[2] == 4;
}

/***  Values  ***/

namespace {

bool short_num(int nd) { return nd == 1 || nd == 2; }

struct ymd {
    long y, m, d;
};

// The calendar date of a shape; *t0 gets the index of the first time number.
bool date_part(const dshape *d, int order, ymd *c, int *t0)
{
    const long *v = d->v;
    const int *nd = d->nd;
    if (d->mon) {
        if (d->nn < 2)
            return false;
        if (nd[0] == 4 && short_num(nd[1]))
            *c = ymd{v[0], d->mon, v[1]};
        else if (short_num(nd[0]) && nd[1] == 4)
            *c = ymd{v[1], d->mon, v[0]};
        else
            return false;
        *t0 = 2;
        return true;
    }
    if (d->nn < 3)
        return false;
    if (nd[0] == 4 && short_num(nd[1]) && short_num(nd[2]))
        *c = ymd{v[0], v[1], v[2]};
    else if (shape_year_last(d) && order == KPDLP_DATE_DMY)
        *c = ymd{v[2], v[1], v[0]};
    else if (shape_year_last(d) && order == KPDLP_DATE_MDY)
        *c = ymd{v[2], v[0], v[1]};
    else
        return false;
    *t0 = 3;
    return true;
}

// Seconds into the day of the time numbers from t0 on, or -1.
long time_part(const dshape *d, int t0)
{
    int nt = d->nn - t0;
    if (nt == 0)
        return d->ampm ? -1 : 0;
    const long *v = d->v + t0;
    const int *nd = d->nd + t0;
    if ((nt != 2 && nt != 3) || !short_num(nd[0]) || nd[1] != 2 || (nt == 3 && nd[2] != 2))
        return -1;
    long h = v[0], sec = nt == 3 ? v[2] : 0;
    if (d->ampm) {
        if (h < 1 || h > 12)
            return -1;
        if (d->ampm == 1 && h == 12)
            h = 0;
        else if (d->ampm == 2 && h < 12)
            h += 12;
    }
    if (h > 23 || v[1] > 59 || sec > 59)
        return -1;
    return h * 3600 + v[1] * 60 + sec;
}

long dim(long y, long m)
{
    static const unsigned char k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : k_days[m - 1];
}

} // namespace

long long days_from_civil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);                       // 0 to 399
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1; // 0 to 365, from March 1
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // 0 to 146096
    return era * 146097 + (long long)doe - 719468;
}

void civil_from_days(long long z, long long *y, unsigned *m, unsigned *d)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (long long)yoe + era * 400 + (*m <= 2);
}

long long date_from_shape(const dshape *d, int order)
{
    ymd c;
    int t0;
    if (!d || !d->ok || !date_part(d, order, &c, &t0))
        return -1;
    long tod = time_part(d, t0);
    if (tod < 0 || c.y < 1970 || c.y > 9999 || c.m < 1 || c.m > 12 || c.d < 1 || c.d > dim(c.y, c.m))
        return -1;
    long long s = days_from_civil(c.y, (unsigned)c.m, (unsigned)c.d) * 86400 + tod;
    if (d->has_off)
        s -= (long long)d->off_min * 60;
    return s < 0 ? -1 : s * 1000;
}

/***  Go's time text  ***/

namespace {

// Copies the n bytes at s into buf with "&#43;" and "&#x2B;" read as "+"; the length copied, or
// SIZE_MAX when the text holds another reference or does not fit.
size_t copy_plus(const char *s, size_t n, char *buf, size_t cap)
{
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (o + 1 >= cap)
            return SIZE_MAX;
        if (s[i] != '&') {
            buf[o++] = s[i++];
            continue;
        }
        if (n - i >= 5 && memcmp(s + i, "&#43;", 5) == 0)
            i += 5;
        else if (n - i >= 6 && ci_eqn(s + i, 6, "&#x2b;"))
            i += 6;
        else
            return SIZE_MAX;
        buf[o++] = '+';
    }
    return o;
}

// Drops the fraction of the seconds, ":05.123456789" becoming ":05"; the new length.
size_t drop_fraction(char *b, size_t n)
{
    for (size_t i = 0; i + 3 < n; i++) {
        if (b[i] != ':' || !is_digit((unsigned char)b[i + 1]) || !is_digit((unsigned char)b[i + 2]) || b[i + 3] != '.')
            continue;
        size_t j = i + 4;
        while (j < n && is_digit((unsigned char)b[j]))
            j++;
        if (j == i + 4)
            return n;
        memmove(b + i + 3, b + j, n - j);
        return n - (j - (i + 3));
    }
    return n;
}

bool numeric_offset(const char *w, size_t n)
{
    if (n != 5 || (w[0] != '+' && w[0] != '-'))
        return false;
    for (size_t i = 1; i < 5; i++)
        if (!is_digit((unsigned char)w[i]))
            return false;
    return true;
}

// Drops a last word that follows a numeric offset ("+0000 UTC", "+0530 +0530"); the new length.
size_t drop_zone_name(const char *b, size_t n)
{
    size_t e = n;
    while (e > 0 && b[e - 1] == ' ')
        e--;
    size_t w = e;
    while (w > 0 && b[w - 1] != ' ')
        w--;
    if (w == 0 || w == e)
        return n;
    size_t sp = w - 1, q = sp;
    while (q > 0 && b[q - 1] != ' ')
        q--;
    return numeric_offset(b + q, sp - q) ? sp : n;
}

} // namespace

const char *go_time_text(const char *s, size_t *n, char *buf, size_t cap)
{
    // A text with no reference, no fraction and no zone name after an offset, which is most dates of
    // most pages, is handed back as it is rather than copied.
    bool plain = *n < cap;
    for (size_t i = 0; plain && i < *n; i++)
        plain = s[i] != '&' && s[i] != '.';
    if (plain && drop_zone_name(s, *n) == *n)
        return s;
    size_t o = copy_plus(s, *n, buf, cap);
    if (o == SIZE_MAX)
        return s;
    o = drop_zone_name(buf, drop_fraction(buf, o));
    buf[o] = 0;
    *n = o;
    return buf;
}

/***  The order of a page  ***/

namespace {

struct evidence {
    bool any, numeric, day_first, month_first;
    bool padded; // a day or month written with a leading zero ("07/05/2020")
};

void weigh(const dshape &d, evidence *e)
{
    if (!d.ok)
        return;
    e->any = true;
    if (!shape_year_last(&d))
        return;
    e->numeric = true;
    if (d.sep == '-' || d.sep == '.' || d.v[0] >= 13)
        e->day_first = true;
    if (d.v[1] >= 13)
        e->month_first = true;
    if ((d.nd[0] == 2 && d.v[0] < 10) || (d.nd[1] == 2 && d.v[1] < 10))
        e->padded = true;
}

// A server's own order (fallback) settles only texts without a leading zero: the culture it stands for
// writes none ("5/7/2020"), while the cultures that pad ("07/05/2020") put the day first as often as not.
int order_of(const evidence &e, int hint, int fallback, int *hinted)
{
    if (!e.numeric)
        return e.any ? KPDLP_DATE_YMD : KPDLP_DATE_NONE;
    if (e.day_first != e.month_first)
        return e.day_first ? KPDLP_DATE_DMY : KPDLP_DATE_MDY;
    if (!e.day_first && (hint == KPDLP_DATE_DMY || hint == KPDLP_DATE_MDY)) {
        *hinted = 1;
        return hint;
    }
    if (!e.day_first && !e.month_first && !e.padded && fallback != KPDLP_DATE_NONE)
        return fallback;
    return KPDLP_DATE_AMBIGUOUS;
}

// The dates of a large page are read in parts at once (kpbase::run_parts; k_dates_per_part in kptune.h).
// A part allocates nothing. Each part writes its own ev[i] and year_last[i] once, when its loop is done:
// those sit side by side in one cache line, and a write per text from every thread kept that line moving
// between them.
struct date_parts {
    pctx *c;
    int parts;
    int order;                           // the page's order, once the evidence of every part is in
    evidence ev[kpbase::k_parts_max];    // what each part's texts tell of the order
    bool year_last[kpbase::k_parts_max]; // the part holds texts whose value depends on the order
    size_t from(int i) const { return c->out->count / (size_t)parts * (size_t)i; }
    size_t to(int i) const { return i + 1 == parts ? c->out->count : from(i + 1); }
};

// One pass over the texts of part i. The first (ordered false) weighs every text and values those whose
// value needs no order; the second values the rest with the page's order.
void date_pass(date_parts *w, int i, bool ordered)
{
    if (ordered && !w->year_last[i])
        return;
    kpdlp_entry *entries = w->c->out->entries;
    char *const *dates = w->c->dates;
    int order = ordered ? w->order : KPDLP_DATE_NONE;
    evidence ev{};
    bool year_last = false;
    dshape d;
    for (size_t k = w->from(i), to = w->to(i); k < to; k++) {
        const char *t = dates[k];
        if (!t)
            continue;
        date_shape(t, strlen(t), &d);
        bool needs_order = shape_year_last(&d);
        if (!ordered) {
            weigh(d, &ev);
            year_last |= needs_order;
        }
        if (needs_order == ordered)
            entries[k].mtime_ms = date_from_shape(&d, order);
    }
    if (!ordered) {
        w->ev[i] = ev;
        w->year_last[i] = year_last;
    }
}

void weigh_part(void *arg, int i) { date_pass((date_parts *)arg, i, false); }
void order_part(void *arg, int i) { date_pass((date_parts *)arg, i, true); }

} // namespace

// Dates stay text until the page is read whole, because one unambiguous date anywhere fixes the order
// of all. The order is read only for numeric dates with the year last, so every other text is valued as
// it is weighed, and those are valued once the evidence of all texts is in. Linear, and allocates
// nothing.
void resolve_dates(pctx *c)
{
    kpdlp_listing *l = c->out;
    if (l->count == 0 || !c->dates) {
        l->date_order = KPDLP_DATE_NONE;
        return;
    }
    date_parts w{};
    w.c = c;
    w.parts = kpbase::parts_for(l->count, kpbase::k_dates_per_part);
    kpbase::run_parts(w.parts, weigh_part, &w);
    evidence e{};
    bool year_last = false;
    for (int i = 0; i < w.parts; i++) {
        e.any |= w.ev[i].any;
        e.numeric |= w.ev[i].numeric;
        e.day_first |= w.ev[i].day_first;
        e.month_first |= w.ev[i].month_first;
        e.padded |= w.ev[i].padded;
        year_last |= w.year_last[i];
    }
    // A date valued by its reader was a text read as a date that needs no order.
    e.any |= c->dates_valued != 0;
    int hint = c->lim ? c->lim->date_hint : KPDLP_DATE_NONE;
    l->date_order = order_of(e, hint, c->date_fallback, &l->date_hinted);
    w.order = l->date_order;
    if (year_last)
        kpbase::run_parts(w.parts, order_part, &w);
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

long long kpdlp_parse_date(const char *s, size_t n, int order)
{
    if (!s)
        return -1;
    kpdlp::dshape d;
    kpdlp::date_shape(s, n, &d);
    return kpdlp::date_from_shape(&d, order);
}
