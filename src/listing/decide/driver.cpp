// The parse driver: argument checks, the walk of the page's plan (decide/plan.cpp) that chooses the reader,
// dates, the Index-of path and the cleanup.
#include <stdlib.h>
#include <string.h>

#include "decide/plan.h"
#include "general/general.h"
#include "values/values.h"

namespace kpdlp {

namespace {

// Runs one step's reader, or hands out the early result when that reader already ran. Only the first
// step of a parse may take the early result: it is used up either way.
int run_step(pctx *c, early *done, reader_fn read, const char *html, size_t len, int *found)
{
    *found = 0;
    // An early result keeps what its reader found at the page's end; any other reader starts afresh.
    if (done->read) {
        reader_fn ran = done->read;
        done->read = nullptr;
        if (ran == read) {
            *found = done->found;
            return done->rc;
        }
        // The guess is kept only when the plan starts with its reader, so this is not reached; should
        // the two ever part, the early rows are dropped rather than mixed with another reader's.
        drop_rows(c);
    }
    c->ended_inside = 0;
    return read(c, html, len, found);
}

// The first step whose reader kept no row of the page and refused some.
struct refusal {
    bool seen;
    int dialect, variant;
    size_t rejected, skipped, queried;
};

// Walks the plan of the page's marks until a step settles the page: 0 with its rows, KPDLP_E_OOM or
// KPDLP_E_TOOMANY from a reader, KPDLP_E_CUT when the page ended inside the listing of the step that
// settles it, KPDLP_E_NOROWS when every step that read rows refused them all (*why tells the first), or
// KPDLP_E_NOTLISTING when no step settles it.
int run_plan(pctx *c, const marks *m, early *done, const char *html, size_t len, refusal *why)
{
    plan_step steps[k_plan_max];
    size_t n = plan_page(m, steps, k_plan_max);
    kpdlp_listing *out = c->out;
    *why = refusal{};
    for (size_t i = 0; i < n; i++) {
        const plan_step &s = steps[i];
        out->dialect = s.dialect;
        int found = 0;
        int rc = run_step(c, done, s.read, html, len, &found);
        if (rc != 0)
            return rc;
        if (s.settles == SETTLES_FOUND && !found) {
            // A reader that did not find its listing leaves nothing behind, not even its count of refused
            // rows, for the next one to carry.
            drop_rows(c);
            continue;
        }
        if (s.variant != KPDLP_V_NONE) // else the reader set the layout it found
            out->variant = s.variant;
        // A close-delimited answer cut short, or one whose length counts only what was sent, arrives as a
        // complete page: only the page shows the cut. Its rows so far would pass for the folder.
        if (c->ended_inside)
            return KPDLP_E_CUT;
        // An empty answer is given only when the general reader finds no rows elsewhere in the page either
        // (a site's own template around the listing).
        if (out->count == 0 && out->rejected == 0 && s.dialect != KPDLP_GENERAL)
            if (int rc2 = general_look(c, html, len))
                return rc2;
        if (out->count > 0 || out->rejected == 0)
            return 0;
        // Rows all refused: another reader may know them (Caddy's rows are classed as ASP.NET's are).
        if (!why->seen)
            *why = refusal{true, s.dialect, out->variant, out->rejected, out->skipped, out->queried};
        drop_rows(c);
    }
    return why->seen ? KPDLP_E_NOROWS : KPDLP_E_NOTLISTING;
}

// index_path from a title "Index of <path>"; a path that does not decode cleanly is left out. 0, or
// KPDLP_E_OOM: a listing without its path would pass the check that it lists the folder asked for.
int set_index_path(kpdlp_listing *out, const marks *m)
{
    // The servers that own their pages title them their own way (mini_httpd's "Index of " path is
    // relative, and would name another folder).
    if (m->server && out->dialect == m->server) {
        const dialect *d = dialect_of(out->dialect);
        return d->index_path ? d->index_path(m->title, m->title_n, &out->index_path) : 0;
    }
    if (!m->title)
        return 0;
    const char *s = m->title;
    size_t n = m->title_n;
    trim(&s, &n);
    if (!ci_prefix(s, n, "Index of "))
        return 0;
    int bad = 0;
    char *p = kpdlp_html_decode(s + 9, n - 9, &bad);
    if (!p)
        return KPDLP_E_OOM;
    if (bad) {
        free(p);
        p = nullptr;
    }
    out->index_path = p;
    return 0;
}

// What follows the marks on both roads: the plan, the dates, the Index-of path, and the cleanup of c.
int settle(pctx *c, marks *m, early *done, const char *html, size_t len)
{
    kpdlp_listing *out = c->out;
    refusal why{};
    int rc = m->lost ? KPDLP_E_OOM : run_plan(c, m, done, html, len, &why);
    if (rc == 0) {
        resolve_dates(c);
        rc = set_index_path(out, m);
    }
    free(m->title);
    gathered_free(c);
    pctx_free(c);
    if (rc != 0) {
        int dialect = rc == KPDLP_E_NOTLISTING ? KPDLP_UNKNOWN : out->dialect;
        kpdlp_free(out);
        out->dialect = dialect;
        if (rc == KPDLP_E_NOROWS) {
            out->dialect = why.dialect;
            out->variant = why.variant;
            out->rejected = why.rejected;
            out->skipped = why.skipped;
            out->queried = why.queried;
        }
    }
    return rc;
}

// The checks both roads make before they read: 0 with *c set up over *eff, or KPDLP_E_ARG.
int start(const void *page, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out, kpdlp_limits *eff,
          pctx *c)
{
    if (!out)
        return KPDLP_E_ARG;
    memset(out, 0, sizeof *out);
    if (!page || !page_url || !http_url(page_url))
        return KPDLP_E_ARG;
    fill_limits(lim, eff);
    *c = pctx{};
    c->lim = eff;
    c->page_url = page_url;
    c->out = out;
    return 0;
}

int parse_page(const char *html, size_t len, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out)
{
    kpdlp_limits eff;
    pctx c;
    if (int rc = start(html, page_url, lim, out, &eff, &c))
        return rc;
    if (len > eff.max_bytes)
        return KPDLP_E_TOOBIG;
    c.page_len = len;
    marks m;
    early done;
    mark_page(&c, html, len, &m, &done);
    return settle(&c, &m, &done, html, len);
}

int parse_fed(const kpdlp_feed *f, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out)
{
    kpdlp_limits eff;
    pctx c;
    if (int rc = start(f && f->more ? f->p : nullptr, page_url, lim, out, &eff, &c))
        return rc;
    c.page_len = f->expect;
    marks m;
    early done;
    size_t len;
    if (!mark_fed(&c, f, &len, &m, &done))
        return parse_page(f->p, len, page_url, lim, out);
    if (len > eff.max_bytes) {
        // Refused as a page of that length always is, rows read or not.
        free(m.title);
        pctx_free(&c);
        kpdlp_free(out);
        return KPDLP_E_TOOBIG;
    }
    return settle(&c, &m, &done, f->p, len);
}

} // namespace

} // namespace kpdlp

int kpdlp_parse(const char *html, size_t len, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out)
{
    return kpdlp::parse_page(html, len, page_url, lim, out);
}

int kpdlp_parse_fed(const kpdlp_feed *f, const char *page_url, const kpdlp_limits *lim, kpdlp_listing *out)
{
    return kpdlp::parse_fed(f, page_url, lim, out);
}
