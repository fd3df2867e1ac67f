// The tokenizer of the listing parser: text runs and tags as views into the page, and the attribute
// lookups of a tag. Nothing here is exported.
#pragma once

#include "core/text.h"

namespace kpdlp {

/***  Tokenizer  ***/

enum { T_EOF = 0, T_TEXT = 1, T_OPEN = 2, T_CLOSE = 3 };

// One token; every pointer points into the page.
struct tok {
    int type;      // T_EOF, T_TEXT, T_OPEN or T_CLOSE
    const char *s; // text of a text token, or the tag name as written
    size_t n;
    const char *a; // attribute text of a tag: from after the name up to the closing ">" (excluded); NULL for text
    size_t an;
};

struct lexer;

// Sees every token a lexer hands out (T_EOF excluded), after L->p has moved past it.
typedef void (*tok_hook)(void *arg, const lexer *L, const tok *t);

// Tokenizer state: set p to the page and e to page + length; hook is optional.
struct lexer {
    const char *p;                    // next byte to read
    const char *e;                    // end of the page, or of the bytes that have arrived while feed is set
    tok_hook hook = nullptr;          // or NULL
    void *hook_arg = nullptr;         // handed to hook
    const kpdlp_feed *feed = nullptr; // set while the page is still arriving; e moves on through it
};

// Fills t with the next token and advances L->p; yields T_EOF at the end, again and again. With a feed,
// it waits for more of the page where the bytes there are cannot settle the token yet. Comments,
// declarations, processing instructions and the bodies of script and style are dropped. Never fails,
// never allocates; linear in the page. The next token depends on L->p alone, so two lexers over one
// page hand out the same tokens.
void next_tok(lexer *L, tok *t);
// 1 when the tag name equals name ignoring ASCII case (the caller checks the type).
inline int tag_is(const tok *t, const char *name) { return ci_eqn(t->s, t->n, name); }
// One attribute of a tag: its name and its raw value, views into the page (an attribute without "=" has
// the empty value; a stray byte gives an empty name, which names nothing).
struct attr {
    const char *name;
    size_t nn;
    const char *v;
    size_t vn;
};
// The bytes that end an attribute's name: blanks, "/", "=" and ">".
constexpr std::array<bool, 256> make_attr_name_ends()
{
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++)
        t[c] = (k_cls[c] & C_SP) || c == '/' || c == '=' || c == '>';
    return t;
}
inline constexpr std::array<bool, 256> k_attr_name_ends = make_attr_name_ends();
static_assert(k_attr_name_ends[' '] && k_attr_name_ends['\t'] && k_attr_name_ends['='] && k_attr_name_ends['>'] &&
              !k_attr_name_ends['a'] && !k_attr_name_ends['-']);

// Reads the attribute at *at (of a tag's attribute text ending at e) into *out and moves *at past it;
// false at the end. A walk of a tag's attributes is linear in their text. Inline: the general reader
// walks every attribute of every tag of the page.
inline bool next_attr(const char **at, const char *e, attr *out)
{
    const char *p = *at;
    if (p >= e)
        return false;
    while (p < e && (is_sp((unsigned char)*p) || *p == '/'))
        p++;
    const char *ns = p;
    while (p < e && !k_attr_name_ends[(unsigned char)*p])
        p++;
    size_t nn = (size_t)(p - ns);
    while (p < e && is_sp((unsigned char)*p))
        p++;
    const char *vs = p;
    size_t vl = 0;
    if (p < e && *p == '=') {
        p++;
        while (p < e && is_sp((unsigned char)*p))
            p++;
        if (p < e && (*p == '"' || *p == '\'')) {
            const char *q = (const char *)__builtin_memchr(p + 1, *p, (size_t)(e - p - 1));
            vs = p + 1;
            vl = (size_t)((q ? q : e) - vs);
            p = q ? q + 1 : e;
        } else {
            vs = p;
            while (p < e && !is_sp((unsigned char)*p))
                p++;
            vl = (size_t)(p - vs);
        }
    }
    // Moving on from where the walk stands (never back to the name) keeps every lookup linear.
    if (!nn && p < e)
        p++;
    *out = attr{ns, nn, vs, vl};
    *at = p;
    return true;
}
// 1 and the raw value (a view into the page) of the first attribute called name (nn bytes) ignoring
// ASCII case; an attribute without "=" has the empty value. 0 when there is none.
int get_attr_n(const tok *t, const char *name, size_t nn, const char **v, size_t *vn);
inline int get_attr(const tok *t, const char *name, const char **v, size_t *vn)
{
    return get_attr_n(t, name, __builtin_strlen(name), v, vn);
}
// 1 when the class attribute holds the whole word w (wn bytes), ignoring ASCII case.
int has_class_n(const tok *t, const char *w, size_t wn);
inline int has_class(const tok *t, const char *w) { return has_class_n(t, w, __builtin_strlen(w)); }
// 1 when the class value v (vn bytes, as get_attr gives it) holds the whole word w (wn bytes), ignoring
// ASCII case: has_class for a caller that tests several words against one tag.
int class_has_n(const char *v, size_t vn, const char *w, size_t wn);
// One word of a class list to look for: n bytes at s.
struct class_word {
    const char *s;
    size_t n;
};
// Bit i set when the class value v (vn bytes) holds the whole word w[i] (ignoring ASCII case), for up to
// 8 words in one pass over the value; a word with s NULL is never found.
unsigned class_words(const char *v, size_t vn, const class_word *w, int nw);
// get_attr for "class", reading the common form (class the first attribute, double-quoted) at once.
int class_attr(const tok *t, const char **v, size_t *vn);
inline int class_has(const char *v, size_t vn, const char *w) { return class_has_n(v, vn, w, __builtin_strlen(w)); }
// 1 when attribute name exists and its raw value equals val ignoring ASCII case.
inline int attr_eq(const tok *t, const char *name, const char *val)
{
    const char *v;
    size_t vn;
    return get_attr(t, name, &v, &vn) && ci_eqn(v, vn, val);
}

} // namespace kpdlp
