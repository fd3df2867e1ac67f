// URL splitting, reference resolution, folder children and the link pipeline of the listing parser.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "values/values.h"

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

struct ResolveCase {
    const char *ref;
    const char *want; // nullptr: resolution fails
};

// Resolves every row against base into a buffer much larger than needed, poisoned first.
void expect_resolves(const char *base, const std::vector<ResolveCase> &rows)
{
    for (const ResolveCase &c : rows) {
        char out[512];
        // A result must bring its own terminator and a failure its own empty string; over zeroed
        // memory a missing NUL would go unseen.
        memset(out, 'X', sizeof out);
        int rc = kpdlp_resolve(base, c.ref, out, sizeof out);
        if (c.want) {
            EXPECT_EQ(rc, 0) << "ref \"" << c.ref << "\"";
            EXPECT_STREQ(out, c.want) << "ref \"" << c.ref << "\"";
        } else {
            EXPECT_EQ(rc, -1) << "ref \"" << c.ref << "\"";
            EXPECT_STREQ(out, "") << "ref \"" << c.ref << "\"";
        }
    }
}

} // namespace

TEST(Resolve, Rfc3986NormalExamples)
{
    // A relative path replaces what follows the last "/" of the base path: "../g" becomes
    // /b/c/../g and then /b/g. "?y" keeps d;p and changes only the query, "#s" keeps both, and an
    // empty reference gives the base back.
    expect_resolves("http://a/b/c/d;p?q", {
                                              {"g:h", "g:h"},
                                              {"g", "http://a/b/c/g"},
                                              {"./g", "http://a/b/c/g"},
                                              {"g/", "http://a/b/c/g/"},
                                              {"/g", "http://a/g"},
                                              {"//g", "http://g"},
                                              {"?y", "http://a/b/c/d;p?y"},
                                              {"g?y", "http://a/b/c/g?y"},
                                              {"#s", "http://a/b/c/d;p?q#s"},
                                              {"g#s", "http://a/b/c/g#s"},
                                              {"g?y#s", "http://a/b/c/g?y#s"},
                                              {";x", "http://a/b/c/;x"},
                                              {"g;x", "http://a/b/c/g;x"},
                                              {"g;x?y#s", "http://a/b/c/g;x?y#s"},
                                              {"", "http://a/b/c/d;p?q"},
                                              {".", "http://a/b/c/"},
                                              {"./", "http://a/b/c/"},
                                              {"..", "http://a/b/"},
                                              {"../", "http://a/b/"},
                                              {"../g", "http://a/b/g"},
                                              {"../..", "http://a/"},
                                              {"../../", "http://a/"},
                                              {"../../g", "http://a/g"},
                                          });
}

TEST(Resolve, Rfc3986AbnormalExamplesStrict)
{
    // Surplus ".." stop at the root, and only whole "." and ".." segments of the path count, so
    // "g." and the dots in a query or fragment stay. "http:g" has a scheme and is therefore
    // complete: it is not read relative to the base, though the schemes agree.
    expect_resolves("http://a/b/c/d;p?q", {
                                              {"../../../g", "http://a/g"},
                                              {"../../../../g", "http://a/g"},
                                              {"/./g", "http://a/g"},
                                              {"/../g", "http://a/g"},
                                              {"g.", "http://a/b/c/g."},
                                              {".g", "http://a/b/c/.g"},
                                              {"g..", "http://a/b/c/g.."},
                                              {"..g", "http://a/b/c/..g"},
                                              {"./../g", "http://a/b/g"},
                                              {"./g/.", "http://a/b/c/g/"},
                                              {"g/./h", "http://a/b/c/g/h"},
                                              {"g/../h", "http://a/b/c/h"},
                                              {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                                              {"g;x=1/../y", "http://a/b/c/y"},
                                              {"g?y/./x", "http://a/b/c/g?y/./x"},
                                              {"g?y/../x", "http://a/b/c/g?y/../x"},
                                              {"g#s/./x", "http://a/b/c/g#s/./x"},
                                              {"g#s/../x", "http://a/b/c/g#s/../x"},
                                              {"http:g", "http:g"},
                                          });
}

TEST(Resolve, OtherBases)
{
    // A base with an authority and an empty path merges under "/"; its fragment is never used.
    expect_resolves("http://h", {{"g", "http://h/g"}, {"", "http://h"}, {"?q", "http://h?q"}});
    expect_resolves("http://h/d/x#frag", {{"", "http://h/d/x"}, {"y", "http://h/d/y"}, {"#f", "http://h/d/x#f"}});
    // Without an authority the base's directory is used as it stands; dots go also from a base path taken
    // unchanged.
    expect_resolves("mailto:a/b", {{"c", "mailto:a/c"}, {"/c", "mailto:/c"}});
    expect_resolves("http://h/a/./b/../c", {{"", "http://h/a/c"}, {"?x", "http://h/a/c?x"}});
    // Scheme and authority as written, percent-encodings untouched; a drive-letter name reads as a scheme.
    expect_resolves("HTTP://User@H:80/x/", {{"%2e%2E/y", "HTTP://User@H:80/x/%2e%2E/y"},
                                            {"C:\\x", "C:\\x"},
                                            {"//other", "HTTP://other"},
                                            {"ftp://Q/../r", "ftp://Q/r"}});
    // Empty query and fragment are present and kept.
    expect_resolves("http://h/d/", {{"x?", "http://h/d/x?"}, {"x#", "http://h/d/x#"}, {"?#", "http://h/d/?#"}});
}

TEST(Resolve, MissingArgumentsAndSchemelessBase)
{
    char out[64];
    EXPECT_EQ(kpdlp_resolve("http://a/", "g", nullptr, 64), -1);
    // With capacity 0 even the empty string of a failure has no room, so the byte must keep its X.
    out[0] = 'X';
    EXPECT_EQ(kpdlp_resolve("http://a/", "g", out, 0), -1);
    EXPECT_EQ(out[0], 'X'); // nothing written without room
    // None of these has a scheme: a scheme cannot start with a digit, so "1http" is not one. The
    // base must have one whatever the reference is; even an absolute reference fails here.
    for (const char *base : {"/bare/path", "", "//host/x", "1http://a/"}) {
        for (const char *ref : {"g", "", "http://a/b", "/x"}) {
            memset(out, 'X', sizeof out);
            EXPECT_EQ(kpdlp_resolve(base, ref, out, sizeof out), -1) << base << " + " << ref;
            EXPECT_STREQ(out, "") << base << " + " << ref;
        }
    }
    memset(out, 'X', sizeof out);
    EXPECT_EQ(kpdlp_resolve(nullptr, "g", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    memset(out, 'X', sizeof out);
    EXPECT_EQ(kpdlp_resolve("http://a/", nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

TEST(Resolve, OutputBufferBounds)
{
    // Both roads: the merged path fits before dot removal (composed in place) and only after it (scratch).
    struct {
        const char *base, *ref, *want;
    } rows[] = {
        {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
        {"http://a/b/c/d;p?q", "../../../../../../../../g", "http://a/g"},
        {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    };
    for (const auto &r : rows) {
        // The exact room for the result and its terminator: the first row's result has 18
        // characters and needs 19. That size must do, and one byte less must fail.
        size_t need = strlen(r.want) + 1;
        // The 16 bytes behind the stated capacity belong to the vector, so an overrun lands in
        // memory the test may read.
        std::vector<char> buf(need + 16, 'X');
        EXPECT_EQ(kpdlp_resolve(r.base, r.ref, buf.data(), need), 0) << r.ref;
        EXPECT_STREQ(buf.data(), r.want) << r.ref;
        EXPECT_EQ(buf[need], 'X') << r.ref << ": wrote past the capacity";
        // Wipes the first result; otherwise its second character would still be at buf[1] and fail
        // the last check.
        std::fill(buf.begin(), buf.end(), 'X');
        EXPECT_EQ(kpdlp_resolve(r.base, r.ref, buf.data(), need - 1), -1) << r.ref;
        EXPECT_STREQ(buf.data(), "") << r.ref;
        EXPECT_EQ(buf[1], 'X') << r.ref << ": a failed resolve wrote more than its empty string";
    }
}

TEST(RemoveDots, Rfc3986Walkthroughs)
{
    // An empty segment counts like a named one, so in "a//../b" the ".." takes away only the empty
    // one. "./a/../.." ends as "/": the leading "./" goes, "a" goes with the first "..", and the
    // second finds nothing more to drop. Three dots are an ordinary name.
    struct {
        const char *in, *want;
    } rows[] = {
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
        {"", ""},
        {"/", "/"},
        {"..", ""},
        {"../..", ""},
        {"./a/../..", "/"},
        {"/..", "/"},
        {"/.", "/"},
        {"/a/..", "/"},
        {"a//../b", "a/b"},
        {"/a//b/../../c", "/a/c"},
        {".../x", ".../x"},
        {"/a/.b/..c/", "/a/.b/..c/"},
    };
    for (const auto &r : rows) {
        std::string s = r.in;
        // Works in the string's own bytes and returns the new length; s keeps its old size, so
        // only the first n bytes are the result.
        size_t n = remove_dots(s.data(), s.size());
        EXPECT_EQ(s.substr(0, n), r.want) << "input \"" << r.in << "\"";
    }
}

TEST(RemoveDots, LongDotLinksResolve)
{
    // 8 KB of "../" and "./" climbs to the root; a long run of named segments dropped by as many "..".
    std::string climb;
    // The length so far picks the next piece, which mixes the two: at lengths 0, 3, 5 and 7 it
    // adds "../", "./", "./" and "../". With the "g" this ends at no more than 8,193 characters,
    // so the merged URL still fits in out.
    while (climb.size() < 8190)
        climb += (climb.size() / 3) % 2 ? "./" : "../";
    climb += "g";
    char out[9000];
    ASSERT_EQ(kpdlp_resolve("http://a/b/c/d", climb.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "http://a/g");
    std::string deep, up;
    // A thousand segments and as many "..": the count must balance exactly, for one ".." more
    // would also take "r".
    for (int i = 0; i < 1000; i++)
        deep += "s/", up += "../";
    ASSERT_EQ(kpdlp_resolve("http://a/r/", (deep + up + "g").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "http://a/r/g");
}

TEST(Uparse, Components)
{
    // Absent and empty are different: the third row has an authority that is empty, "a/b:c" has
    // none. A "/" before the ":" rules out a scheme. The fragment starts at the first "#", and
    // later "?" and "#" belong to it.
    struct {
        const char *u;
        const char *scheme, *auth, *path, *query, *frag; // nullptr: absent
    } rows[] = {
        {"http://h:1/p/q?x=1#f", "http", "h:1", "/p/q", "x=1", "f"},
        {"http://h", "http", "h", "", nullptr, nullptr},
        {"http://", "http", "", "", nullptr, nullptr},
        {"//h/p", nullptr, "h", "/p", nullptr, nullptr},
        {"?#", nullptr, nullptr, "", "", ""},
        {"a/b:c", nullptr, nullptr, "a/b:c", nullptr, nullptr},
        {"C:\\x", "C", nullptr, "\\x", nullptr, nullptr},
        {"a+b-c.d:rest", "a+b-c.d", nullptr, "rest", nullptr, nullptr},
        {"1a:x", nullptr, nullptr, "1a:x", nullptr, nullptr},
        {"x#a?b#c", nullptr, nullptr, "x", nullptr, "a?b#c"},
        {"http://h?q", "http", "h", "", "q", nullptr},
        {"", nullptr, nullptr, "", nullptr, nullptr},
    };
    // has must be exactly 1 or 0; an absent part is judged by has alone, and its text and length
    // are not looked at.
    auto same = [](span s, const char *want) {
        return want ? (s.has == 1 && std::string(s.s, s.n) == want) : s.has == 0;
    };
    for (const auto &r : rows) {
        uparts p;
        // Junk in every field makes sure that uparse also writes has for the parts it does not
        // find.
        memset(&p, 0x5a, sizeof p);
        uparse(r.u, &p);
        EXPECT_TRUE(same(p.scheme, r.scheme)) << r.u << " scheme";
        EXPECT_TRUE(same(p.auth, r.auth)) << r.u << " auth";
        EXPECT_TRUE(same(p.path, r.path)) << r.u << " path";
        EXPECT_TRUE(same(p.query, r.query)) << r.u << " query";
        EXPECT_TRUE(same(p.frag, r.frag)) << r.u << " frag";
    }
}

TEST(Uparse, HttpUrl)
{
    // Accepted are http and https in any case with a non-empty authority. The row with three
    // slashes has an empty one, the row with a single slash none.
    struct {
        const char *u;
        int want;
    } rows[] = {
        {"http://h/", 1}, {"HTTPS://h", 1}, {"hTtP://u:p@h:8080/x?y", 1},
        {"http://", 0},   {"http:///x", 0}, {"ftp://h/", 0},
        {"http:/h/", 0},  {"//h/", 0},      {"httpx://h/", 0},
        {"", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(http_url(r.u), r.want) << r.u;
    EXPECT_EQ(http_url(nullptr), 0);
}

/***  Children of a folder  ***/

TEST(ChildName, Table)
{
    // Scheme and host are compared without case, the path with case. Escapes are decoded for the
    // comparison, so "mu%73ic" equals "music", 73 hex being "s". "%2F" is no separator, so
    // "music%2Fx" is one segment beside the folder. Default ports are not filled in: h:80 is not
    // h. Even an empty query or fragment rules a URL out.
    struct {
        const char *dir, *url;
        // 1 for a direct child, 0 for a URL that is none, -1 for one in the folder whose decoded
        // name is refused: it holds a "/", a control character or bytes that are not UTF-8, or it
        // is "." or "..".
        int rc;
        const char *name; // when rc is 1
        int is_dir;
    } rows[] = {
        {"http://h/music/", "http://h/music/a%20b.mp3", 1, "a b.mp3", 0},
        {"http://h/music/", "http://h/music/sub/", 1, "sub", 1},
        {"http://h/music/", "http://H/music/x", 1, "x", 0},
        {"http://h/music/", "HTTP://h/music/x", 1, "x", 0},
        {"http://h/music/", "http://h/mu%73ic/x", 1, "x", 0},
        {"http://h/mu%73ic/", "http://h/music/x", 1, "x", 0},
        {"http://h/music/", "http://h/music/a%zz%4", 1, "a%zz%4", 0}, // broken escapes stay as written
        {"http://h/music/", "http://h/music/C:%5Cx", 1, "C:\\x", 0},
        {"http://h/music/", "http://h/music/.hidden", 1, ".hidden", 0},
        {"http://h/music/", "http://h/music/", 0, nullptr, 0},
        {"http://h/music/", "http://h/music/sub/x", 0, nullptr, 0},
        {"http://h/music/", "http://h/other/x", 0, nullptr, 0},
        {"http://h/music/", "http://h/x", 0, nullptr, 0},
        {"http://h/music/", "http://h/Music/x", 0, nullptr, 0},
        {"http://h/music/", "http://h/music/x?y", 0, nullptr, 0},
        {"http://h/music/", "http://h/music/x?", 0, nullptr, 0},
        {"http://h/music/", "http://h/music/x#", 0, nullptr, 0},
        {"http://h/music/", "http://h/music//", 0, nullptr, 0},
        {"http://h/music/", "http://h/music//x", 0, nullptr, 0},
        {"http://h/music/", "http://h/music%2Fx", 0, nullptr, 0},
        {"http://h/music/", "http://h/music%2Fsub/x", 0, nullptr, 0},
        {"http://h/music/", "http://h:80/music/x", 0, nullptr, 0},
        {"http://h/music/", "http://u@h/music/x", 0, nullptr, 0},
        {"http://h/music/", "https://h/music/x", 0, nullptr, 0},
        {"http://h/music/", "//h/music/x", 0, nullptr, 0},
        {"http://h/music/", "/music/x", 0, nullptr, 0},
        {"/music/", "/music/x", 0, nullptr, 0},
        {"http://h/music/", "http://h/music/%2F", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/a%2Fb/", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/%2e%2E", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/%2e", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/a%00b", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/a%09b", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/a%7Fb", -1, nullptr, 0},
        {"http://h/music/", "http://h/music/%FF", -1, nullptr, 0},
        // A page without the trailing "/" lists its parent folder; query and fragment of the page do not matter.
        {"http://h/music/page.html", "http://h/music/x", 1, "x", 0},
        {"http://h/music", "http://h/x", 1, "x", 0},
        {"http://h/music", "http://h/music/x", 0, nullptr, 0},
        {"http://h", "http://h/x", 1, "x", 0},
        {"http://h/music/?C=M;O=A#f", "http://h/music/x", 1, "x", 0},
    };
    for (const auto &r : rows) {
        // Points at a literal so that a call that leaves name alone is noticed; on 0 and -1 it
        // must become null.
        char *name = (char *)"poison";
        int is_dir = 7;
        int rc = kpdlp_child_name(r.dir, r.url, &name, &is_dir);
        EXPECT_EQ(rc, r.rc) << r.dir << " / " << r.url;
        if (r.rc == 1) {
            EXPECT_STREQ(name, r.name) << r.url;
            EXPECT_EQ(is_dir, r.is_dir) << r.url;
        } else {
            EXPECT_EQ(name, nullptr) << r.url;
            EXPECT_EQ(is_dir, 0) << r.url;
        }
        // The actual rc decides, not the expected one: after a wrong answer name may still be the
        // literal, which must not reach free.
        free(rc == 1 ? name : nullptr);
    }
}

TEST(ChildName, MissingArguments)
{
    char *name = (char *)"poison";
    int is_dir = 7;
    // Each missing argument gives 0, the answer for no child, and an output that is present is
    // still reset.
    EXPECT_EQ(kpdlp_child_name("http://h/", "http://h/x", &name, nullptr), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(kpdlp_child_name(nullptr, "http://h/x", &name, &is_dir), 0);
    EXPECT_EQ(is_dir, 0);
    EXPECT_EQ(kpdlp_child_name("http://h/", nullptr, &name, &is_dir), 0);
    is_dir = 7;
    EXPECT_EQ(kpdlp_child_name("http://h/", "http://h/x", nullptr, &is_dir), 0);
    EXPECT_EQ(is_dir, 0);
}

/***  The link pipeline  ***/

namespace {

// One parse context over a listing, released with the context.
struct Links {
    // c points at lim and l, members of the same object, so a copied Links would refer to the
    // first one's members. page_url is kept as a pointer, and its text must outlive the object.
    kpdlp_limits lim{};
    kpdlp_listing l{};
    pctx c{};

    explicit Links(const char *page_url, size_t max_href = 0)
    {
        // The other limits stay 0, as does max_href by default. fill_limits turns these into the
        // limits in use; a 0 does not mean zero bytes, for the tests that give no max_href still
        // get their links accepted.
        kpdlp_limits given{};
        given.max_href = max_href;
        fill_limits(&given, &lim);
        c.lim = &lim;
        c.page_url = page_url;
        c.out = &l;
    }
    ~Links()
    {
        pctx_free(&c);
        kpdlp_free(&l);
    }
    int add(const char *href, const char *size = nullptr, const char *date = nullptr)
    {
        // A null size or date stays null with length 0, which is kept apart from an empty text.
        // strlen stops at a NUL, so the test with raw NUL bytes calls add_href itself.
        return add_href(&c, href, strlen(href), size, size ? strlen(size) : 0, date, date ? strlen(date) : 0);
    }
};

} // namespace

TEST(AddHref, SortsLinksIntoEntriesRejectedAndSkipped)
{
    Links k("http://h/music/");
    // A link ends in one of three ways. It is skipped when it leads somewhere other than a direct
    // child of the folder. It is rejected when it is such a child but its name is refused, when a
    // character reference in it was bad, or when the name is already listed. The call returns 0 in
    // each case, so one bad link does not end the parse.
    struct {
        const char *href, *size, *date;
        const char *what; // "entry", "rejected" or "skipped"
    } rows[] = {
        {"a%20b.mp3", "1,234", "15-Jan-2024 10:30", "entry"},
        {"sub/", "5", nullptr, "entry"},
        {"R&amp;D.txt", "1&nbsp;234", nullptr, "entry"},
        {"/music/abs.txt", "-", nullptr, "entry"},
        {"http://H/music/other.txt", nullptr, "", "entry"},
        {"../", nullptr, nullptr, "skipped"},
        {"?C=M;O=A", nullptr, nullptr, "skipped"},
        {"/other/x", nullptr, nullptr, "skipped"},
        {"http://e/music/x", nullptr, nullptr, "skipped"},
        {"#top", nullptr, nullptr, "skipped"},
        {"x?y", nullptr, nullptr, "skipped"},
        {"sub/deeper", nullptr, nullptr, "skipped"},
        {"%2F", nullptr, nullptr, "rejected"},
        {"%2e%2e/", nullptr, nullptr, "rejected"},
        {"x&#0;y", nullptr, nullptr, "rejected"},
        {"&#xD800;", nullptr, nullptr, "rejected"},
        {"a%20b.mp3", "9", nullptr, "rejected"}, // a duplicate: the first stays
    };
    size_t entries = 0, rejected = 0, skipped = 0;
    for (const auto &r : rows) {
        ASSERT_EQ(k.add(r.href, r.size, r.date), 0) << r.href;
        // The chain of conditions yields one of the counters itself, and the ++ raises it. The
        // running totals are checked after each link, so a link counted twice or in the wrong
        // place fails at its own row.
        std::string w = r.what;
        (w == "entry" ? entries : w == "rejected" ? rejected : skipped)++;
        EXPECT_EQ(k.l.count, entries) << r.href;
        EXPECT_EQ(k.l.rejected, rejected) << r.href;
        EXPECT_EQ(k.l.skipped, skipped) << r.href;
    }
    ASSERT_EQ(k.l.count, 5u);
    const kpdlp_entry *e = k.l.entries;
    EXPECT_STREQ(e[0].name, "a b.mp3");
    EXPECT_EQ(e[0].size, 1234);
    EXPECT_STREQ(k.c.dates[0], "15-Jan-2024 10:30"); // read once the page is whole
    EXPECT_STREQ(e[1].name, "sub");
    EXPECT_EQ(e[1].is_dir, 1);
    EXPECT_EQ(e[1].size, -1);
    EXPECT_EQ(k.c.dates[1], nullptr);
    EXPECT_STREQ(e[2].name, "R&D.txt");
    // &nbsp; becomes U+00A0, which is accepted between digit groups like the comma of the first
    // row.
    EXPECT_EQ(e[2].size, 1234);
    EXPECT_EQ(e[3].size, -1);
    EXPECT_STREQ(e[4].name, "other.txt");
    EXPECT_STREQ(k.c.dates[4], "");
}

TEST(AddHref, DotSlashLinksGiveWhatResolvingGives)
{
    // "./name" is taken without resolving it (node http-server and Caddy write every link so); the
    // answer must be the one of resolving the link and taking its child name.
    const char *const base = "http://h/music/";
    // The hrefs hold no character references, so decoding them changes nothing and the plain href
    // can go to kpdlp_resolve for the comparison. "./colon:name.txt" needs its "./": without it
    // "colon" would read as a scheme.
    const char *hrefs[] = {"./colon:name.txt",
                           "./a b/",
                           "./plain.mp3",
                           "./",
                           "./.",
                           "./..",
                           "./x/y",
                           "./%41",
                           "./x?y",
                           "./x#y",
                           "./a\x01b",
                           "./\xC3\xBC.mp3",
                           "./\xC3",
                           ".//x",
                           "./:",
                           "./dir:/"};
    for (const char *h : hrefs) {
        SCOPED_TRACE(h);
        Links k(base);
        ASSERT_EQ(k.add(h), 0);
        char url[256];
        ASSERT_EQ(kpdlp_resolve(base, h, url, sizeof url), 0);
        char *name = nullptr;
        int is_dir = 0;
        // The answers map one to one: 1 is an entry, -1 a rejected link, 0 a skipped one.
        int want = kpdlp_child_name(base, url, &name, &is_dir);
        EXPECT_EQ(k.l.count, want == 1 ? 1u : 0u);
        EXPECT_EQ(k.l.rejected, want == -1 ? 1u : 0u);
        EXPECT_EQ(k.l.skipped, want == 0 ? 1u : 0u);
        if (want == 1 && k.l.count == 1) {
            EXPECT_STREQ(k.l.entries[0].name, name);
            EXPECT_EQ(k.l.entries[0].is_dir, is_dir);
        }
        free(name);
    }
}

TEST(AddHref, LengthBoundOfTheRawHref)
{
    Links k("http://h/d/", 16);
    // The limit is inclusive: 16 bytes pass and 17 are rejected, with add still returning 0.
    std::string exact(16, 'a'), over(17, 'b');
    ASSERT_EQ(k.add(exact.c_str()), 0);
    ASSERT_EQ(k.add(over.c_str()), 0);
    EXPECT_EQ(k.l.count, 1u);
    EXPECT_EQ(k.l.rejected, 1u);
    // Counted against the raw text: 16 raw bytes that decode to fewer pass, 17 that would decode to 3 do not.
    ASSERT_EQ(k.add("%41%42%43%44%45x"), 0);
    ASSERT_EQ(k.add("&amp;&amp;&amp;xy"), 0);
    EXPECT_EQ(k.l.count, 2u);
    EXPECT_EQ(k.l.rejected, 2u);
}

TEST(AddHref, PageWithoutTrailingSlashListsItsFolder)
{
    // The folder runs up to and including the last "/" of the page URL, so the first two links are
    // children of /d/. The third is skipped for its query.
    Links k("http://h/d/index.html");
    ASSERT_EQ(k.add("sibling.txt"), 0);
    ASSERT_EQ(k.add("/d/other/"), 0);
    ASSERT_EQ(k.add("index.html?x"), 0);
    ASSERT_EQ(k.l.count, 2u);
    EXPECT_STREQ(k.l.entries[0].name, "sibling.txt");
    EXPECT_STREQ(k.l.entries[1].name, "other");
    EXPECT_EQ(k.l.skipped, 1u);
}

// A raw NUL byte in a link or its cells would cut the decoded C string short: "x.mp3<NUL>junk" must not
// become the entry x.mp3, nor "12<NUL>34" the size 12, nor a date text read up to its NUL.
TEST(AddHref, RawNulBytesCutNothingShort)
{
    Links k("http://h/d/");
    // The lengths are given because the NULs would end the literals. "\000" uses the three octal
    // digits an escape may have, so the "34" after it stays text: 1, 2, NUL, 3, 4 are 5 bytes.
    const std::string href("x.mp3\0junk", 10), size("12\00034", 5), date("2024-01-15\0x", 12);
    ASSERT_EQ(add_href(&k.c, href.data(), href.size(), nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(k.l.count, 0u);
    EXPECT_EQ(k.l.rejected, 1u);
    EXPECT_EQ(k.l.skipped, 0u);
    // A NUL in a cell does not cost the link: the entry is kept and only its size and date stay
    // unknown. Entry b carries the same digits without NULs as a contrast.
    ASSERT_EQ(add_href(&k.c, "a", 1, size.data(), size.size(), date.data(), date.size()), 0);
    ASSERT_EQ(add_href(&k.c, "b", 1, "1234", 4, "2024-01-15", 10), 0);
    ASSERT_EQ(k.l.count, 2u);
    // Until this call the dates are only stored texts. It has to follow the last link, for
    // mtime_ms is filled from them here.
    resolve_dates(&k.c);
    EXPECT_EQ(k.l.entries[0].size, -1);
    EXPECT_EQ(k.l.entries[0].mtime_ms, -1);
    EXPECT_EQ(k.l.entries[1].size, 1234);
    // 2024-01-15 at midnight UTC: 19,737 days of 86,400,000 ms.
    EXPECT_EQ(k.l.entries[1].mtime_ms, 1705276800000LL);
}

/***  Allocation failures  ***/

TEST(AllocFailure, ChildName)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    int rc = 0;
    char got[32];
    long runs = kptest::each_alloc_failure(
        [&] {
            char *name = nullptr;
            int is_dir = 0;
            rc = kpdlp_child_name("http://h/d/", "http://h/d/a%20b/", &name, &is_dir);
            snprintf(got, sizeof got, "%s/%d", name ? name : "(null)", is_dir);
            free(name);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "failure " << k;
            if (run.hit) {
                // Out of memory gives the same -1 as a refused name, with the outputs reset in the
                // same way.
                EXPECT_EQ(rc, -1) << "failure " << k;
                EXPECT_STREQ(got, "(null)/0") << "failure " << k;
            } else {
                EXPECT_EQ(rc, 1);
                EXPECT_STREQ(got, "a b/1");
            }
        });
    EXPECT_GE(runs, 1);
}

TEST(AllocFailure, AddHref)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // Every allocation of one link fails in turn (href, URL buffer, name, size and date texts, the entry
    // table's arrays): each must end the parse with KPDLP_E_OOM, never drop the entry as a bad link.
    int rc = 0;
    // k and its listing are gone when the callback returns, so what the checks need is copied into
    // these first.
    size_t count = 0, rejected = 0, skipped = 0;
    long long size = 0;
    char date[32];
    long runs = kptest::each_alloc_failure(
        [&] {
            Links k("http://h/d/");
            rc = k.add("a%20b.mp3", "1&#x202F;234", "15-Jan-2024 10:30");
            count = k.l.count, rejected = k.l.rejected, skipped = k.l.skipped;
            size = count ? k.l.entries[0].size : 0;
            snprintf(date, sizeof date, "%s", count && k.c.dates[0] ? k.c.dates[0] : "");
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "failure " << k;
            if (run.hit) {
                EXPECT_EQ(rc, KPDLP_E_OOM) << "failure " << k;
                EXPECT_EQ(count, 0u) << "failure " << k;
                // A link lost to memory appears in none of the counts, so it cannot pass for a bad
                // one.
                EXPECT_EQ(rejected + skipped, 0u) << "failure " << k;
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(count, 1u);
                EXPECT_EQ(size, 1234);
                EXPECT_STREQ(date, "15-Jan-2024 10:30");
            }
        });
    EXPECT_GE(runs, 5); // href, URL buffer, name, size text, date text, and the entry table's arrays
}

TEST(AllocFailure, ResolveThroughScratch)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // The merged path is longer than the buffer until its dots go, so the result is built in a scratch
    // block; losing that block fails the resolution with an empty output.
    const char *base = "http://a/b/c/d";
    // Merged, this is longer than the 24 bytes of out, yet the result of 10 characters needs only
    // 11.
    const char *ref = "x/../../../../../../../../../../g";
    static char out[24];
    static int rc;
    long runs = kptest::each_alloc_failure(
        [&] {
            memset(out, 'X', sizeof out);
            rc = kpdlp_resolve(base, ref, out, sizeof out);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "failure " << k;
            if (run.hit) {
                EXPECT_EQ(rc, -1) << "failure " << k;
                EXPECT_STREQ(out, "") << "failure " << k;
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_STREQ(out, "http://a/g");
            }
        });
    // The scratch block is the only allocation on this road. A count of 0 would mean that the
    // result was composed in place and the checks for a hit never ran.
    EXPECT_EQ(runs, 1);
}
