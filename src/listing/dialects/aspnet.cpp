// The ASP.NET directory-browsing table: rows classed "file" or "directory", cells classed "name",
// "length" and "modified". The entry name is the link text of the name cell (the server HTML-encodes it
// and never percent-encodes), so no URL is resolved for this dialect.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dialects/dialect.h"
#include "values/values.h"

namespace kpdlp {

namespace {

// Cell roles (the byte classes already own the C_ names).
enum { CR_NONE = 0, CR_NAME = 1, CR_LENGTH = 2, CR_MODIFIED = 3 };

// Size and date cells are short; a longer text is cut rather than grown without bound.
constexpr size_t k_cell_max = 4096;

struct arow {
    int in_row, row_dir, cell, in_a, over;
    size_t name_lim; // raw bytes of the name text: every decoded byte may cost up to 10 raw ones
    sbuf name, length, mod;
};

void arow_free(arow *r)
{
    sb_free(&r->name);
    sb_free(&r->length);
    sb_free(&r->mod);
}

bool plain(const sbuf *b) { return plain_text(b->p, b->n); }

// Decodes a collected text; an empty text decodes to "". NULL when memory runs out.
char *decode(const sbuf *b, int *bad)
{
    if (bad)
        *bad = 0;
    if (!plain(b))
        return kpdlp_html_decode(b->p, b->n, bad);
    char *s = (char *)malloc(b->n + 1);
    if (s) {
        if (b->n)
            memcpy(s, b->p, b->n);
        s[b->n] = 0;
    }
    return s;
}

// The byte count of a collected text, or -1; -2 when memory runs out decoding it.
long long text_size(const sbuf *b)
{
    if (plain(b))
        return kpdlp_parse_size(b->p ? b->p : "", b->n);
    char *t = decode(b, nullptr);
    if (!t)
        return -2;
    long long v = kpdlp_parse_size(t, strlen(t));
    free(t);
    return v;
}

int emit_row(pctx *c, arow *r)
{
    char *name = nullptr;
    if (!r->over) {
        int bad = 0;
        if (!(name = decode(&r->name, &bad)))
            return KPDLP_E_OOM;
        size_t n = strlen(name);
        if (r->row_dir && n && name[n - 1] == '/')
            name[n - 1] = '\0';
        // A NUL byte of the page would end the name early and name another file: it fails the name
        // check like any control byte.
        if (bad || (r->name.n && memchr(r->name.p, '\0', r->name.n))) {
            free(name);
            name = nullptr;
        }
    }
    long long size = r->row_dir ? -1 : text_size(&r->length);
    if (size == -2) {
        free(name);
        return KPDLP_E_OOM;
    }
    char *date = nullptr;
    if (r->mod.n && !(date = decode(&r->mod, nullptr))) {
        free(name);
        return KPDLP_E_OOM;
    }
    return add_entry(c, name, r->row_dir, size, date);
}

void start_row(arow *r, bool file, bool dir)
{
    r->in_row = 1;
    r->row_dir = dir && !file;
    r->cell = CR_NONE;
    r->in_a = 0;
    r->over = 0;
    r->name.n = r->length.n = r->mod.n = 0;
}

int cell_role(const tok *t)
{
    const char *v;
    size_t vn;
    if (!get_attr(t, "class", &v, &vn))
        return CR_NONE;
    if (class_has(v, vn, "name"))
        return CR_NAME;
    if (class_has(v, vn, "length"))
        return CR_LENGTH;
    if (class_has(v, vn, "modified"))
        return CR_MODIFIED;
    return CR_NONE;
}

int row_text(arow *r, const tok *t)
{
    int rc = 0;
    if (r->cell == CR_NAME && r->in_a)
        rc = sb_add_lim(&r->name, t->s, t->n, r->name_lim, &r->over);
    else if (r->cell == CR_LENGTH)
        rc = sb_add_lim(&r->length, t->s, t->n, k_cell_max, nullptr);
    else if (r->cell == CR_MODIFIED)
        rc = sb_add_lim(&r->mod, t->s, t->n, k_cell_max, nullptr);
    return rc ? KPDLP_E_OOM : 0;
}

// One token inside a row that it does not end.
int row_token(arow *r, const tok *t)
{
    if (t->type == T_OPEN && tag_eq(t, "td")) {
        r->cell = cell_role(t);
        r->in_a = 0;
    } else if (t->type == T_OPEN && tag_eq(t, "a"))
        r->in_a = r->cell == CR_NAME;
    else if (t->type == T_CLOSE && tag_eq(t, "td"))
        r->cell = CR_NONE;
    else if (t->type == T_CLOSE && tag_eq(t, "a"))
        r->in_a = 0;
    else if (t->type == T_TEXT)
        return row_text(r, t);
    return 0;
}

int scan_rows(pctx *c, arow *r, const char *html, size_t len)
{
    lexer L = page_lexer(c, html, len);
    tok t;
    c->ended_inside = 1;
    for (;;) {
        next_tok(&L, &t);
        follow_listing(&c->ended_inside, &t, "table");
        if (r->in_row && ends_row(&t, true)) {
            int rc = emit_row(c, r);
            if (rc)
                return rc;
            r->in_row = 0;
        }
        if (t.type == T_EOF)
            return 0;
        if (t.type == T_OPEN && tag_eq(&t, "tr")) {
            const char *v;
            size_t vn;
            if (get_attr(&t, "class", &v, &vn)) {
                bool file = class_has(v, vn, "file"), dir = class_has(v, vn, "directory");
                if (file || dir)
                    start_row(r, file, dir);
            }
            continue;
        }
        if (r->in_row) {
            int rc = row_token(r, &t);
            if (rc)
                return rc;
        }
    }
}

} // namespace

namespace {

int read_aspnet(pctx *c, const char *html, size_t len, int *)
{
    arow r{};
    size_t mn = c->lim->max_name;
    r.name_lim = mn > (SIZE_MAX - 16) / 10 ? SIZE_MAX : mn * 10 + 16;
    begin_rows(c);
    int rc = end_rows(c, scan_rows(c, &r, html, len));
    arow_free(&r);
    return rc;
}

} // namespace

namespace {

bool aspnet_claims(const marks *m) { return m->tr_filedir || (m->table_index && m->section_main); }

} // namespace

extern const dialect dialect_aspnet = {
    KPDLP_ASPNET, "aspnet", nullptr, aspnet_claims, {{read_aspnet, KPDLP_V_TABLE, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
