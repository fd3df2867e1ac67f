// Folder listing: one folder's listing page becomes its items, with the page description in the full
// document of the result channel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

constexpr const char *oom_msg = "out of memory building the listing JSON";

// The full document without its items: op, code, folder and the page description.
bool fill_full(op *s, yyjson_mut_val *fo)
{
    yyjson_mut_doc *f = s->d;
    // A description with a member missing means memory ran out: never publish half a document.
    return yyjson_mut_obj_add_str(f, fo, "op", "list") && yyjson_mut_obj_add_int(f, fo, "code", 0) &&
           yyjson_mut_obj_add_strncpy(f, fo, "folder", s->norm.p, s->norm.n) &&
           add_page_meta(f, fo, &s->p, s->tx.http != nullptr);
}

} // namespace

int same_folder(const char *index_path, const char *norm)
{
    size_t n = strlen(index_path);
    while (n > 0 && index_path[n - 1] == '/')
        n--;
    size_t k = strlen(norm);
    return n >= k && memcmp(index_path + n - k, norm, k) == 0;
}

int list(const korvalin_io *io, const char *settings_json, const char *folder_id, result *r)
{
    op s(r);
    if (int rc = s.begin(io, settings_json, P_FOLDER, folder_id, T_V1))
        return rc;
    char msg[512];
    if (int rc = get_page(&s.tx, s.url.p, s.c.date_hint, &s.p, msg, sizeof msg))
        return s.fail(rc, msg);

    const char *ip = s.p.L.index_path;
    if (s.norm.n > 0 && ip && !same_folder(ip, s.norm.p)) {
        char red[512];
        kpaspnet_redact(s.url.p, red, sizeof red);
        msgf(msg, sizeof msg, "GET %s: the server answered with the listing of another folder (Index of %.*s)", red,
             (int)kpaspnet_utf8_whole(ip, strnlen(ip, 200)), ip);
        return s.fail(KPRCH_E_PROTOCOL, msg);
    }

    // The items are written once, as text, after the description: the answer is the same text from
    // its "items" member on, so one document serves both.
    yyjson_mut_val *fo;
    char *meta = s.open_docs(false, &fo, nullptr) && fill_full(&s, fo) ? yyjson_mut_write(s.d, 0, nullptr) : nullptr;
    kpaspnet_buf full = s.p.spare;
    s.p.spare = kpaspnet_buf{};
    size_t mn = meta ? strlen(meta) : 0;
    bool ok = meta && kpaspnet_buf_add(&full, meta, mn - 1) == 0 && kpaspnet_buf_adds(&full, ",") == 0;
    size_t at = full.n;
    ok = ok && kpaspnet_buf_adds(&full, "\"items\":") == 0 && items_text(&full, &s.p, s.norm.p) &&
         kpaspnet_buf_add(&full, "}", 1) == 0;
    free(meta);
    if (!ok) {
        kpaspnet_buf_free(&full);
        return s.fail(KPRCH_E_PROTOCOL, oom_msg);
    }
    r->full = full.p;
    r->body_at = at;
    r->code = KPRCH_OK;
    return KPRCH_OK;
}

} // namespace kpops
