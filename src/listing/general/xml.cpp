// XML listings of servers without a reader of their own: a document whose root element holds one element
// per entry, its name and values in attributes, in child elements or in its own text.
//
// Documents (after an XML declaration; a root element named html is XHTML, read as HTML):
//   <list><directory mtime="2021-06-07T08:09:10Z">sub</directory>        an entry's own text is its name;
//         <file mtime="..." size="137">a &amp; b.txt</file></list>       its element's name tells a folder
//   <files><entry name="a.txt" size="12" type="file"/></files>          attributes as the members
//   <listing><item><name>a.txt</name><size>12</size></item></listing>   child elements as the members
// Entries: elements named file, directory, dir, folder, entry or item, or any element with a name-like
// attribute, at any depth inside an element named as a listing (list, listing, files, entries, items,
// contents, children, directory, dir, folder: an item of a feed is no entry); an entry inside an entry
// belongs to a subfolder and is skipped.
// Members: attributes and child elements named as the keys of the JSON listings (general/json.cpp: name,
// size, mtime, type, isdir and their kin, compared without case, "_", "-" or a namespace prefix); the
// first of each kind counts. The own text is the name only of an element named so, with no name member
// and no child element; white space around it that holds a line break is indentation, not the name's.
// Names and values are decoded as XML (&amp; &lt; &gt; &quot; &apos; and numeric references). Folders:
// the element named directory, dir or folder, or a type ("directory", "dir", "folder"; "file" a file) or
// isdir ("true", "false") member. Sizes are exact counts or -1; times are texts the date reader knows.
// A root element named as a listing that holds nothing is an empty folder. A document whose root does not close is cut;
// one nesting deeper than k_depth is no listing of ours. CDATA sections are not read.
#include <stdlib.h>
#include <string.h>

#include "general/general.h"
#include "values/values.h"

namespace kpdlp {

namespace {

constexpr int k_depth = 32; // no listing nests deeper; a document that does is refused, not half read

enum { R_OTHER, R_ROOT, R_ENTRY, R_MEMBER, R_INNER };

struct xframe {
    const char *name; // the tag name as written, for its closing tag
    size_t nn;
    int role;     // R_
    int kind;     // K_ of a member
    bool listing; // named as a listing: the entries stand inside such an element
};

// One entry being read: raw values (entities not decoded), each the first of its kind.
struct xentry {
    sbuf name, size, time, own;
    bool has_name, has_size, has_time;
    bool worded;  // its element is named as an entry: its own text may be the name
    int dir;      // -1 not said, else 0 or 1
    int type_dir; // what its element's name says: -1, 0 or 1
    int children; // child elements
    bool oom;
};

struct xreader {
    pctx *c;
    xframe st[k_depth];
    int depth;
    bool root_seen, root_closed, root_listing, root_filled, deep;
    size_t named;
    xentry e;
    sbuf val; // the text of the member element being read
};

// The local name of a tag: the part after a namespace prefix.
void local_name(const char **s, size_t *n)
{
    const char *c = (const char *)memrchr(*s, ':', *n);
    if (c) {
        *n -= (size_t)(c + 1 - *s);
        *s = c + 1;
    }
}

bool word_in(const char *s, size_t n, const char *const *w, size_t nw)
{
    for (size_t i = 0; i < nw; i++)
        if (ci_eqn(s, n, w[i]))
            return true;
    return false;
}

// What an element's name says of an entry: -1 no entry word, 0 a file, 1 a folder, 2 an entry of either.
int entry_word(const char *s, size_t n)
{
    static const char *const dirs[] = {"directory", "dir", "folder"};
    if (word_in(s, n, dirs, 3))
        return 1;
    if (ci_eqn(s, n, "file"))
        return 0;
    static const char *const any[] = {"entry", "item"};
    return word_in(s, n, any, 2) ? 2 : -1;
}

bool listing_root(const char *s, size_t n)
{
    static const char *const w[] = {"list",     "listing",  "files",     "entries", "items",
                                    "contents", "children", "directory", "dir",     "folder"};
    return word_in(s, n, w, sizeof w / sizeof w[0]);
}

// Calls f(kind, attr) for each attribute of the tag named as a member (a namespace prefix dropped) until
// f returns true; whether one did.
template <class F> bool each_member(const tok *t, F f)
{
    if (!t->a)
        return false;
    const char *p = t->a, *e = t->a + t->an;
    attr at;
    while (next_attr(&p, e, &at)) {
        const char *k = at.name;
        size_t kn = at.nn;
        local_name(&k, &kn);
        if (kn && f(member_kind(k, kn), at))
            return true;
    }
    return false;
}

// Whether the tag has an attribute whose name is a name member's.
bool named_by_attr(const tok *t)
{
    return each_member(t, [](int kind, const attr &) { return kind == K_NAME; });
}

// A member's raw value v (vn bytes) of kind into the entry, unless one of its kind came first.
void take_member(xentry &e, int kind, const char *v, size_t vn)
{
    auto set = [&](sbuf *b, bool *has) {
        if (*has)
            return;
        *has = true;
        b->n = 0;
        e.oom |= sb_add(b, v, vn) != 0;
    };
    switch (kind) {
    case K_NAME:
        if (vn)
            set(&e.name, &e.has_name);
        break;
    case K_SIZE: set(&e.size, &e.has_size); break;
    case K_TIME:
    case K_TIME_MS: set(&e.time, &e.has_time); break;
    case K_TYPE:
        if (e.dir < 0) {
            static const char *const dirs[] = {"directory", "dir", "folder"};
            e.dir = word_in(v, vn, dirs, 3) ? 1 : ci_eqn(v, vn, "file") ? 0 : -1;
        }
        break;
    case K_ISDIR:
        if (e.dir < 0 && (ci_eqn(v, vn, "true") || ci_eqn(v, vn, "false")))
            e.dir = lc((unsigned char)v[0]) == 't';
        break;
    }
}

void begin_entry(xreader &R, const tok *t, int word)
{
    xentry &e = R.e;
    e.name.n = e.size.n = e.time.n = e.own.n = 0;
    e.has_name = e.has_size = e.has_time = e.oom = false;
    e.worded = word >= 0;
    e.type_dir = word == 0 || word == 1 ? word : -1;
    e.dir = -1;
    e.children = 0;
    each_member(t, [&e](int kind, const attr &at) {
        take_member(e, kind, at.v, at.vn);
        return false;
    });
}

// The decoded text of the raw value b into out: 0, or -1 when memory runs out.
int decoded(const sbuf &b, sbuf *out)
{
    out->n = 0;
    if (plain_text(b.p, b.n))
        return sb_add(out, b.p, b.n);
    char *d = kpdlp_html_decode(b.p, b.n, nullptr);
    int rc = d ? sb_add(out, d, strlen(d)) : -1;
    free(d);
    return rc;
}

// An element's own text without the indentation around it: white space that holds a line break.
void drop_indent(const char **s, size_t *n)
{
    size_t i = 0;
    while (i < *n && is_sp((unsigned char)(*s)[i]))
        i++;
    if (i && (memchr(*s, '\n', i) || memchr(*s, '\r', i))) {
        *s += i;
        *n -= i;
    }
    size_t j = *n;
    while (j && is_sp((unsigned char)(*s)[j - 1]))
        j--;
    if (j < *n && (memchr(*s + j, '\n', *n - j) || memchr(*s + j, '\r', *n - j)))
        *n = j;
}

int end_entry(xreader &R)
{
    xentry &e = R.e;
    if (e.oom)
        return KPDLP_E_OOM;
    const char *n = e.name.p;
    size_t nn = e.name.n;
    if (!e.has_name && e.worded && !e.children) {
        n = e.own.p;
        nn = e.own.n;
        drop_indent(&n, &nn);
    }
    if (!nn) {
        R.c->out->rejected++;
        return 0;
    }
    R.named++;
    int dir = e.dir >= 0 ? e.dir : e.type_dir > 0;
    long long size = -1;
    if (!dir && e.size.n) {
        if (decoded(e.size, &R.val))
            return KPDLP_E_OOM;
        long long v;
        if (classify_text(R.val.p, R.val.n, &v) & V_SIZE_EXACT)
            size = v;
    }
    if (e.time.n) {
        if (decoded(e.time, &R.val))
            return KPDLP_E_OOM;
        tidy_date(&R.val);
    } else
        R.val.n = 0;
    // The name's raw bytes stand in one of the entry's buffers, the date in val: the entry table copies both.
    return add_text_entry(R.c, n, nn, NAME_HTML, dir, size, R.val.n ? R.val.p : nullptr, R.val.n);
}

// The role of an element opened at the current depth.
int role_of(xreader &R, const tok *t, const char *ln, size_t lnn)
{
    if (!R.root_seen) {
        R.root_seen = true;
        R.root_listing = listing_root(ln, lnn);
        return R_ROOT;
    }
    R.root_filled = true;
    int in_entry = -1;
    for (int i = 0; i < R.depth; i++)
        if (R.st[i].role == R_ENTRY)
            in_entry = i;
    if (in_entry < 0) {
        bool listed = false;
        for (int i = 0; i < R.depth; i++)
            listed |= R.st[i].listing;
        int word = entry_word(ln, lnn);
        if (!listed || (word < 0 && !named_by_attr(t)))
            return R_OTHER;
        begin_entry(R, t, word);
        return R_ENTRY;
    }
    if (in_entry != R.depth - 1)
        return R_INNER;
    R.e.children++;
    return R_MEMBER;
}

int on_open(xreader &R, const tok *t)
{
    if (R.root_closed)
        return 0;
    const char *ln = t->s;
    size_t lnn = t->n;
    local_name(&ln, &lnn);
    bool empty = t->an && t->a[t->an - 1] == '/';
    int role = role_of(R, t, ln, lnn);
    if (role == R_ENTRY && empty)
        return end_entry(R);
    if (empty)
        return 0;
    if (R.depth == k_depth) {
        R.deep = true;
        return 0;
    }
    xframe &f = R.st[R.depth++];
    f = xframe{t->s, t->n, role, role == R_MEMBER ? member_kind(ln, lnn) : K_OTHER,
               (role == R_ROOT || role == R_OTHER) && listing_root(ln, lnn)};
    if (role == R_MEMBER)
        R.val.n = 0;
    return 0;
}

int on_close(xreader &R, const tok *t)
{
    int i = R.depth - 1;
    while (i >= 0 && !ci_eqn_n(R.st[i].name, R.st[i].nn, t->s, t->n))
        i--;
    if (i < 0)
        return 0; // a stray closing tag closes nothing
    int rc = 0;
    for (int k = R.depth - 1; k >= i && rc == 0; k--) {
        const xframe &f = R.st[k];
        if (f.role == R_MEMBER)
            take_member(R.e, f.kind, R.val.p, R.val.n);
        else if (f.role == R_ENTRY)
            rc = end_entry(R);
        else if (f.role == R_ROOT)
            R.root_closed = true;
    }
    R.depth = i;
    return rc;
}

void on_text(xreader &R, const tok *t)
{
    if (!R.depth)
        return;
    const xframe &f = R.st[R.depth - 1];
    if (f.role == R_ENTRY)
        R.e.oom |= sb_add(&R.e.own, t->s, t->n) != 0;
    else if (f.role == R_MEMBER)
        R.e.oom |= sb_add(&R.val, t->s, t->n) != 0;
    else if (f.role == R_ROOT) {
        const char *s = t->s;
        size_t n = t->n;
        trim(&s, &n);
        R.root_filled |= n > 0;
    }
}

} // namespace

bool xml_document(const char *html, size_t len)
{
    const char *p = html, *e = html + len;
    if (e - p >= 3 && !memcmp(p, "\xEF\xBB\xBF", 3))
        p += 3;
    while (p < e && is_sp((unsigned char)*p))
        p++;
    if (e - p < 5 || memcmp(p, "<?xml", 5))
        return false;
    lexer L{p, e};
    tok t;
    for (next_tok(&L, &t); t.type != T_EOF; next_tok(&L, &t))
        if (t.type == T_OPEN) {
            const char *n = t.s;
            size_t nn = t.n;
            local_name(&n, &nn);
            return !ci_eqn(n, nn, "html");
        }
    return true;
}

int parse_general_xml(pctx *c, const char *html, size_t len, int *found)
{
    xreader *R = (xreader *)calloc(1, sizeof *R);
    if (!R)
        return KPDLP_E_OOM;
    R->c = c;
    for (sbuf *b : {&R->e.name, &R->e.size, &R->e.time, &R->e.own, &R->val})
        b->max = SIZE_MAX;
    lexer L = page_lexer(c, html, len);
    tok t;
    int rc = 0;
    for (next_tok(&L, &t); t.type != T_EOF && rc == 0 && !R->deep; next_tok(&L, &t)) {
        count_work(1);
        if (t.type == T_OPEN)
            rc = on_open(*R, &t);
        else if (t.type == T_CLOSE)
            rc = on_close(*R, &t);
        else
            on_text(*R, &t);
        if (rc == 0 && R->e.oom)
            rc = KPDLP_E_OOM;
    }
    bool empty = R->root_listing && R->root_closed && !R->root_filled;
    *found = rc == 0 && !R->deep && (R->named > 0 || empty);
    if (*found) {
        c->out->variant = KPDLP_V_XML;
        c->ended_inside = !R->root_closed;
    } else if (rc == 0)
        drop_rows(c);
    for (sbuf *b : {&R->e.name, &R->e.size, &R->e.time, &R->e.own, &R->val})
        sb_free(b);
    free(R);
    return rc;
}

} // namespace kpdlp
