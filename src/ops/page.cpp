// One listing page: fetched, checked and parsed, and described in the full document. A large page is
// parsed on a thread of its own while it arrives, so that little of the parse is left after its last byte.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

const char *reject_reason(int rc)
{
    switch (rc) {
    case KPDLP_E_TOOMANY: return "more than 100000 entries";
    case KPDLP_E_TOOBIG: return "page too large";
    case KPDLP_E_OOM: return "out of memory";
    default: return "bad page URL";
    }
}

// The directory URL of the page: the final URL up to its first '?' or '#', cut after its last '/'.
int dir_of(const char *final_url, char *dir, size_t dn)
{
    size_t n = strcspn(final_url, "?#");
    while (n > 0 && final_url[n - 1] != '/')
        n--;
    if (n == 0 || n > dn - 1)
        return -1;
    memcpy(dir, final_url, n);
    dir[n] = '\0';
    return 0;
}

// The parse's word for the charset the answer declared.
int charset_of(const char *label) { return kpdlp_charset_label(label, strlen(label)); }
int charset_of(const kpaspnet_resp *r) { return charset_of(r->charset); }

/***  Parsing while the page arrives  ***/

// Bodies shorter than kpbase::k_fed_from are parsed once complete, and the parse sleeps until
// kpbase::k_fed_step more bytes are there (kptune.h).

// The parse of one watched body. Two threads share it: the fetch's (the caller's), which starts and ends
// the parse and tells it of new bytes, and the parse's own. Every road ends it: the destructor waits for
// the thread. No thread is started when the process may run only one (kpbase::threads_max): the page is
// then parsed once complete, by the caller.
struct fed_parse {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER; // guards n, complete and want while the parse runs
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;   // signalled under mu when n reaches want, or at the end
    const char *body = nullptr;                     // set before the thread starts; stays put while watched
    size_t n = 0;     // under mu: bytes the parse may read (written only by the fetch's thread)
    int complete = 0; // under mu: n is all it will get
    size_t want = 0;  // under mu: the parse sleeps until n reaches this
    // The fetch's thread alone:
    bool running = false;
    bool refused = false; // no thread could be started: the page is parsed once complete
    pthread_t th{};
    // Set before the thread starts and read by it; freed after it is joined:
    char *url = nullptr;
    long long length = -1;
    kpdlp_limits lim; // its charset is the watched answer's
    // Written by the parse's thread, read by the fetch's after the join:
    kpdlp_listing L{};
    int rc = 0;

    explicit fed_parse(const kpdlp_limits &l) : lim(l) {}
    ~fed_parse()
    {
        end(n);
        kpdlp_free(&L);
        pthread_cond_destroy(&cv);
        pthread_mutex_destroy(&mu);
    }

    // Lets the parse read up to n bytes and no more, and waits for it to finish.
    void end(size_t last)
    {
        if (!running)
            return;
        pthread_mutex_lock(&mu);
        n = last;
        complete = 1;
        pthread_cond_signal(&cv);
        pthread_mutex_unlock(&mu);
        pthread_join(th, nullptr);
        running = false;
        free(url);
        url = nullptr;
    }

    // After a successful fetch: true with the listing moved to *out and the parse's code in *prc when the
    // parse read this response's body, as it was handed over, under its final URL.
    bool take(const kpaspnet_resp *r, kpdlp_listing *out, int *prc)
    {
        if (!running)
            return false;
        bool same = body == r->body && n == r->len && url && r->final_url && strcmp(url, r->final_url) == 0 &&
                    lim.charset == charset_of(r);
        end(r->len);
        if (!same) {
            kpdlp_free(&L);
            return false;
        }
        *out = L;
        L = kpdlp_listing{};
        *prc = rc;
        return true;
    }
};

size_t fed_more(void *arg, size_t have, int *done)
{
    fed_parse *f = (fed_parse *)arg;
    pthread_mutex_lock(&f->mu);
    f->want = have + kpbase::k_fed_step;
    while (!f->complete && f->n < f->want)
        pthread_cond_wait(&f->cv, &f->mu);
    size_t n = f->n;
    *done = f->complete;
    pthread_mutex_unlock(&f->mu);
    return n;
}

void *fed_main(void *arg)
{
    fed_parse *f = (fed_parse *)arg;
    kpdlp_feed feed{f->body, fed_more, f, f->length > 0 ? (size_t)f->length : 0};
    f->rc = kpdlp_parse_fed(&feed, f->url, &f->lim, &f->L);
    return nullptr;
}

void fed_grew(void *arg, const char *url, const char *charset, const char *body, size_t n, long long length)
{
    fed_parse *f = (fed_parse *)arg;
    if (f->running) {
        pthread_mutex_lock(&f->mu);
        f->n = n;
        bool wake = n >= f->want;
        pthread_mutex_unlock(&f->mu);
        if (wake)
            pthread_cond_signal(&f->cv);
        return;
    }
    if (f->refused)
        return;
    if (kpbase::threads_max() < 2) {
        f->refused = true;
        return;
    }
    f->url = kpaspnet_strdup(url);
    f->body = body;
    f->n = n;
    f->complete = 0;
    f->want = 0;
    f->length = length;
    f->lim.charset = charset_of(charset);
    if (!f->url || pthread_create(&f->th, nullptr, fed_main, f) != 0) {
        free(f->url);
        f->url = nullptr;
        f->refused = true;
        return;
    }
    f->running = true;
}

// The body is about to change: whatever the parse read of it is dropped.
void fed_stop(void *arg)
{
    fed_parse *f = (fed_parse *)arg;
    f->end(f->n);
    kpdlp_free(&f->L);
}

} // namespace

/***  Listing page  ***/

int get_page(const kpaspnet_tx *tx, const char *url, int date_hint, page *p, char *msg, size_t mn)
{
    memset(p, 0, sizeof *p);
    char red[512];
    kpaspnet_redact(url, red, sizeof red);
    kpdlp_limits lim = {};
    lim.date_hint = date_hint;
    fed_parse fed(lim);
    kpaspnet_watch watch{kpbase::k_fed_from, fed_grew, fed_stop, &fed};
    int fr = kpaspnet_fetch_watched(tx, url, 0, kpbase::k_page_max, &watch, &p->resp);
    if (fr != 0) {
        msgf(msg, mn, "%s", p->resp.err);
        return fr == -1 ? KPRCH_E_NETWORK : KPRCH_E_PROTOCOL;
    }
    long code = p->resp.code;
    int rc = map_status(code);
    if (rc != KPRCH_OK) {
        if (code >= 300 && code <= 399)
            snprintf(msg, mn, "GET %s: HTTP %ld redirect was not followed", red, code);
        else
            snprintf(msg, mn, "GET %s: HTTP %ld", red, code);
        return rc;
    }
    if (p->resp.truncated) {
        snprintf(msg, mn, "GET %s: the page is larger than 16 MiB", red);
        return KPRCH_E_PROTOCOL;
    }
    int pr;
    lim.charset = charset_of(&p->resp);
    if (!fed.take(&p->resp, &p->L, &pr))
        pr = kpdlp_parse(p->resp.body, p->resp.len, p->resp.final_url, &lim, &p->L);
    // The entries own their texts: the page's bytes are not needed any more, but the memory that held
    // them is already mapped in, and the answer's text is about as long: it is kept for that.
    p->spare = kpaspnet_buf{p->resp.body, 0, p->resp.len + 1, 0};
    p->spare.p[0] = '\0';
    p->resp.body = nullptr;
    p->resp.len = 0;
    char server[80] = "";
    if (p->resp.server[0])
        snprintf(server, sizeof server, "; Server: %s", p->resp.server);
    if (pr == KPDLP_E_NOTLISTING) {
        snprintf(
            msg, mn,
            "GET %s: HTTP %ld but the page is not a directory index (no ASP.NET, nginx or Apache listing markup%s)",
            red, code, server);
        return KPRCH_E_PROTOCOL;
    }
    if (pr == KPDLP_E_NOROWS) {
        // Rows were there but no reader kept one: an empty listing would hide them.
        // A script that opens its folders by query (index.php?dir=sub) says so: no folder path reaches them.
        char queried[64] = "";
        if (p->L.queried)
            snprintf(queried, sizeof queried, ", %zu opened by a script's query (?dir=)", p->L.queried);
        snprintf(msg, mn, "GET %s: HTTP %ld but no entry of the page could be read (%s %s rows: %zu refused%s%s)", red,
                 code, kpdlp_dialect_name(p->L.dialect), kpdlp_variant_name(p->L.variant), p->L.rejected, queried,
                 server);
        return KPRCH_E_PROTOCOL;
    }
    if (pr == KPDLP_E_CUT) {
        // The transfer broke off where its framing could not show it (a close-delimited answer, or a
        // length that counts only what was sent): a transport failure, which a retry may mend.
        snprintf(msg, mn, "GET %s: HTTP %ld but the page ended inside its listing (cut off%s)", red, code, server);
        return KPRCH_E_NETWORK;
    }
    if (pr != KPDLP_OK) {
        snprintf(msg, mn, "GET %s: listing rejected (%s)", red, reject_reason(pr));
        return KPRCH_E_PROTOCOL;
    }
    if (!p->resp.final_url || dir_of(p->resp.final_url, p->dir, sizeof p->dir) != 0) {
        snprintf(msg, mn, "GET %s: final URL unusable", red);
        return KPRCH_E_PROTOCOL;
    }
    return KPRCH_OK;
}

void page_free(page *p)
{
    if (!p)
        return;
    kpaspnet_resp_free(&p->resp);
    kpaspnet_buf_free(&p->spare);
    kpdlp_free(&p->L);
}

bool add_page_meta(yyjson_mut_doc *d, yyjson_mut_val *o, const page *p, int via_ext)
{
    if (!d || !yyjson_mut_is_obj(o) || !p)
        return false;
    char red[512];
    kpaspnet_redact_utf8(p->resp.final_url, red, sizeof red);
    const kpdlp_listing *L = &p->L;
    // Every member is tried even after one failed, so the object holds what memory allowed.
    bool ok = yyjson_mut_obj_add_str(d, o, "dialect", kpdlp_dialect_name(L->dialect));
    ok &= yyjson_mut_obj_add_str(d, o, "variant", kpdlp_variant_name(L->variant));
    ok &= yyjson_mut_obj_add_str(d, o, "date_order", order_name(L->date_order));
    ok &= yyjson_mut_obj_add_bool(d, o, "date_hinted", L->date_hinted != 0);
    ok &= yyjson_mut_obj_add_strcpy(d, o, "final_url", red);
    ok &= yyjson_mut_obj_add_int(d, o, "redirects", p->resp.redirects);
    ok &= yyjson_mut_obj_add_str(d, o, "transport", via_ext ? "korvalin_http" : "korvalin_io");
    ok &= yyjson_mut_obj_add_int(d, o, "count", (int64_t)L->count);
    ok &= yyjson_mut_obj_add_int(d, o, "rejected", (int64_t)L->rejected);
    ok &= yyjson_mut_obj_add_int(d, o, "skipped", (int64_t)L->skipped);
    if (L->queried)
        ok &= yyjson_mut_obj_add_int(d, o, "queried", (int64_t)L->queried);
    if (L->index_path)
        ok &= yyjson_mut_obj_add_strcpy(d, o, "index_of", L->index_path);
    if (L->partial)
        ok &= yyjson_mut_obj_add_bool(d, o, "partial", true);
    return ok;
}

} // namespace kpops
