// Reading ahead of the preformatted reader's pass on a large nginx page: helpers read the stretches of
// rows after the pass's, and their rows go in when the pass arrives there (see "Reading ahead").
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "layouts/pre_pass.h"
#include "values/values.h"

namespace kpdlp {

#ifdef KPDLP_TESTING
int g_read_ahead = 1;
ahead_counts g_ahead_counts;
#endif

namespace pre {

/***  Reading ahead  ***/

namespace {

// A large nginx page is almost all rows of one shape, one line each. While the pass reads its stretch of
// the page, helpers read the stretches after it, each from the start of a line that begins with a link:
// the same tokens, the same reader steps and the same marks as the pass would take there, with the rows
// kept in page order instead of offered. When the pass arrives at the first stretch, their rows are
// offered in order, so the listing is the one the pass alone makes. A stretch counts only when
//   - the pass arrives exactly at its start (a token starts there), inside pre and with no element open
//     that the marks follow (the state every stretch assumes at its start),
//   - it held nothing but links and text, and ended exactly where the next one starts,
//   - it needed no more room than was set aside for it.
// The first stretch that does not count, and every one after it, is read again by the pass. Helpers
// allocate nothing (the pass sets aside the room for their rows and texts), so running out of memory
// stays with the pass; a row whose texts would need decoding makes its stretch one the pass reads again.

// Bytes not yet read that make helpers worth their start; the least a stretch holds; how far before the
// last byte there is a stretch ends; misses before a page is read by the pass alone (kptune.h).
constexpr size_t k_ahead_from = KPDLP_AHEAD_FROM;
constexpr size_t k_ahead_part = KPDLP_AHEAD_PART;
constexpr size_t k_ahead_guard = KPDLP_AHEAD_GUARD;
static_assert(k_ahead_from > 2 * k_ahead_guard && k_ahead_guard >= 16);
constexpr int k_ahead_misses = KPDLP_AHEAD_MISSES;
constexpr int k_stretches = kpbase::k_parts_max - 1;

// What the test build counts of the stretches (layouts.h); nothing in any other build.
#ifdef KPDLP_TESTING
void count_stretches(size_t landed, size_t refused)
{
    __atomic_add_fetch(&g_ahead_counts.landed, landed, __ATOMIC_RELAXED);
    __atomic_add_fetch(&g_ahead_counts.refused, refused, __ATOMIC_RELAXED);
}
#else
void count_stretches(size_t, size_t) {}
#endif

// A stretch's rows, kept in page order in the room the pass set aside: the stretch's sink.
struct kept_rows : row_sink {
    row *r;
    size_t n, cap;
};

int keep_row(row_sink *self, const row &r)
{
    kept_rows *k = static_cast<kept_rows *>(self);
    if (k->n == k->cap)
        return KPDLP_E_OOM; // the room set aside is used up: the stretch is read by the listing's pass
    k->r[k->n++] = r;
    return 0;
}

struct stretch {
    const char *from, *to, *end; // the stretch, and the last byte there is for its lexer
    pctx c;                      // its own pass: limits and URL of the listing's, rows offered to kept (of
                                 // its entry table only the counts and the text pools are used)
    kpdlp_listing out;           // its counts and the names' pool
    kept_rows kept;              // its rows, in page order
    sbuf href, tail;
    marks m;
    mark_run k;
    bool marking; // the pass marks its tokens: so does the stretch
    bool ok;
};

void stretch_free(stretch *s)
{
    free(s->kept.r);
    free(s->c.url);
    pool_free(&s->c.date_pool);
    pool_free(&s->out.names_);
    sb_free(&s->href);
    sb_free(&s->tail);
    sb_free(&s->k.h1);
    sb_free(&s->k.link);
    sb_free(&s->k.title);
}

// The room a stretch of n bytes may use: a row takes at least 8 bytes ("<a href>"), and no name or date
// text is longer than the bytes it comes from.
bool stretch_init(stretch *s, const pctx *pass, const char *from, const char *to, const char *end, bool marking)
{
    *s = stretch{};
    s->from = from, s->to = to, s->end = end;
    size_t n = (size_t)(to - from);
    s->c.lim = pass->lim;
    s->c.page_url = pass->page_url;
    s->c.out = &s->out;
    s->c.base_plain = pass->base_plain;
    s->kept.offer = keep_row;
    s->kept.cap = n / 8 + 1;
    s->kept.r = (row *)malloc(s->kept.cap * sizeof(row));
    s->c.sink = &s->kept;
    s->c.url_cap = url_room(pass, pass->lim->max_href);
    s->c.url = (char *)malloc(s->c.url_cap);
    s->marking = marking;
    size_t texts = n + n / 8 + 64;
    return s->kept.r && s->c.url && pool_reserve(&s->out.names_, texts) && pool_reserve(&s->c.date_pool, texts) &&
           kpaspnet_buf_reserve(&s->href, pass->lim->max_href + 2) == 0 &&
           kpaspnet_buf_reserve(&s->tail, k_tail_max + 2) == 0;
}

// The fields of an aggregate of plain members, counted at compile time: the most initializers it takes.
struct any_field {
    template <class T> operator T() const;
};

template <class T, class... F> constexpr size_t field_count()
{
    if constexpr (requires { T{F{}..., any_field{}}; })
        return field_count<T, F..., any_field>();
    else
        return sizeof...(F);
}

// The marks a stretch of links and text can set, from an all-clear state; every other mark must stay
// clear for the stretch to count (stretch_marks_ok compares the whole record).
constexpr int marks::*k_anchor_marks[] = {&marks::sort_link, &marks::sort_dirfirst, &marks::caddy_footer};
// A mark added to marks fails this until k_anchor_marks is checked for it: a mark that a link sets and
// that is missing there throws away every stretch of a page that has it.
static_assert(field_count<marks>() == 24, "a new mark: is it one a link sets (k_anchor_marks)?");

// The state every stretch assumes at its start: no element open that the marking pass follows.
bool marks_clear(const mark_run &k)
{
    return !k.in_h1 && !k.in_li && !k.in_a && !k.in_td && !k.in_th && !k.in_addr && !k.in_title;
}
// A field added to mark_run fails this until marks_clear is checked for it: an element it follows that
// marks_clear does not ask of would land a stretch read as if outside it.
static_assert(field_count<mark_run>() == 15, "a new field of mark_run: must marks_clear ask it?");

bool stretch_marks_ok(const stretch &s)
{
    marks rest, none;
    memcpy(&rest, &s.m, sizeof rest);
    memset(&none, 0, sizeof none);
    for (int marks::*f : k_anchor_marks)
        rest.*f = 0;
    return memcmp(&rest, &none, sizeof rest) == 0 && marks_clear(s.k) && !s.k.title_lost;
}

// A row the helper may offer: one that needs no decoding (an href over the limit is only counted).
bool row_plain(const pstate &h)
{
    return h.hover ||
           (plain_text(h.href.p ? h.href.p : "", h.href.n) && plain_text(h.tail.p ? h.tail.p : "", h.tail.n));
}

void read_stretch(stretch *s)
{
    pstate h{};
    h.c = &s->c;
    h.nginx = 1;
    h.in_pre = 1;
    memcpy(h.cols, "MS", 3);
    h.ncols = 2;
    h.href = s->href;
    h.tail = s->tail;
    if (s->marking)
        marks_begin(&s->k, &s->m, s->from);
    lexer L{s->from, s->end};
    tok t;
    bool ok = true;
    while (ok && L.p < s->to) {
        next_tok(&L, &t);
        ok = t.type == T_TEXT || ((t.type == T_OPEN || t.type == T_CLOSE) && tag_eq(&t, "a"));
        if (!ok)
            break;
        if (s->marking)
            mark_hook(&s->k, &L, &t);
        if (h.row && flushes(&t))
            ok = row_plain(h) && flush_row(&h) == 0;
        ok = ok && pre_token(&h, &t) == 0;
    }
    ok = ok && L.p == s->to && (!h.row || (row_plain(h) && flush_row(&h) == 0));
    s->href = h.href;
    s->tail = h.tail;
    s->ok = ok && (!s->marking || stretch_marks_ok(*s));
}

struct ahead {
    pstate *st;
    lexer *L;
    int *found;
    int rc; // the pass's own result over its stretch
    stretch s[k_stretches];
    int n;
    int misses = 0;
};

void ahead_part(void *arg, int i)
{
    ahead *a = (ahead *)arg;
    if (i > 0) {
        read_stretch(&a->s[i - 1]);
        return;
    }
    while (a->rc == 0 && a->L->p < a->s[0].from)
        a->rc = pass_token(a->st, a->L, a->found);
}

// The first line start at or after p that begins with a link and whose "\n<a " ends by end; NULL when
// there is none.
const char *line_link(const char *p, const char *end)
{
    static const char k_at[] = "\n<a ";
    if (p >= end)
        return nullptr;
    count_work((size_t)(end - p));
    const char *q = (const char *)memmem(p, (size_t)(end - p), k_at, 4);
    return q ? q + 1 : nullptr;
}

// The stretch starts near points spread evenly over [from, from + span]: the first line start that
// begins with a link after each point, ascending and distinct. Each point's search ends where the next
// point's begins (a link found past there is the next point's too), so finding them all reads the span
// once. Returns how many were found.
int stretch_starts(const char *from, size_t span, int parts, const char *lim, const char **b)
{
    const char *found[kpbase::k_parts_max];
    const char *end = lim;
    for (int i = parts; i >= 1; i--) {
        const char *at = from + span / (size_t)parts * (size_t)i;
        found[i - 1] = line_link(at, end);
        end = at + 3 < lim ? at + 3 : lim;
    }
    int nb = 0;
    for (int i = 0; i < parts; i++)
        if (found[i])
            b[nb++] = found[i];
    return nb;
}

// The pass's marking run, or NULL when it marks nothing; *ok false when it runs another hook.
mark_run *pass_marks(const pctx *c, bool *ok)
{
    *ok = !c->hook || c->hook == mark_hook;
    return c->hook == mark_hook ? (mark_run *)c->hook_arg : nullptr;
}

// What land gives when not even the first stretch counts.
constexpr int k_no_landing = 2;

// Offers the rows of the stretches that count, in order, and moves the pass past them: 0, k_no_landing,
// or the failure of a row.
int land(ahead *a)
{
    pstate *st = a->st;
    pctx *c = st->c;
    bool hook_ok;
    mark_run *k = pass_marks(c, &hook_ok);
    if (a->L->p != a->s[0].from || !st->in_pre || (k && !marks_clear(*k)) || !a->s[0].ok) {
        count_stretches(0, (size_t)a->n);
        return k_no_landing;
    }
    // What the link at the first stretch's start does first: the pending row goes in.
    if (st->row) {
        int rc = flush_row(st);
        if (rc)
            return rc;
    }
    int i = 0;
    for (; i < a->n && a->s[i].ok; i++) {
        stretch *s = &a->s[i];
        count_stretches(1, 0);
        c->out->rejected += s->out.rejected;
        c->out->skipped += s->out.skipped;
        pool_splice(&c->out->names_, &s->out.names_);
        pool_splice(&c->date_pool, &s->c.date_pool);
        if (k)
            for (int marks::*f : k_anchor_marks)
                k->m->*f |= s->m.*f;
        a->L->p = s->to;
        if (k)
            k->at = s->to;
        for (size_t r = 0; r < s->kept.n; r++) {
            const row &h = s->kept.r[r];
            index_prefetch_hv(c, h.hv);
            if (int rc = add_hashed_entry(c, h.name, h.nn, h.hv, h.is_dir, h.size, h.date))
                return rc;
        }
    }
    count_stretches(0, (size_t)(a->n - i));
    st->row = 0;
    return 0;
}

// Reads ahead of the pass when enough of the page is there: 0 to go on, 1 at the end of the page, or a
// failure of the pass's reader.
int read_ahead(ahead *a)
{
    pstate *st = a->st;
    lexer *L = a->L;
    const pctx *c = st->c;
    // Asked before every token of the pass: the cheap conditions first.
    if ((size_t)(L->e - L->p) < k_ahead_from || !st->in_pre || a->misses >= k_ahead_misses || c->sink ||
        c->lim->max_href > k_url_max)
        return 0;
    bool hook_ok;
    mark_run *k = pass_marks(c, &hook_ok);
    if (!hook_ok)
        return 0;
    // Stretches start and end at lines found near points spread evenly over what is there.
    const char *lim = L->e - k_ahead_guard;
    size_t span = (size_t)(lim - L->p) - k_ahead_guard;
    int parts = kpbase::parts_for(span, k_ahead_part);
    if (parts < 2)
        return 0; // no helper could run: nothing to look for
    const char *b[kpbase::k_parts_max];
    int nb = stretch_starts(L->p, span, parts, lim, b);
    if (nb < 2) {
        // Too few line starts with a link: a miss like a stretch that did not count, so a page whose rest
        // holds none is not searched again before every token.
        a->misses++;
        return 0;
    }
    a->n = 0;
    bool ready = true;
    for (int i = 0; i + 1 < nb && ready; i++)
        ready = stretch_init(&a->s[a->n++], c, b[i], b[i + 1], L->e, k != nullptr);
    if (ready) {
        a->rc = 0;
        kpbase::run_parts(a->n + 1, ahead_part, a);
    }
    int rc = ready ? a->rc : 0;
    if (ready && rc == 0) {
        rc = land(a);
        if (rc == k_no_landing) {
            a->misses++;
            rc = 0;
        }
    }
    for (int i = 0; i < a->n; i++)
        stretch_free(&a->s[i]);
    a->n = 0;
    return rc;
}

} // namespace

int scan_ahead(pstate *st, lexer *L, int *found)
{
    ahead a{st, L, found, 0, {}, 0};
    for (;;) {
        int rc = read_ahead(&a);
        if (rc == 0)
            rc = pass_token(st, L, found);
        if (rc == 1)
            return 0;
        if (rc)
            return rc;
    }
}

} // namespace pre
} // namespace kpdlp
