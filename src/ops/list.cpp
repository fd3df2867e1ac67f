// Folder listing: one folder's listing page becomes its items, with the page description in the full
// document of the result channel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

constexpr const char *oom_msg = "out of memory building the listing JSON";

// Resets b to the concatenation of a, b2 and c (any may be empty). 0 or -1.
int set3(kpaspnet_buf *b, const char *a, const char *b2, const char *c)
{
    b->n = 0;
    return kpaspnet_buf_adds(b, a) || kpaspnet_buf_adds(b, b2) || kpaspnet_buf_adds(b, c) ? -1 : 0;
}

yyjson_mut_val *item_json(yyjson_mut_doc *d, const kpdlp_entry *e, const kpaspnet_buf *path,
                          const kpaspnet_buf *url)
{
    yyjson_mut_val *o = yyjson_mut_obj(d);
    if (!o)
        return nullptr;
    bool ok = yyjson_mut_obj_add_strcpy(d, o, "name", e->name) &&
              yyjson_mut_obj_add_strncpy(d, o, "path", path->p, path->n) &&
              yyjson_mut_obj_add_bool(d, o, "folder", e->is_dir != 0) &&
              yyjson_mut_obj_add_int(d, o, "size", e->size) &&
              yyjson_mut_obj_add_int(d, o, "mtime_ms", e->mtime_ms) &&
              yyjson_mut_obj_add_strncpy(d, o, "url", url->p, url->n);
    return ok ? o : nullptr;
}

// The full document's root: op, code, folder, the page description and items.
bool fill_full(op *s, yyjson_mut_val *fo, yyjson_mut_val *items)
{
    if (!yyjson_mut_obj_add_str(s->f, fo, "op", "list") || !yyjson_mut_obj_add_int(s->f, fo, "code", 0) ||
        !yyjson_mut_obj_add_strncpy(s->f, fo, "folder", s->norm.p, s->norm.n))
        return false;
    // A description with a member missing means memory ran out: never publish half a document.
    return add_page_meta(s->f, fo, &s->p, s->tx.http != nullptr) && yyjson_mut_obj_add_val(s->f, fo, "items", items);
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

yyjson_mut_val *items_json(yyjson_mut_doc *d, const page *p, const char *norm)
{
    yyjson_mut_val *arr = yyjson_mut_arr(d);
    if (!arr)
        return nullptr;
    kpaspnet_buf path = {}, url = {};
    bool ok = true;
    for (size_t i = 0; ok && i < p->L.count; i++) {
        const kpdlp_entry *e = &p->L.entries[i];
        char *enc = korvalin_percent_encode(e->name);
        ok = enc && set3(&path, norm, "/", e->name) == 0 && set3(&url, p->dir, enc, e->is_dir ? "/" : "") == 0;
        free(enc);
        yyjson_mut_val *o = ok ? item_json(d, e, &path, &url) : nullptr;
        ok = o && yyjson_mut_arr_append(arr, o);
    }
    kpaspnet_buf_free(&path);
    kpaspnet_buf_free(&url);
    return ok ? arr : nullptr;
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
        msgf(msg, sizeof msg, "GET %s: the server answered with the listing of another folder (Index of %.*s)",
             red, (int)kpbase::utf8_prefix(ip, 200), ip);
        return s.fail(KPRCH_E_PROTOCOL, msg);
    }

    yyjson_mut_val *o, *fo;
    // The items are built once; the answer takes a copy rather than encoding every name again.
    yyjson_mut_val *fitems = s.open_docs(true, &o, &fo) ? items_json(s.f, &s.p, s.norm.p) : nullptr;
    yyjson_mut_val *items = fitems ? yyjson_mut_val_mut_copy(s.d, fitems) : nullptr;
    if (!items || !yyjson_mut_obj_add_val(s.d, o, "items", items) || !fill_full(&s, fo, fitems))
        return s.fail(KPRCH_E_PROTOCOL, oom_msg);
    return s.answer(oom_msg);
}

} // namespace kpops
