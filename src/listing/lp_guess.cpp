// The large-page guess. A large page is tokenized once for its marks and once more for its rows. To save
// one of those passes, the driver takes the first reader of the plan of the page's head, runs it with the
// marking pass riding along as a lexer hook, and keeps its rows only when the plan of the whole page's
// marks starts with the same reader; otherwise they are dropped and the page is read as usual. Either
// way the result is the one of the plain order. Small pages skip the guess.
#include <stdlib.h>
#include <string.h>

#include "lp_plan.h"

#ifndef KPDLP_GUESS_MIN
#define KPDLP_GUESS_MIN 65536
#endif
#ifndef KPDLP_GUESS_HEAD
#define KPDLP_GUESS_HEAD 16384
#endif

namespace kpdlp {

void drop_rows(pctx *c)
{
    kpdlp_listing *out = c->out;
    int dialect = out->dialect, variant = out->variant;
    pctx_free(c); // before kpdlp_free: it reads out->count
    kpdlp_free(out);
    out->dialect = dialect;
    out->variant = variant;
}

namespace {

// The guess for a large page, NULL for a small one; *lost is 1 when memory ran out marking the head.
reader_fn guess_reader(const char *html, size_t len, int *lost)
{
    *lost = 0;
    if (len < KPDLP_GUESS_MIN)
        return nullptr;
    marks h;
    scan_marks(html, len < KPDLP_GUESS_HEAD ? len : KPDLP_GUESS_HEAD, &h);
    free(h.title);
    *lost = h.lost;
    return h.lost ? nullptr : first_reader(&h);
}

// Runs read over the page with the marking pass along; m is filled as scan_marks fills it.
void run_with_marks(pctx *c, reader_fn read, const char *html, size_t len, marks *m, early *done)
{
    mark_run k;
    marks_begin(&k, m, html);
    c->hook = mark_hook;
    c->hook_arg = &k;
    done->read = read;
    done->found = 0;
    done->rc = read(c, html, len, &done->found);
    c->hook = nullptr;
    c->hook_arg = nullptr;
    // A reader that failed stopped early; its marks are finished alone.
    if (done->rc != 0)
        marks_rest(&k, html + len);
    marks_end(&k);
}

} // namespace

void mark_page(pctx *c, const char *html, size_t len, marks *m, early *done)
{
    *done = early{nullptr, 0, 0};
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
        scan_marks(html, len, m);
        return;
    }
    run_with_marks(c, guess, html, len, m, done);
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

} // namespace kpdlp
