// nginx's autoindex in its two data formats, told by their first bytes (the parser sees no content type).
//
// JSON (autoindex_format json): an array of objects, members in any order:
//   [
//   { "name":"sub", "type":"directory", "mtime":"Mon, 07 Jun 2021 08:09:10 GMT" },
//   { "name":"a \"b\".txt", "type":"file", "mtime":"Sun, 02 Feb 2020 02:02:02 GMT", "size":137 }
//   ]
// Names are JSON strings (\" \\ \/ \b \f \n \r \t \uXXXX with surrogate pairs); sizes exact; times to the
// second in GMT. Any other member value (number, string, true, false, null) is skipped.
//
// XML (autoindex_format xml):
//   <?xml version="1.0"?>
//   <list>
//   <directory mtime="2021-06-07T08:09:10Z">sub</directory>
//   <file mtime="2020-02-02T02:02:02Z" size="137">a &amp; b.txt</file>
//   </list>
// One element per line; "other" (neither folder nor regular file) reads as a file. Names escaped for XML
// (&amp; &lt; &gt; &quot;); sizes exact; times to the second in UTC.
//
// A document that breaks off or stops following its grammar ends the reading there; the broken object
// counts as rejected.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dialects/shared.h"
#include "values/json.h"
#include "values/values.h"

namespace kpdlp {

/***  JSON  ***/

namespace {

struct jrow {
    jstr name, type, mtime;
    const char *size;
    size_t sn;
    bool has_name;
};

bool key_is(const jstr &k, const char *w) { return !k.esc && k.n == strlen(w) && memcmp(k.s, w, k.n) == 0; }

bool member(jin &J, jrow *r)
{
    jstr k, v;
    jws(J);
    if (!jstring(J, &k) || !jtake(J, ':'))
        return false;
    jws(J);
    if (J.p < J.e && *J.p == '"') {
        if (!jstring(J, &v))
            return false;
        if (key_is(k, "name")) {
            r->name = v;
            r->has_name = true;
        } else if (key_is(k, "type"))
            r->type = v;
        else if (key_is(k, "mtime"))
            r->mtime = v;
        return true;
    }
    jstr b;
    if (!jbare(J, &b, false))
        return false;
    if (key_is(k, "size")) {
        r->size = b.s;
        r->sn = b.n;
    }
    return true;
}

int json_row(pctx *c, const jrow &r)
{
    if (!r.has_name) {
        c->out->rejected++;
        return 0;
    }
    bool dir = key_is(r.type, "directory");
    long long size = dir || !r.size ? -1 : plain_count(r.size, r.sn);
    const char *d = r.mtime.esc ? nullptr : r.mtime.s;
    size_t dn = d ? r.mtime.n : 0;
    if (d)
        drop_weekday(&d, &dn);
    if (!r.name.esc)
        return add_text_entry(c, r.name.s, r.name.n, NAME_RAW, dir, size, d, dn);
    sbuf name{};
    name.max = SIZE_MAX;
    bool oom = false;
    int rc = jdecode(r.name, &name, &oom) ? add_text_entry(c, name.p, name.n, NAME_RAW, dir, size, d, dn)
             : oom                        ? KPDLP_E_OOM
                                          : (c->out->rejected++, 0);
    sb_free(&name);
    return rc;
}

// One object at J.p; false (nothing added) when it breaks off.
bool object(jin &J, jrow *r)
{
    *r = jrow{};
    if (!jtake(J, '{'))
        return false;
    jws(J);
    if (J.p < J.e && *J.p == '}') {
        J.p++;
        return true;
    }
    do {
        if (!member(J, r))
            return false;
    } while (jtake(J, ','));
    return jtake(J, '}');
}

// 1 when the document's last byte but white space is not the "]" that closes nginx's array: it was cut
// off inside the array (a broken row of a complete document is only rejected).
int array_unclosed(const char *html, size_t len)
{
    jin J{html, html + len};
    while (J.e > J.p && (J.e[-1] == ' ' || J.e[-1] == '\t' || J.e[-1] == '\n' || J.e[-1] == '\r'))
        J.e--;
    return J.e == J.p || J.e[-1] != ']';
}

} // namespace

namespace {

int read_nginx_json(pctx *c, const char *html, size_t len, int *)
{
    jin J{html, html + len};
    if (!jtake(J, '['))
        return 0;
    jws(J);
    if (J.p < J.e && *J.p == ']')
        return 0;
    for (;;) {
        jrow r;
        if (!object(J, &r)) {
            c->out->rejected++;
            c->ended_inside = array_unclosed(html, len);
            return 0;
        }
        int rc = json_row(c, r);
        if (rc)
            return rc;
        if (!jtake(J, ',')) {
            c->ended_inside = !jtake(J, ']') && array_unclosed(html, len);
            return 0;
        }
    }
}

} // namespace

/***  XML  ***/

namespace {

struct xtag {
    const char *name;
    size_t n;
    int dir;
};
// nginx writes "other" for what is neither a folder nor a regular file (a socket, a device): a file here.
constexpr xtag k_xtags[] = {{"directory", 9, 1}, {"file", 4, 0}, {"other", 5, 0}};

// Reads the attributes name="value" of the tag text [p, gt), taking mtime and size. nginx writes them
// plainly: one space before each, values in double quotes that hold no quote. False for anything else.
bool xattrs(const char *p, const char *gt, const char **mt, size_t *mn, const char **sz, size_t *sn)
{
    while (p < gt) {
        if (*p != ' ')
            return false;
        p++;
        const char *eq = (const char *)memchr(p, '=', (size_t)(gt - p));
        if (!eq || gt - eq < 2 || eq[1] != '"')
            return false;
        const char *v = eq + 2, *q = (const char *)memchr(v, '"', (size_t)(gt - v));
        if (!q)
            return false;
        if (eq - p == 5 && memcmp(p, "mtime", 5) == 0)
            *mt = v, *mn = (size_t)(q - v);
        else if (eq - p == 4 && memcmp(p, "size", 4) == 0)
            *sz = v, *sn = (size_t)(q - v);
        p = q + 1;
    }
    return true;
}

// One line without its line end: an element of the list, or something else (a rejected row).
int xml_line(pctx *c, const char *p, const char *e)
{
    const xtag *t = nullptr;
    for (const xtag &k : k_xtags)
        if ((size_t)(e - p) > k.n + 1 && p[0] == '<' && memcmp(p + 1, k.name, k.n) == 0 &&
            (p[k.n + 1] == ' ' || p[k.n + 1] == '>'))
            t = &k;
    const char *gt = t ? (const char *)memchr(p, '>', (size_t)(e - p)) : nullptr;
    // The element closes at the line's end: "</" name ">".
    const char *close = e - (t ? t->n + 3 : 0);
    if (!gt || close < gt + 1 || close[0] != '<' || close[1] != '/' || memcmp(close + 2, t->name, t->n) != 0 ||
        e[-1] != '>') {
        c->out->rejected++;
        return 0;
    }
    const char *mt = nullptr, *sz = nullptr;
    size_t mn = 0, sn = 0;
    if (!xattrs(p + 1 + t->n, gt, &mt, &mn, &sz, &sn)) {
        c->out->rejected++;
        return 0;
    }
    return add_text_entry(c, gt + 1, (size_t)(close - gt - 1), NAME_HTML, t->dir, sz ? plain_count(sz, sn) : -1, mt,
                          mn);
}

} // namespace

namespace {

int read_nginx_xml(pctx *c, const char *html, size_t len, int *)
{
    const char *e = html + len;
    const char *p = (const char *)memmem(html, len, "<list>", 6);
    if (!p)
        return 0;
    // Lines that run out before "</list>" are a document cut off inside it.
    c->ended_inside = 1;
    return each_line(p + 6, e, [c](const char *s, const char *le) {
        const char *end = le > s && le[-1] == '\r' ? le - 1 : le;
        if (end - s >= 7 && memcmp(s, "</list>", 7) == 0) {
            c->ended_inside = 0;
            return k_lines_done;
        }
        return end > s ? xml_line(c, s, end) : 0;
    });
}

} // namespace

namespace {

// nginx opens its array with "[" and every object with { "name":" ; an empty folder is "[\r\n]".
bool json_owns(const page_head *h)
{
    const char *p = skip_ws(h->p, h->e), *e = h->e;
    if (p == e || *p != '[')
        return false;
    p = skip_ws(p + 1, e);
    return starts(p, e, lit_of("]")) || starts(p, e, lit_of("{ \"name\":\""));
}

bool xml_owns(const page_head *h)
{
    constexpr lit decl = lit_of("<?xml version=\"1.0\"?>");
    return starts(h->p, h->e, decl) && starts(skip_ws(h->p + decl.n, h->e), h->e, lit_of("<list>"));
}

} // namespace

extern const dialect dialect_nginx_json = {
    KPDLP_NGINX_JSON, "nginx-json", json_owns, nullptr, {{read_nginx_json, KPDLP_V_JSON, nullptr, SETTLES_ALWAYS}},
    nullptr};
extern const dialect dialect_nginx_xml = {
    KPDLP_NGINX_XML, "nginx-xml", xml_owns, nullptr, {{read_nginx_xml, KPDLP_V_XML, nullptr, SETTLES_ALWAYS}}, nullptr};

} // namespace kpdlp
