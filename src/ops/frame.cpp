// The frame every operation runs in: the operation record that releases itself, the begin step
// (settings, transport, path, URL, transaction) and the answer step (the documents written into the
// result the ABI layer delivers).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

void result_free(result *r)
{
    if (!r)
        return;
    // A text that came with its own release, such as a wiping one, must go through it; plain free
    // serves only when free_body is NULL.
    if (r->body)
        (r->free_body ? r->free_body : free)(r->body);
    free(r->full);
    // Cleared pointers make a repeated release harmless, which fail() and answer() rely on: both
    // release the result before filling it.
    r->body = r->full = nullptr;
}

// The record is zeroed without releasing anything, so a result that still owns texts must go
// through result_free first.
op::op(result *out) : res(out) { memset(res, 0, sizeof *res); }

// The result is left alone here, because it belongs to the caller and outlives the operation.
op::~op()
{
    yyjson_mut_doc_free(d);
    yyjson_mut_doc_free(f);
    kpaspnet_resp_free(&r);
    page_free(&p);
    kpaspnet_buf_free(&norm);
    kpaspnet_buf_free(&url);
    kpaspnet_root_free(&c.root);
}

// Texts already in the result are released before msg is copied, so msg must not point into them.
// Returning code lets a caller fail and return in one statement.
int op::fail(int code, const char *msg)
{
    result_free(res);
    res->code = code;
    snprintf(res->msg, sizeof res->msg, "%s", msg ? msg : "");
    return code;
}

namespace {

// Running out of memory while reading the call's inputs gives the status of a bad input (-8), with a
// message that says what happened.
constexpr const char *k_oom_path = "out of memory reading the path";

int norm_path(op *o, path_kind pk, const char *path)
{
    switch (pk) {
    case P_ROOT: return 0;
    case P_FOLDER: {
        int rc = kpaspnet_path_norm(path, &o->norm);
        if (rc == -2)
            return o->fail(KPRCH_E_CONFIG, k_oom_path);
        return rc != 0 ? o->fail(KPRCH_E_NOTFOUND, "folder_id is not a valid path (., .. or control characters)") : 0;
    }
    case P_FILE: {
        int rc = path ? kpaspnet_path_norm(path, &o->norm) : -1;
        if (rc == -2)
            return o->fail(KPRCH_E_CONFIG, k_oom_path);
        // An empty normalised path names the root, which is a folder, so it is refused here
        // although P_FOLDER accepts it.
        return rc != 0 || o->norm.n == 0 ? o->fail(KPRCH_E_NOTFOUND, "path is not a file path") : 0;
    }
    case P_ENTRY: {
        char msg[256];
        int rc = entry_path(path, &o->norm, msg, sizeof msg);
        return rc != KPRCH_OK ? o->fail(rc, msg) : 0;
    }
    }
    return 0;
}

// For P_ROOT the url buffer stays untouched, so target() falls back to the settings URL.
int set_url(op *o, path_kind pk)
{
    if (pk == P_ROOT)
        return 0;
    bool dir = pk == P_FOLDER;
    if (kpaspnet_path_url(o->c.root.base, o->norm.p, dir, &o->url) == 0)
        return 0;
    if (o->url.n <= kpbase::k_url_max) // short of the limit: a step of building it ran out of memory
        return o->fail(KPRCH_E_CONFIG,
                       dir ? "out of memory building the folder URL" : "out of memory building the file URL");
    return o->fail(KPRCH_E_CONFIG, dir ? "folder URL longer than 8192 bytes" : "file URL longer than 8192 bytes");
}

} // namespace

int op::begin(const korvalin_io *io, const char *settings_json, path_kind pk, const char *path, transport_need tn)
{
    if (load_cfg(settings_json, &c) != 0)
        return fail(KPRCH_E_CONFIG, c.err);
    mk_tx(&tx, io, &c);
    if (tn == T_V1 && (!io || !io->http_get))
        return fail(KPRCH_E_CONFIG, "no korvalin_io transport");
    if (int rc = norm_path(this, pk, path))
        return rc;
    // This check comes after norm_path, so a bad path is reported ahead of a missing extension. io
    // is read only when tx.http is set.
    if (tn == T_EXT && (!tx.http || !io->http_get))
        return fail(KPRCH_E_NOTSUPPORTED, "stat needs a transport with the korvalin_http extension (Range)");
    return set_url(this, pk);
}

// After a false return one document may already exist; the destructor releases it. Without two, fo
// is never touched and f stays NULL, which answer() reads as "one document serves both".
bool op::open_docs(bool two, yyjson_mut_val **o, yyjson_mut_val **fo)
{
    d = yyjson_mut_doc_new(nullptr);
    *o = d ? yyjson_mut_obj(d) : nullptr;
    if (*o)
        yyjson_mut_doc_set_root(d, *o);
    if (!two)
        return *o != nullptr;
    f = yyjson_mut_doc_new(nullptr);
    *fo = f ? yyjson_mut_obj(f) : nullptr;
    if (*fo)
        yyjson_mut_doc_set_root(f, *fo);
    return *o && *fo;
}

int op::answer(const char *oom_msg)
{
    result_free(res);
    res->body = yyjson_mut_write(d, 0, nullptr);
    res->full = f ? yyjson_mut_write(f, 0, nullptr) : nullptr;
    // If only one of the two texts was written, fail() releases it, so a failed result never
    // carries half an answer.
    if (!res->body || (f && !res->full))
        return fail(KPRCH_E_PROTOCOL, oom_msg);
    res->same = !f;
    res->code = KPRCH_OK;
    return KPRCH_OK;
}

/***  Shared values  ***/

void msgf(char *out, size_t n, const char *fmt, ...)
{
    // With no room, vsnprintf would write no terminator and the cut below would read an
    // unterminated buffer.
    if (n == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, n, fmt, ap);
    va_end(ap);
    // vsnprintf cuts by bytes: if two bytes of a three-byte character fit, those two are dropped
    // as well.
    kpbase::utf8_cut_tail(out);
}

// Whatever no test catches is a protocol error: 302 and 400 end there, as does 0, while 503 counts
// as a network failure.
int map_status(long code)
{
    if (code >= 200 && code <= 299)
        return KPRCH_OK;
    if (code == 401 || code == 403 || code == 407)
        return KPRCH_E_AUTH;
    if (code == 404 || code == 410)
        return KPRCH_E_NOTFOUND;
    if (code == 429)
        return KPRCH_E_RATE;
    if (code == 408 || code >= 500)
        return KPRCH_E_NETWORK;
    return KPRCH_E_PROTOCOL;
}

const char *order_name(int o)
{
    switch (o) {
    case KPDLP_DATE_YMD: return "ymd";
    case KPDLP_DATE_DMY: return "dmy";
    case KPDLP_DATE_MDY: return "mdy";
    case KPDLP_DATE_AMBIGUOUS: return "ambiguous";
    default: return "none";
    }
}

int download(result *r)
{
    // The operation is built only to clear the result and fill in the failure; no settings are
    // read.
    op o(r);
    return o.fail(KPRCH_E_NOTSUPPORTED, "ASPNET is a read-only listing source: download is not supported");
}

} // namespace kpops
