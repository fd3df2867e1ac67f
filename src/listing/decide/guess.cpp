// The large-page guess. A large page is tokenized once for its marks and once more for its rows. To save
// one of those passes, the driver takes the first reader of the plan of the page's head, runs it with the
// marking pass riding along as a lexer hook, and keeps its rows only when the plan of the whole page's
// marks starts with the same reader; otherwise they are dropped and the page is read as usual. Either
// way the result is the one of the plain order. Small pages skip the guess.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "decide/plan.h"
#include "dialects/shared.h"
#include "general/general.h"

// KPDLP_GUESS_MIN and KPDLP_GUESS_HEAD: kptune.h.

namespace kpdlp {

namespace {

// The guess for a large page, NULL for a small one; *lost is 1 when memory ran out marking the head.
// A head that calls no reader is widened fourfold, up to k_head_max: some pages open with tens of
// kilobytes of inline style or icons (node http-server's is 64 KiB).
constexpr size_t k_head_max = (size_t)KPDLP_GUESS_HEAD * 64;

reader_fn guess_reader(const char *html, size_t len, int *lost)
{
    *lost = 0;
    if (len < KPDLP_GUESS_MIN)
        return nullptr;
    for (size_t head = KPDLP_GUESS_HEAD;; head *= 4) {
        marks h;
        scan_marks(html, len < head ? len : head, &h);
        free(h.title);
        *lost = h.lost;
        if (h.lost)
            return nullptr;
        if (reader_fn r = first_reader(&h))
            return r;
        if (head >= len || head >= k_head_max)
            return nullptr;
    }
}

// The bytes of the feed once there are at least want of them or it is complete (*complete then 1).
size_t at_least(const kpdlp_feed *f, size_t want, size_t have, int *complete)
{
    *complete = 0;
    while (have < want && !*complete)
        have = f->more(f->arg, have, complete);
    return have;
}

size_t whole(const kpdlp_feed *f, size_t have)
{
    int complete;
    return at_least(f, SIZE_MAX, have, &complete);
}

// Runs read over the page with the marking pass along; m is filled as scan_marks fills it. On a feed the
// page is complete when it returns, *len then its length.
void run_with_marks(pctx *c, reader_fn read, const char *html, size_t *len, marks *m, early *done)
{
    mark_run k;
    marks_begin(&k, m, html);
    c->hook = mark_hook;
    c->hook_arg = &k;
    done->read = read;
    done->found = 0;
    done->rc = read(c, html, *len, &done->found);
    c->hook = nullptr;
    c->hook_arg = nullptr;
    if (c->feed) {
        *len = whole(c->feed, *len);
        c->feed = nullptr;
    }
    // A reader that failed stopped early; its marks are finished alone.
    if (done->rc != 0)
        marks_rest(&k, html + *len);
    marks_end(&k);
}

// A large page whose head calls no reader is most likely the general reader's: its gathering pass runs
// with the marking pass riding along, into c->gathered, and the general reader takes what it gathered
// instead of tokenizing the page again. Nothing is read into the listing here, so the plan runs as it
// would; should it not reach the general reader, the pass cost its time and no answer. Memory lost
// gathering is lost in the marking pass, as a dropped guess's is.
void gather_with_marks(pctx *c, const char *html, size_t len, marks *m)
{
    mark_run k;
    marks_begin(&k, m, html);
    gscan *s = (gscan *)calloc(1, sizeof *s);
    if (s) {
        c->hook = mark_hook;
        c->hook_arg = &k;
        int rc = gscan_page(c, html, len, s);
        c->hook = nullptr;
        c->hook_arg = nullptr;
        c->gathered = s;
        if (rc != 0)
            gathered_free(c);
    }
    // What the pass did not tokenize: a JSON document's tokens, or the rest after a failure.
    marks_rest(&k, html + len);
    marks_end(&k);
    if (!c->gathered)
        m->lost = 1;
}

// Keeps the rows of the guess when the plan of the whole page's marks starts with its reader.
void settle_guess(pctx *c, marks *m, early *done, reader_fn guess)
{
    bool wrong = first_reader(m) != guess;
    // Memory lost by a reader the page does not call is lost in the marking pass, as above; a reader the
    // page calls reports its own failure, once its dialect is known.
    if (wrong && done->rc == KPDLP_E_OOM)
        m->lost = 1;
    if (m->lost || wrong) {
        drop_rows(c);
        *done = early{nullptr, 0, 0};
    }
}

} // namespace

void mark_page(pctx *c, const char *html, size_t len, marks *m, early *done)
{
    *done = early{nullptr, 0, 0};
    if (int d = owner_of(html, len)) {
        mark_server_page(html, len, d, m);
        return;
    }
    int lost;
    reader_fn guess = guess_reader(html, len, &lost);
    if (lost) {
        // Running short of memory is reported as such (from the marking pass, before any dialect is
        // known), even where the plain order might still get by.
        memset(m, 0, sizeof *m);
        m->lost = 1;
        return;
    }
    if (!guess) {
        if (len < KPDLP_GUESS_MIN)
            scan_marks(html, len, m);
        else
            gather_with_marks(c, html, len, m);
        return;
    }
    run_with_marks(c, guess, html, &len, m, done);
    settle_guess(c, m, done, guess);
}

bool mark_fed(pctx *c, const kpdlp_feed *f, size_t *len, marks *m, early *done)
{
    *done = early{nullptr, 0, 0};
    // Past the widest head, the guess from the bytes there are is the guess from the whole page.
    int complete;
    size_t have = at_least(f, k_head_max + 1, 0, &complete);
    int lost = 0;
    reader_fn guess = complete ? nullptr : guess_reader(f->p, have, &lost);
    if (!guess) {
        *len = whole(f, have);
        if (!lost)
            return false;
        // As on the plain road: memory lost marking the head is lost in the marking pass.
        memset(m, 0, sizeof *m);
        m->lost = 1;
        return true;
    }
    c->feed = f;
    // Without an announced length, the tables start at the size of a page a few times what is there.
    if (!c->page_len)
        c->page_len = have * 4;
    *len = have;
    run_with_marks(c, guess, f->p, len, m, done);
    if (owner_of(f->p, *len)) {
        free(m->title);
        drop_rows(c);
        *done = early{nullptr, 0, 0};
        return false;
    }
    settle_guess(c, m, done, guess);
    return true;
}

} // namespace kpdlp
