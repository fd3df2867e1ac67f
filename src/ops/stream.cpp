// Stream URL: the playable URL of one file entry, with a Basic Authorization header when the settings
// URL carries credentials. No request is made.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

constexpr const char *oom_msg = "out of memory";

/***  The answer  ***/

// "Basic " and the Base64 of user:pass, or NULL when memory runs out. Every intermediate copy of the
// credential is wiped before release; the caller wipes and frees the result (hv).
bool basic_value(const kpaspnet_root *r, kpaspnet_buf *hv)
{
    kpaspnet_buf up = {};
    bool ok = kpaspnet_buf_adds(&up, r->user) == 0 && kpaspnet_buf_adds(&up, ":") == 0 &&
              kpaspnet_buf_adds(&up, r->pass ? r->pass : "") == 0;
    char *b64 = ok ? kpaspnet_base64(up.p) : nullptr;
    kpaspnet_buf_wipe(&up);
    if (!b64)
        return false;
    // The Base64 text goes in last, so a reallocation of hv can only leave the constant prefix behind.
    size_t n = strlen(b64);
    ok = kpaspnet_buf_add(hv, "Basic ", 6) == 0 && kpaspnet_buf_add(hv, b64, n) == 0;
    explicit_bzero(b64, n);
    free(b64);
    return ok;
}

void add_auth(yyjson_mut_doc *d, yyjson_mut_val *o, const kpaspnet_root *r)
{
    kpaspnet_buf hv = {};
    if (basic_value(r, &hv)) {
        yyjson_mut_val *h = yyjson_mut_obj(d);
        if (h && yyjson_mut_obj_add_strncpy(d, h, "Authorization", hv.p, hv.n))
            yyjson_mut_obj_add_val(d, o, "headers", h);
    }
    kpaspnet_buf_wipe(&hv);
}

// The answer holds the Authorization value in its string pool and in its written text, so both come
// from the wiping allocator. The answer text, *has_auth telling whether it carries the header; NULL when
// it cannot be built.
char *answer(const kpaspnet_buf *url, const kpaspnet_root *r, size_t *len, bool *has_auth)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(&k_wiping);
    yyjson_mut_val *o = d ? yyjson_mut_obj(d) : nullptr;
    if (!o || !yyjson_mut_obj_add_strncpy(d, o, "url", url->p, url->n)) {
        yyjson_mut_doc_free(d);
        return nullptr;
    }
    yyjson_mut_doc_set_root(d, o);
    if (r->user)
        add_auth(d, o, r);
    *has_auth = yyjson_mut_obj_get(o, "headers") != nullptr;
    char *body = yyjson_mut_write_opts(d, 0, &k_wiping, len, nullptr);
    yyjson_mut_doc_free(d);
    return body;
}

// The result-channel document: the answer's URL and whether it has a header, never the header itself.
char *full_json(const kpaspnet_buf *url, bool has_auth)
{
    yyjson_mut_doc *f = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *o = f ? yyjson_mut_obj(f) : nullptr;
    char *text = nullptr;
    if (o && yyjson_mut_obj_add_str(f, o, "op", "stream_url") && yyjson_mut_obj_add_int(f, o, "code", 0) &&
        yyjson_mut_obj_add_strncpy(f, o, "url", url->p, url->n) &&
        yyjson_mut_obj_add_bool(f, o, "auth_header", has_auth)) {
        yyjson_mut_doc_set_root(f, o);
        text = yyjson_mut_write(f, 0, nullptr);
    }
    yyjson_mut_doc_free(f);
    return text;
}

} // namespace

int entry_path(const char *entry_json, kpaspnet_buf *norm, char *msg, size_t mn)
{
    yyjson_read_err re{};
    yyjson_doc *doc = entry_json ? yyjson_read_opts((char *)entry_json, strlen(entry_json), 0, nullptr, &re) : nullptr;
    yyjson_val *root = yyjson_doc_get_root(doc);
    int rc = KPRCH_OK;
    if (!yyjson_is_obj(root)) {
        bool oom = !doc && re.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
        snprintf(msg, mn, oom ? "out of memory reading the entry" : "entry is not a JSON object");
        rc = KPRCH_E_CONFIG;
    } else {
        yyjson_val *path = yyjson_obj_get(root, "path");
        yyjson_val *folder = yyjson_obj_get(root, "folder");
        const char *s = yyjson_get_str(path);
        if (!yyjson_is_str(path)) {
            snprintf(msg, mn, "entry has no \"path\" string");
            rc = KPRCH_E_CONFIG;
        } else if (yyjson_is_true(folder)) {
            snprintf(msg, mn, "entry is a folder: a folder has no stream URL");
            rc = KPRCH_E_NOTFOUND;
        } else {
            // A NUL inside the path is a control byte: read as a C string it would name another file.
            int nr = strlen(s) == yyjson_get_len(path) ? kpaspnet_path_norm(s, norm) : -1;
            if (nr == -2) {
                snprintf(msg, mn, "out of memory reading the entry");
                rc = KPRCH_E_CONFIG;
            } else if (nr != 0 || norm->n == 0) {
                snprintf(msg, mn, "entry path is not a file path (empty, ., .. or control characters)");
                rc = KPRCH_E_NOTFOUND;
            }
        }
    }
    yyjson_doc_free(doc);
    return rc;
}

int stream_url(const korvalin_io *, const char *settings_json, const char *entry_json, result *r)
{
    op s(r);
    if (int rc = s.begin(nullptr, settings_json, P_ENTRY, entry_json, T_NONE))
        return rc;
    size_t len = 0;
    bool has_auth = false;
    char *body = answer(&s.url, &s.c.root, &len, &has_auth);
    if (!body)
        return s.fail(KPRCH_E_PROTOCOL, oom_msg);
    r->body = body;
    r->free_body = free_wiped;
    r->full = full_json(&s.url, has_auth);
    r->code = KPRCH_OK;
    return KPRCH_OK;
}

} // namespace kpops
