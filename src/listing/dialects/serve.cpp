// npm serve: one line of HTML; the entries are the links of ul#files:
//   <li> <a href="&#47;dir&#47;name" title="name" class="file txt">name</a> </li>
//   <li> <a href="&#47;dir&#47;sub&#47;" title="sub&#47;" class="folder ">sub&#47;</a> </li>
// plus the parent link, classed "directory". The href holds "#", "%" and "?" raw, so names come from the
// title. serve escapes & < > " ' / as &#38; &#60; &#62; &#34; &#39; &#47; but leaves an "&" alone where
// it already starts a reference ("&amp;x" stays as written), so only those six references are its own:
// they are decoded, every other "&" is a byte of the name. A name that itself holds one of the six (the
// name "&#38;x" is written as "&#38;x", like the name "&x") cannot be told apart and reads decoded.
// Names only.
#include <stdlib.h>
#include <string.h>

#include "layouts/layouts.h"
#include "dialects/shared.h"

namespace kpdlp {

namespace {

// serve's own references and the bytes they stand for.
struct sref {
    char text[6];
    char byte;
};
constexpr sref k_refs[] = {{"&#38;", '&'}, {"&#60;", '<'},  {"&#62;", '>'},
                           {"&#34;", '"'}, {"&#39;", '\''}, {"&#47;", '/'}};

char serve_ref(const char *p, const char *e)
{
    if (e - p < 5)
        return 0;
    for (const sref &r : k_refs)
        if (memcmp(p, r.text, 5) == 0)
            return r.byte;
    return 0;
}

// The title decoded by serve's rule into a new string (caller frees); NULL when memory runs out.
char *serve_decode(const char *s, size_t n)
{
    char *o = (char *)malloc(n + 1);
    if (!o)
        return nullptr;
    size_t w = 0;
    for (const char *p = s, *e = s + n; p < e;) {
        char b = *p == '&' ? serve_ref(p, e) : 0;
        o[w++] = b ? b : *p;
        p += b ? 5 : 1;
    }
    o[w] = 0;
    return o;
}

int serve_link(pctx *c, const tok *t)
{
    const char *v, *ti;
    size_t vn, tn;
    if (!get_attr(t, "class", &v, &vn))
        return 0;
    bool folder = class_has(v, vn, "folder");
    if (!folder && !class_has(v, vn, "file")) {
        c->out->skipped++; // the parent link
        return 0;
    }
    if (!get_attr(t, "title", &ti, &tn) || memchr(ti, 0, tn)) {
        c->out->rejected++;
        return 0;
    }
    char *name = serve_decode(ti, tn);
    if (!name)
        return KPDLP_E_OOM;
    size_t nn = strlen(name);
    if (nn > 1 && name[nn - 1] == '/')
        name[nn - 1] = 0;
    return add_entry(c, name, folder, -1, nullptr);
}

} // namespace

namespace {

int read_serve(pctx *c, const char *html, size_t len, int *)
{
    lexer lx{html, html + len, c->hook, c->hook_arg};
    tok t;
    int in_files = 0;
    c->ended_inside = 1;
    for (next_tok(&lx, &t); t.type != T_EOF; next_tok(&lx, &t)) {
        follow_listing(&c->ended_inside, &t, "ul");
        if (t.type == T_OPEN && tag_is(&t, "ul"))
            in_files = attr_eq(&t, "id", "files");
        else if (t.type == T_CLOSE && tag_is(&t, "ul"))
            in_files = 0;
        else if (in_files && t.type == T_OPEN && tag_is(&t, "a")) {
            int rc = serve_link(c, &t);
            if (rc)
                return rc;
        }
    }
    return 0;
}

} // namespace

namespace {

bool serve_owns(const page_head *h)
{
    return title_starts(h, lit_of("Files within ")) && head_holds(h, lit_of("<ul id=\"files\">"));
}

} // namespace

extern const dialect dialect_serve = {
    KPDLP_SERVE, "serve", serve_owns, nullptr, {{read_serve, KPDLP_V_LIST, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
