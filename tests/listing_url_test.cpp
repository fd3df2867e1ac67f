// URL splitting, reference resolution, folder children and the link pipeline of the listing parser.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lp_values.h"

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
    expect_resolves("HTTP://User@H:80/x/", {{"%2e%2E/y", "HTTP://User@H:80/x/%2e%2E/y"}, {"C:\\x", "C:\\x"},
                                            {"//other", "HTTP://other"}, {"ftp://Q/../r", "ftp://Q/r"}});
    // Empty query and fragment are present and kept.
    expect_resolves("http://h/d/", {{"x?", "http://h/d/x?"}, {"x#", "http://h/d/x#"}, {"?#", "http://h/d/?#"}});
}

TEST(Resolve, MissingArgumentsAndSchemelessBase)
{
    char out[64];
    EXPECT_EQ(kpdlp_resolve("http://a/", "g", nullptr, 64), -1);
    out[0] = 'X';
    EXPECT_EQ(kpdlp_resolve("http://a/", "g", out, 0), -1);
    EXPECT_EQ(out[0], 'X'); // nothing written without room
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
        size_t need = strlen(r.want) + 1;
        std::vector<char> buf(need + 16, 'X');
        EXPECT_EQ(kpdlp_resolve(r.base, r.ref, buf.data(), need), 0) << r.ref;
        EXPECT_STREQ(buf.data(), r.want) << r.ref;
        EXPECT_EQ(buf[need], 'X') << r.ref << ": wrote past the capacity";
        std::fill(buf.begin(), buf.end(), 'X');
        EXPECT_EQ(kpdlp_resolve(r.base, r.ref, buf.data(), need - 1), -1) << r.ref;
        EXPECT_STREQ(buf.data(), "") << r.ref;
        EXPECT_EQ(buf[1], 'X') << r.ref << ": a failed resolve wrote more than its empty string";
    }
}

TEST(RemoveDots, Rfc3986Walkthroughs)
{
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
        size_t n = remove_dots(s.data(), s.size());
        EXPECT_EQ(s.substr(0, n), r.want) << "input \"" << r.in << "\"";
    }
}

TEST(RemoveDots, LongDotLinksResolve)
{
    // 8 KB of "../" and "./" climbs to the root; a long run of named segments dropped by as many "..".
    std::string climb;
    while (climb.size() < 8190)
        climb += (climb.size() / 3) % 2 ? "./" : "../";
    climb += "g";
    char out[9000];
    ASSERT_EQ(kpdlp_resolve("http://a/b/c/d", climb.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "http://a/g");
    std::string deep, up;
    for (int i = 0; i < 1000; i++)
        deep += "s/", up += "../";
    ASSERT_EQ(kpdlp_resolve("http://a/r/", (deep + up + "g").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "http://a/r/g");
}

TEST(Uparse, Components)
{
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
    auto same = [](span s, const char *want) {
        return want ? (s.has == 1 && std::string(s.s, s.n) == want) : s.has == 0;
    };
    for (const auto &r : rows) {
        uparts p;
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
    struct {
        const char *u;
        int want;
    } rows[] = {
        {"http://h/", 1}, {"HTTPS://h", 1}, {"hTtP://u:p@h:8080/x?y", 1}, {"http://", 0}, {"http:///x", 0},
        {"ftp://h/", 0},  {"http:/h/", 0},  {"//h/", 0},                  {"httpx://h/", 0}, {"", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(http_url(r.u), r.want) << r.u;
    EXPECT_EQ(http_url(nullptr), 0);
}
