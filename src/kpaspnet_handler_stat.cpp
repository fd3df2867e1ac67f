// Stat: one GET for the first byte of a file tells its status, whether ranges work and its size.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpaspnet_handler.h"

namespace {

// Answers one stat request: load_cfg checks the settings, mk_tx builds the transport context, the
// path is normalised and joined to the root, and one ranged fetch is made. The response code is
// mapped to a status and, on success, answer() describes the response as JSON. The owned parts sit
// in one stat_state, which is released once on each way out, before fail() or done() writes the
// result.
constexpr const char *oom_msg = "out of memory";

struct stat_state {
    cfg c;
    kpaspnet_buf norm;
    kpaspnet_buf url;
    kpaspnet_resp r; // fetched only from the request on; kpaspnet_resp_free takes the zeroed record
};

void release(stat_state *s)
{
    kpaspnet_resp_free(&s->r);
    kpaspnet_buf_free(&s->norm);
    kpaspnet_buf_free(&s->url);
    kpaspnet_root_free(&s->c.root);
}

int give_up(stat_state *s, char *out, int cap, int code, const char *msg)
{
    // msg must not point into memory that release() frees; s->c.err is fit for this because it is
    // an array inside the record.
    release(s);
    return fail(out, cap, code, msg);
}

// The size the answer can vouch for: the Content-Range total of a ranged answer, the length of a whole
// one, else unknown.
long long stat_size(const kpaspnet_resp *r, bool ranged)
{
    if (ranged)
        return r->cr_total;
    return r->code == 200 ? r->content_length : -1;
}

char *answer(const stat_state *s)
{
    const kpaspnet_resp *r = &s->r;
    // A 206 with "bytes 0-0/5000" gives range true and size 5000; a 200 with Content-Length 5000
    // gives range false and the same size.
    bool ranged = r->code == 206 && r->cr_start == 0;
    char red[512];
    redact_utf8(r->final_url, red, sizeof red);
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *o = d ? yyjson_mut_obj(d) : nullptr;
    char *text = nullptr;
    if (o && yyjson_mut_obj_add_str(d, o, "op", "stat") &&
        yyjson_mut_obj_add_strncpy(d, o, "path", s->norm.p, s->norm.n) &&
        yyjson_mut_obj_add_strcpy(d, o, "url", red) && yyjson_mut_obj_add_int(d, o, "http", r->code) &&
        yyjson_mut_obj_add_bool(d, o, "range", ranged) &&
        yyjson_mut_obj_add_int(d, o, "size", stat_size(r, ranged)) &&
        yyjson_mut_obj_add_int(d, o, "redirects", r->redirects)) {
        yyjson_mut_doc_set_root(d, o);
        text = yyjson_mut_write(d, 0, nullptr);
    }
    yyjson_mut_doc_free(d);
    return text;
}

} // namespace

int kpaspnet_stat_io(const korvalin_io *io, const char *settings_json, const char *path, char *out, int cap)
{
    // Zeroed so that give_up can release the whole record before later steps have filled it.
    stat_state s = {};
    if (load_cfg(settings_json, &s.c) != 0)
        return give_up(&s, out, cap, KPRCH_E_CONFIG, s.c.err);
    kpaspnet_tx tx;
    mk_tx(&tx, io, &s.c);
    // An empty normalised path, as from "/", names the root directory and is refused like a
    // malformed one.
    if (!path || kpaspnet_path_norm(path, &s.norm) != 0 || s.norm.n == 0)
        return give_up(&s, out, cap, KPRCH_E_NOTFOUND, "path is not a file path");
    if (!tx.http || !io->http_get)
        return give_up(&s, out, cap, KPRCH_E_NOTSUPPORTED,
                       "stat needs a transport with the korvalin_http extension (Range)");
    if (kpaspnet_path_url(s.c.root.base, s.norm.p, 0, &s.url) != 0)
        return give_up(&s, out, cap, KPRCH_E_CONFIG, "file URL longer than 8192 bytes");

    char msg[512];
    int fr = kpaspnet_fetch(&tx, s.url.p, 1, 64, &s.r);
    if (fr != 0) {
        msgf(msg, sizeof msg, "%s", s.r.err);
        return give_up(&s, out, cap, fr == -1 ? KPRCH_E_NETWORK : KPRCH_E_PROTOCOL, msg);
    }
    int rc = map_status(s.r.code);
    if (rc != KPRCH_OK) {
        char red[512];
        kpaspnet_redact(s.url.p, red, sizeof red);
        msgf(msg, sizeof msg, "GET %s: HTTP %ld", red, s.r.code);
        return give_up(&s, out, cap, rc, msg);
    }
    char *body = answer(&s);
    if (!body)
        return give_up(&s, out, cap, KPRCH_E_PROTOCOL, oom_msg);
    // body is a text of its own, so the state can go before the answer is sent.
    release(&s);
    rc = done(out, cap, body, body);
    free(body);
    return rc;
}
