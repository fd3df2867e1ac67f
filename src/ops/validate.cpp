// Validate: fetch and parse the root listing, probe the first file with a one-byte range request, and
// answer with the settings to store.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kpops.h"

namespace kpops {

namespace {

constexpr const char *oom_msg = "out of memory";

// The file to probe: the first non-empty file in listing order (an unknown size qualifies).
const kpdlp_entry *probe_file(const kpdlp_listing *L)
{
    for (size_t i = 0; i < L->count; i++)
        if (!L->entries[i].is_dir && L->entries[i].size != 0)
            return &L->entries[i];
    return nullptr;
}

// The URL is worth storing anew only after a chain of permanent moves to another directory of the same
// origin (or its https upgrade), and never for a URL with credentials, whose origin they were meant for.
int url_rewrite(const op *s)
{
    const char *base = s->c.root.base;
    const char *dir = s->p.dir;
    return s->p.resp.redirects >= 1 && s->p.resp.permanent && !s->c.root.user && strcmp(dir, base) != 0 &&
           (kpaspnet_same_origin(base, dir) || kpaspnet_is_https_upgrade(base, dir));
}

// The day/month order the page settled by itself, "dmy" or "mdy"; NULL when hinted or not settled.
const char *stored_order(const kpdlp_listing *L)
{
    bool settled = L->date_order == KPDLP_DATE_DMY || L->date_order == KPDLP_DATE_MDY;
    return settled && !L->date_hinted ? order_name(L->date_order) : nullptr;
}

bool fill_answer(op *s, yyjson_mut_val *o, int rewrite)
{
    yyjson_mut_doc *d = s->d;
    if (!yyjson_mut_obj_add_str(d, o, "RuntimeType", "ASPNET"))
        return false;
    if (!s->c.has_id) {
        char guid[37];
        kpaspnet_guid(guid);
        if (!yyjson_mut_obj_add_strcpy(d, o, "ID", guid))
            return false;
    }
    if (rewrite && !yyjson_mut_obj_add_strcpy(d, o, "URL", s->p.dir))
        return false;
    const char *order = stored_order(&s->p.L);
    return !order || yyjson_mut_obj_add_str(d, o, "DateOrder", order);
}

yyjson_mut_val *range_json(yyjson_mut_doc *f, const probe_r *pr, const kpdlp_entry *file)
{
    yyjson_mut_val *rg = yyjson_mut_obj(f);
    bool ok = rg && yyjson_mut_obj_add_str(f, rg, "verdict", pr->verdict) &&
              (!file || yyjson_mut_obj_add_strcpy(f, rg, "file", file->name)) &&
              yyjson_mut_obj_add_int(f, rg, "http", pr->http) && yyjson_mut_obj_add_int(f, rg, "size", pr->size) &&
              (!pr->note[0] || yyjson_mut_obj_add_strcpy(f, rg, "note", pr->note));
    return ok ? rg : nullptr;
}

bool fill_report(op *s, yyjson_mut_val *fo, yyjson_mut_val *o, const probe_r *pr, const kpdlp_entry *file, int rewrite)
{
    yyjson_mut_doc *f = s->f;
    // A description with a member missing means memory ran out: never publish half a document.
    if (!yyjson_mut_obj_add_str(f, fo, "op", "validate") || !yyjson_mut_obj_add_int(f, fo, "code", 0) ||
        !add_page_meta(f, fo, &s->p, s->tx.http != nullptr) ||
        !yyjson_mut_obj_add_bool(f, fo, "url_rewritten", rewrite != 0))
        return false;
    yyjson_mut_val *rg = range_json(f, pr, file);
    yyjson_mut_val *settings = yyjson_mut_val_mut_copy(f, o);
    return rg && settings && yyjson_mut_obj_add_val(f, fo, "range", rg) &&
           yyjson_mut_obj_add_val(f, fo, "settings", settings);
}

} // namespace

void range_probe(const kpaspnet_tx *tx, const char *url, probe_r *pr)
{
    memset(pr, 0, sizeof *pr);
    pr->size = -1;
    if (!tx->http) {
        pr->verdict = "unverified";
        snprintf(pr->note, sizeof pr->note, "korvalin_io v1 carries no Range header");
        return;
    }
    pr->tried = 1;
    kpaspnet_resp r;
    if (kpaspnet_fetch(tx, url, 1, 64, &r) != 0) {
        pr->verdict = "failed";
        msgf(pr->note, sizeof pr->note, "%s", r.err);
    } else if (r.code == 206 && r.cr_start == 0 && r.cr_end >= 0) {
        pr->verdict = "verified";
        pr->http = 206;
        pr->size = r.cr_total;
    } else if (r.code == 206) {
        pr->verdict = "failed";
        pr->http = 206;
        snprintf(pr->note, sizeof pr->note, "206 without a usable Content-Range");
    } else if (r.code == 200) {
        pr->verdict = "ignored";
        pr->http = 200;
        pr->size = r.content_length;
        snprintf(pr->note, sizeof pr->note, "the server ignores Range: seeking will re-download from byte 0");
    } else {
        pr->verdict = "failed";
        pr->http = r.code;
        snprintf(pr->note, sizeof pr->note, "HTTP %ld", r.code);
    }
    kpaspnet_resp_free(&r);
}

int validate(const korvalin_io *io, const char *settings_json, result *r)
{
    op s(r);
    if (int rc = s.begin(io, settings_json, P_ROOT, nullptr, T_V1))
        return rc;
    char msg[512];
    if (int rc = get_page(&s.tx, s.target(), s.c.date_hint, &s.p, msg, sizeof msg))
        return s.fail(rc, msg);

    probe_r pr;
    const kpdlp_entry *file = probe_file(&s.p.L);
    if (file) {
        char *enc = korvalin_percent_encode(file->name);
        kpaspnet_buf furl{};
        bool ok = enc && kpaspnet_buf_adds(&furl, s.p.dir) == 0 && kpaspnet_buf_adds(&furl, enc) == 0;
        free(enc);
        if (ok)
            range_probe(&s.tx, furl.p, &pr);
        kpaspnet_buf_free(&furl);
        if (!ok)
            return s.fail(KPRCH_E_PROTOCOL, oom_msg);
    } else {
        memset(&pr, 0, sizeof pr);
        pr.verdict = "no-file";
        pr.size = -1;
        snprintf(pr.note, sizeof pr.note, "the root lists no file to probe");
    }
    int rewrite = url_rewrite(&s);

    yyjson_mut_val *o, *fo;
    if (!s.open_docs(true, &o, &fo) || !fill_answer(&s, o, rewrite) || !fill_report(&s, fo, o, &pr, file, rewrite))
        return s.fail(KPRCH_E_PROTOCOL, oom_msg);
    return s.answer(oom_msg);
}

} // namespace kpops
