// One listing page: fetched, checked and parsed, and described in the full document.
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

} // namespace

/***  Listing page  ***/

int get_page(const kpaspnet_tx *tx, const char *url, int date_hint, page *p, char *msg, size_t mn)
{
    memset(p, 0, sizeof *p);
    char red[512];
    kpaspnet_redact(url, red, sizeof red);
    int fr = kpaspnet_fetch(tx, url, 0, kpbase::k_page_max, &p->resp);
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
    kpdlp_limits lim = {};
    lim.date_hint = date_hint;
    int pr = kpdlp_parse(p->resp.body, p->resp.len, p->resp.final_url, &lim, &p->L);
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
        snprintf(msg, mn, "GET %s: HTTP %ld but no entry of the page could be read (%s %s rows: %zu refused%s)", red,
                 code, kpdlp_dialect_name(p->L.dialect), kpdlp_variant_name(p->L.variant), p->L.rejected, server);
        return KPRCH_E_PROTOCOL;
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
    if (L->index_path)
        ok &= yyjson_mut_obj_add_strcpy(d, o, "index_of", L->index_path);
    return ok;
}

} // namespace kpops
