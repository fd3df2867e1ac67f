// Stat: one GET for the first byte of a file tells its status, whether ranges work and its size.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

constexpr const char *oom_msg = "out of memory";

// The size the answer can vouch for: the Content-Range total of a ranged answer, the length of a whole
// one, else unknown.
long long stat_size(const kpaspnet_resp *r, bool ranged)
{
    if (ranged)
        return r->cr_total;
    return r->code == 200 ? r->content_length : -1;
}

// The answer, also the result channel's document: op, path, url, http, range, size and redirects.
bool fill_answer(op *s, yyjson_mut_val *o)
{
    const kpaspnet_resp *r = &s->r;
    bool ranged = r->code == 206 && r->cr_start == 0;
    char red[512];
    kpaspnet_redact_utf8(r->final_url, red, sizeof red);
    yyjson_mut_doc *d = s->d;
    return yyjson_mut_obj_add_str(d, o, "op", "stat") &&
           yyjson_mut_obj_add_strncpy(d, o, "path", s->norm.p, s->norm.n) &&
           yyjson_mut_obj_add_strcpy(d, o, "url", red) && yyjson_mut_obj_add_int(d, o, "http", r->code) &&
           yyjson_mut_obj_add_bool(d, o, "range", ranged) &&
           yyjson_mut_obj_add_int(d, o, "size", stat_size(r, ranged)) &&
           yyjson_mut_obj_add_int(d, o, "redirects", r->redirects);
}

} // namespace

int stat(const korvalin_io *io, const char *settings_json, const char *path, result *res)
{
    op s(res);
    if (int rc = s.begin(io, settings_json, P_FILE, path, T_EXT))
        return rc;
    char msg[512];
    int fr = kpaspnet_fetch(&s.tx, s.url.p, 1, kpbase::k_probe_max, &s.r);
    if (fr != 0) {
        msgf(msg, sizeof msg, "%s", s.r.err);
        return s.fail(fr == -1 ? KPRCH_E_NETWORK : KPRCH_E_PROTOCOL, msg);
    }
    if (int rc = map_status(s.r.code)) {
        char red[512];
        kpaspnet_redact(s.url.p, red, sizeof red);
        msgf(msg, sizeof msg, "GET %s: HTTP %ld", red, s.r.code);
        return s.fail(rc, msg);
    }
    yyjson_mut_val *o;
    if (!s.open_docs(false, &o, nullptr) || !fill_answer(&s, o))
        return s.fail(KPRCH_E_PROTOCOL, oom_msg);
    return s.answer(oom_msg);
}

} // namespace kpops
