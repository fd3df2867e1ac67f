// Tokenizer and attribute lookups: token streams for tricky markup, attribute rules, and pages built to
// make a careless scanner quadratic.
#include "guarded.h"
#include "core/entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

using kptest::Guarded;

// The stream as "T:text", "O:name{attrs}", "C:name{attrs}" joined by "|".
std::string stream(const std::string &page)
{
    Guarded g(page);
    // Tokens carry lengths instead of terminators, so their text is copied with t.n and t.an while
    // g still lives.
    lexer L{g.p(), g.p() + page.size()};
    std::string out;
    tok t;
    // A tokenizer that stopped moving forward would loop forever; after 1000 rounds the stream is
    // returned as it is and the row fails on the comparison.
    for (int guard = 0; guard < 1000; guard++) {
        next_tok(&L, &t);
        if (t.type == T_EOF)
            break;
        if (!out.empty())
            out += "|";
        if (t.type == T_TEXT)
            out += "T:" + std::string(t.s, t.n);
        else
            out += std::string(t.type == T_OPEN ? "O:" : "C:") + std::string(t.s, t.n) + "{" + std::string(t.a, t.an) +
                   "}";
    }
    return out;
}

struct StreamCase {
    const char *name;
    std::string page;
    const char *want;
};

TEST(Tokenizer, Streams)
{
    // Attribute text starts right after the tag name, blanks and a closing "/" included. A quote
    // opens a value only after "=" and optional blanks, and only then hides ">": in the td row the
    // third quote follows a finished value, so the next ">" ends the tag. The body and closing tag
    // of script and style give no token.
    const StreamCase cases[] = {
        {"plain", "a<b>c</b>", "T:a|O:b{}|T:c|C:b{}"},
        {"attrs as written", "<A HREF=x>", "O:A{ HREF=x}"},
        {"name chars", "<my-el:x a><h1>", "O:my-el:x{ a}|O:h1{}"},
        {"self-closing", "<br/>", "O:br{/}"},
        {"comment with dashes", "<!-- a -- b - -->x", "T:x"},
        {"comment ends at first terminator", "<!--a-->b-->c", "T:b-->c"},
        {"<!--> does not close itself", "<!-->a-->b", "T:b"},
        {"<!---> does not close itself", "<!--->a-->b", "T:b"},
        {"short page starting a comment", "<!--->", ""},
        {"shortest closed comment", "<!---->x", "T:x"},
        {"unterminated comment", "a<!-- b <p>", "T:a"},
        {"declaration", "<!DOCTYPE html><p>", "O:p{}"},
        {"processing instruction", "<?xml v='>'?>x", "T:'?>x"},
        {"unterminated declaration", "a<!DOCTYPE", "T:a"},
        {"lt before digit", "<1>", "T:<|T:1>"},
        {"lt before space", "< a>", "T:<|T: a>"},
        {"lt before />", "</>x", "T:<|T:/>x"},
        {"lt at end", "a<", "T:a|T:<"},
        {"close slash at end", "a</", "T:a|T:<|T:/"},
        {"tag cut by the end", "<a href=\"x", "O:a{ href=\"x}"},
        {"close tag cut by the end", "</td", "C:td{}"},
        {"gt inside quotes", "<a t=\"x>y\" u='>'>z", "O:a{ t=\"x>y\" u='>'}|T:z"},
        {"other quote inside value", "<a t=\"it's\">z</a>", "O:a{ t=\"it's\"}|T:z|C:a{}"},
        {"quote after spaces opens a value", "<a t= 'x>y'>z", "O:a{ t= 'x>y'}|T:z"},
        {"stray quote after a value opens none", "<td b=\"#c\"\">x</td><a href=\"y\">",
         "O:td{ b=\"#c\"\"}|T:x|C:td{}|O:a{ href=\"y\"}"},
        {"quote inside a bare value opens none", "<a t=x\"y>z\"", "O:a{ t=x\"y}|T:z\""},
        {"close tag with attributes", "</a x='>'>t", "C:a{ x='>'}|T:t"},
        {"script body", "<script>if (a<b) x='<p>'</script>after", "O:script{}|T:after"},
        {"script close any case with attrs", "<SCRIPT type=t><b></ScRiPt foo='1'>n", "O:SCRIPT{ type=t}|T:n"},
        {"style body", "<style>p>a{}</style >x", "O:style{}|T:x"},
        {"script close without gt", "<script>x</script", "O:script{}"},
        {"unterminated script", "<script>x<b>y", "O:script{}"},
        {"scripted is no script", "<scripted>x</scripted>", "O:scripted{}|T:x|C:scripted{}"},
        {"close tag of script alone", "</script>x", "C:script{}|T:x"},
    };
    for (const StreamCase &c : cases)
        EXPECT_EQ(stream(c.page), c.want) << "case: " << c.name;
}

TEST(Tokenizer, EofRepeatsAndStays)
{
    const char page[] = "x<!-- open";
    // sizeof counts the literal's NUL, which is no part of the page.
    lexer L{page, page + sizeof page - 1};
    tok t;
    next_tok(&L, &t);
    ASSERT_EQ(t.type, T_TEXT);
    for (int i = 0; i < 3; i++) {
        // Filled with junk before each call, so the nulls and the zero must be written anew at
        // every end of page and cannot be left from before.
        memset(&t, 0x5A, sizeof t);
        next_tok(&L, &t);
        EXPECT_EQ(t.type, T_EOF);
        EXPECT_EQ(t.s, nullptr);
        EXPECT_EQ(t.a, nullptr);
        EXPECT_EQ(t.an, 0u);
        // The unclosed comment swallowed the rest of the page; the cursor stays on the end and
        // does not pass it.
        EXPECT_EQ(L.p, L.e);
    }
    lexer E{page, page};
    next_tok(&E, &t);
    EXPECT_EQ(t.type, T_EOF);
    EXPECT_EQ(E.p, page);
}

// A tag token over the attribute text attrs.
tok tag_with(const std::string &attrs)
{
    // The token borrows the bytes of attrs, so the string must outlive it. Callers keep it in a
    // named variable, as a temporary would be gone after the call.
    tok t{};
    t.type = T_OPEN;
    t.s = "a";
    t.n = 1;
    t.a = attrs.data();
    t.an = attrs.size();
    return t;
}

struct AttrCase {
    const char *attrs;
    const char *name;
    // Kept apart from value, because an attribute without "=" is found with an empty value, while
    // a missing one is not found.
    bool found;
    const char *value;
};

TEST(Attributes, GetAttr)
{
    // The whole name must match, in any case, and the first of two equal names wins. "/" separates
    // attributes but belongs to a bare value, so "/href=1/" gives "1/". Text inside a quoted value
    // is not taken for a name, and a quote left open runs to the end.
    const AttrCase cases[] = {
        {" href=\"x y\"", "href", true, "x y"},
        {" HREF='x'", "href", true, "x"},
        {" href=x>", "HREF", true, "x>"},
        {" download", "download", true, ""},
        {" download href=z", "download", true, ""},
        {" a = \"q r\" b", "b", true, ""},
        {" a = \"q r\" b", "a", true, "q r"},
        {" data-href=\"x\"", "href", false, ""},
        {" hrefx=1", "href", false, ""},
        {" a='x\"y' b=2", "b", true, "2"},
        {" a='x\"y'", "a", true, "x\"y"},
        {" a=\"open", "a", true, "open"},
        {" a=", "a", true, ""},
        {" href=a href=b", "href", true, "a"},
        {"/href=1/", "href", true, "1/"},
        {" =x href=y", "href", true, "y"},
        {" t=\"href=no\" x", "href", false, ""},
        {"", "href", false, ""},
        {"\t\nid\f=\r'k'", "id", true, "k"},
        {" x\"y>z\" href=q", "href", true, "q"}, // a ">" that a quote kept inside the tag
        {" a > b=1", "b", true, "1"},
    };
    for (const AttrCase &c : cases) {
        std::string a = c.attrs;
        tok t = tag_with(a);
        const char *v = nullptr;
        size_t vn = 99;
        int got = get_attr(&t, c.name, &v, &vn);
        EXPECT_EQ(got, c.found ? 1 : 0) << "attrs: [" << c.attrs << "] name " << c.name;
        // v is read only after a hit, for without one it may still be null.
        if (got && c.found) {
            EXPECT_EQ(std::string(v, vn), c.value) << "attrs: [" << c.attrs << "] name " << c.name;
        }
    }
    tok text{};
    text.type = T_TEXT;
    EXPECT_EQ(get_attr(&text, "href", nullptr, nullptr), 0);
}

TEST(Attributes, ClassEqAndTagName)
{
    struct {
        const char *attrs, *word;
        int want;
    } cases[] = {
        {" class=\"icon   Dir\"", "dir", 1},
        {" class=\"icon   Dir\"", "ICON", 1},
        {" class=\"directory\"", "dir", 0},
        {" class=\"xdir\"", "dir", 0},
        {" class=\"\"", "dir", 0},
        {" class", "dir", 0},
        {" id=dir", "dir", 0},
        {" class=dir", "dir", 1},
        {" class=\"\tdir\n\"", "dir", 1},
    };
    for (const auto &c : cases) {
        std::string a = c.attrs;
        tok t = tag_with(a);
        EXPECT_EQ(has_class(&t, c.word), c.want) << "attrs: [" << c.attrs << "] word " << c.word;
    }
    std::string a = " type=\"TEXT/css\" e";
    tok t = tag_with(a);
    EXPECT_EQ(attr_eq(&t, "type", "text/css"), 1);
    EXPECT_EQ(attr_eq(&t, "type", "text/cs"), 0);
    // An attribute written without a value equals "", but an absent one, as in the next line, does
    // not.
    EXPECT_EQ(attr_eq(&t, "e", ""), 1);
    EXPECT_EQ(attr_eq(&t, "rel", ""), 0);
    // The length bounds the name, and the match must be whole: "tab" ends too early for it and
    // "tables" too late.
    t.s = "TaBlE";
    t.n = 5;
    EXPECT_EQ(tag_is(&t, "table"), 1);
    EXPECT_EQ(tag_is(&t, "tab"), 0);
    EXPECT_EQ(tag_is(&t, "tables"), 0);
}

// Counts tokens by type over a page of n repetitions of unit (plus tail).
std::vector<size_t> count_tokens(const std::string &page)
{
    // One slot per token type, indexed by the type itself, so the types must stay below 4.
    std::vector<size_t> by(4, 0);
    lexer L{page.data(), page.data() + page.size()};
    tok t;
    for (;;) {
        next_tok(&L, &t);
        if (t.type == T_EOF)
            break;
        by[t.type]++;
    }
    return by;
}

// Whole units are added until bytes is reached, then the excess is cut, so the size is exact
// though the last unit may be partial. The counts below rely on it: n bytes of "<" give exactly n
// text tokens.
std::string repeat(const std::string &unit, size_t bytes)
{
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes)
        s += unit;
    s.resize(bytes);
    return s;
}

// Each of these pages would cost about n^2 steps in a scanner that searched again from each "<".
TEST(Tokenizer, PathologicalPagesComplete)
{
    const size_t n = 16u << 20;
    // text and open are the tokens expected on the whole page. For "</" there are n / 2 pairs of
    // two tokens each, which makes n again. After "<script>" the rest is an unclosed body and
    // gives none.
    struct {
        const char *unit;
        size_t text, open;
    } cases[] = {
        {"<", n, 0},
        {"&#", 1, 0},
        {"<!--", 0, 0},
        {"<!", 0, 0},
        {"</", n, 0}, // each "</" is a lone "<" and a "/" run
        {"<script>", 0, 1},
        {"<a ", 0, 1},             // the first tag runs to the end
        {"<a x=\"", 0, 1},         // quote opened and never closed
        {"<script></scrip", 0, 1}, // near-misses of the closing tag
    };
    for (const auto &c : cases) {
        std::vector<size_t> by = count_tokens(repeat(c.unit, n));
        EXPECT_EQ(by[T_TEXT], c.text) << "unit " << c.unit;
        EXPECT_EQ(by[T_OPEN], c.open) << "unit " << c.unit;
    }
}

TEST(Attributes, PathologicalAttributeTextsComplete)
{
    const size_t n = 16u << 20;
    // None of these texts holds the name looked for, so a lookup cannot stop early at a match.
    for (const char *unit : {"=", " ", "\"", "a", "/", "=\"\""}) {
        std::string a = repeat(unit, n);
        tok t = tag_with(a);
        EXPECT_EQ(get_attr(&t, "href", nullptr, nullptr), 0) << "unit " << unit;
        EXPECT_EQ(has_class(&t, "x"), 0) << "unit " << unit;
    }
    // About 8.4 million one-letter words, none of which is the one asked for, so the whole list
    // has to be passed.
    std::string cls = " class=\"" + repeat("a ", n) + "\"";
    tok t = tag_with(cls);
    EXPECT_EQ(has_class(&t, "b"), 0);
}

} // namespace
