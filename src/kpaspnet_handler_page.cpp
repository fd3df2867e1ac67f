// Settings and listing-page retrieval: the steps that list, validate, stream URL and stat share.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpaspnet_handler.h"

namespace {

// Turns a settings string into a checked root URL, fetches and parses one listing page, and writes
// the finished answer. Callers run load_cfg, then mk_tx, then get_page; mk_tx borrows the
// credentials from the cfg, so the cfg must stay alive until the fetch is over. get_page fills one
// page record, which add_page_meta later describes as JSON, and answer_docs closes the operation
// through done() or fail(). A failed get_page can still leave a response or listing behind, so
// page_free is due after failure too.
constexpr size_t page_limit = 16777216; // 16 MiB: the largest listing page kept

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// "URL" as a C string; a string with a NUL inside would be read short, so it is refused instead.
int load_url(yyjson_val *v, cfg *c)
{
    const char *s = yyjson_get_str(v);
    if (strlen(s) != yyjson_get_len(v)) {
        snprintf(c->err, sizeof c->err, "URL contains a control character");
        return KPRCH_E_CONFIG;
    }
    if (kpaspnet_root_parse(s, &c->root, c->err, sizeof c->err) != 0)
        return KPRCH_E_CONFIG;
    return KPRCH_OK;
}

const char *reject_reason(int rc)
{
    switch (rc) {
    case KPDLP_E_TOOMANY:
        return "more than 100000 entries";
    case KPDLP_E_TOOBIG:
        return "page too large";
    case KPDLP_E_OOM:
        return "out of memory";
    default:
        return "bad page URL";
    }
}

// The directory URL of the page: the final URL up to its first '?' or '#', cut after its last '/'.
int dir_of(const char *final_url, char *dir, size_t dn)
{
    size_t n = strcspn(final_url, "?#");
    while (n > 0 && final_url[n - 1] != '/')
        n--;
    // With the 8193-byte dir of a page, n may reach 8192; the last byte is for the NUL.
    if (n == 0 || n > dn - 1)
        return -1;
    memcpy(dir, final_url, n);
    dir[n] = '\0';
    return 0;
}

} // namespace

void utf8_cut_tail(char *s) { s[kpaspnet_utf8_whole(s, strlen(s))] = '\0'; }

void msgf(char *out, size_t n, const char *fmt, ...)
{
    if (n == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, n, fmt, ap);
    va_end(ap);
    // vsnprintf cuts by bytes, and a split character would keep error_json from writing the
    // message.
    utf8_cut_tail(out);
}

size_t utf8_prefix(const char *s, size_t max)
{
    size_t n = strnlen(s, max);
    // A continuation byte at s[n] means the cut falls inside a character: the two bytes C3 A9 with
    // max 1 give 0. When s ends before max, s[n] is the NUL and nothing is dropped.
    while (n > 0 && is_cont((unsigned char)s[n]))
        n--;
    return n;
}

void redact_utf8(const char *url, char *out, size_t n)
{
    if (n == 0)
        return;
    kpaspnet_redact(url ? url : "", out, n);
    utf8_cut_tail(out);
}

/***  Settings  ***/

int load_cfg(const char *settings_json, cfg *c)
{
    // Zeroed first, so that kpaspnet_root_free can run on c->root after a failure at any later
    // step.
    memset(c, 0, sizeof *c);
    if (!settings_json) {
        snprintf(c->err, sizeof c->err, "settings JSON is NULL");
        return KPRCH_E_CONFIG;
    }
    yyjson_doc *doc = yyjson_read(settings_json, strlen(settings_json), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    // Unparsable text gives a NULL document and root; these yyjson calls accept NULL, so that case
    // ends here as well.
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        snprintf(c->err, sizeof c->err, "settings are not a JSON object");
        return KPRCH_E_CONFIG;
    }
    yyjson_val *url = yyjson_obj_get(root, "URL");
    yyjson_val *id = yyjson_obj_get(root, "ID");
    yyjson_val *order = yyjson_obj_get(root, "DateOrder");
    c->has_id = yyjson_is_str(id) && yyjson_get_len(id) > 0;
    // The match is exact and case-sensitive; another value or a missing key leaves the zero from
    // the memset.
    if (yyjson_equals_strn(order, "dmy", 3))
        c->date_hint = KPDLP_DATE_DMY;
    else if (yyjson_equals_strn(order, "mdy", 3))
        c->date_hint = KPDLP_DATE_MDY;
    int rc;
    if (yyjson_is_str(url)) {
        rc = load_url(url, c);
    } else {
        snprintf(c->err, sizeof c->err, "settings key URL is missing (the ASPNET source needs the directory URL)");
        rc = KPRCH_E_CONFIG;
    }
    // The URL text lives inside doc, so doc may go only after load_url has built the root from it.
    yyjson_doc_free(doc);
    return rc;
}

void mk_tx(kpaspnet_tx *tx, const korvalin_io *io, const cfg *c)
{
    tx->io = io;
    tx->http = kpaspnet_http_for(io);
    tx->user = c->root.user;
    tx->pass = c->root.pass;
}

/***  Listing page  ***/

int get_page(const kpaspnet_tx *tx, const char *url, int date_hint, page *p, char *msg, size_t mn)
{
    // From here on page_free can be called on p, whichever step fails.
    memset(p, 0, sizeof *p);
    char red[512];
    kpaspnet_redact(url, red, sizeof red);
    int fr = kpaspnet_fetch(tx, url, 0, page_limit, &p->resp);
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
    // Must come before the parser, which would otherwise be given the emptied body of a page that
    // went past the limit.
    if (p->resp.truncated) {
        snprintf(msg, mn, "GET %s: the page is larger than 16 MiB", red);
        return KPRCH_E_PROTOCOL;
    }
    kpdlp_limits lim = {};
    lim.date_hint = date_hint;
    int pr = kpdlp_parse(p->resp.body, p->resp.len, p->resp.final_url, &lim, &p->L);
    char server[80] = "";
    if (p->resp.server[0])
        snprintf(server, sizeof server, "; Server: %s", p->resp.server);
    if (pr == KPDLP_E_NOTLISTING) {
        snprintf(msg, mn,
                 "GET %s: HTTP %ld but the page is not a directory index (no ASP.NET, nginx or Apache listing markup%s)",
                 red, code, server);
        return KPRCH_E_PROTOCOL;
    }
    if (pr == KPDLP_E_NOROWS) {
        // Rows were there but no reader kept one: an empty listing would hide them.
        snprintf(msg, mn, "GET %s: HTTP %ld but no entry of the page could be read (%s %s rows: %zu refused%s)", red,
                 code, kpdlp_dialect_name(p->L.dialect), kpdlp_variant_name(p->L.variant), p->L.rejected, server);
        return KPRCH_E_PROTOCOL;
    }
    if (pr != KPDLP_OK) {
        snprintf(msg, mn, "GET %s: listing rejected (%s)", red, reject_reason(pr));
        return KPRCH_E_PROTOCOL;
    }
    // dir is filled last, so it can be relied on only after KPRCH_OK.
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
    kpdlp_free(&p->L);
}

bool add_page_meta(yyjson_mut_doc *d, yyjson_mut_val *o, const page *p, int via_ext)
{
    if (!d || !yyjson_mut_is_obj(o) || !p)
        return false;
    char red[512];
    redact_utf8(p->resp.final_url, red, sizeof red);
    const kpdlp_listing *L = &p->L;
    // Every member is tried even after one failed, so the object holds what memory allowed.
    bool ok = yyjson_mut_obj_add_str(d, o, "dialect", kpdlp_dialect_name(L->dialect));
    ok &= yyjson_mut_obj_add_str(d, o, "variant", kpdlp_variant_name(L->variant));
    ok &= yyjson_mut_obj_add_str(d, o, "date_order", order_name(L->date_order));
    ok &= yyjson_mut_obj_add_bool(d, o, "date_hinted", L->date_hinted != 0);
    // red lies on this stack frame and index_path belongs to the listing, so both are copied into
    // d; the constant names above are added by pointer.
    ok &= yyjson_mut_obj_add_strcpy(d, o, "final_url", red);
    ok &= yyjson_mut_obj_add_int(d, o, "redirects", p->resp.redirects);
    ok &= yyjson_mut_obj_add_str(d, o, "transport", via_ext ? "korvalin_http" : "korvalin_io");
    ok &= yyjson_mut_obj_add_int(d, o, "count", (int64_t)L->count);
    ok &= yyjson_mut_obj_add_int(d, o, "rejected", (int64_t)L->rejected);
    ok &= yyjson_mut_obj_add_int(d, o, "skipped", (int64_t)L->skipped);
    // A page without an Index-of path just lacks this member; that does not count as a failure.
    if (L->index_path)
        ok &= yyjson_mut_obj_add_strcpy(d, o, "index_of", L->index_path);
    return ok;
}

int answer_docs(yyjson_mut_doc *d, yyjson_mut_doc *f, char *out, int cap, const char *oom_msg)
{
    char *body = yyjson_mut_write(d, 0, nullptr);
    char *full = yyjson_mut_write(f, 0, nullptr);
    // Both texts are needed: if either is NULL, the caller gets the error document and no part of
    // the answer.
    int rc = body && full ? done(out, cap, body, full) : fail(out, cap, KPRCH_E_PROTOCOL, oom_msg);
    free(body);
    free(full);
    return rc;
}
