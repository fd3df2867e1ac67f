// The settings URL as a source root, and folder paths and their URLs under it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc_fail.h"
#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

struct RootCase {
    const char *url;
    const char *base; // nullptr: refused with msg
    const char *user;
    const char *pass;
    const char *msg;
};

void expect_root(const RootCase &c)
{
    kpaspnet_root r;
    memset(&r, 0x5A, sizeof r); // poisoned: the record must be zeroed first
    char err[256];
    memset(err, 'X', sizeof err);
    err[255] = '\0';
    int rc = kpaspnet_root_parse(c.url, &r, err, sizeof err);
    std::string where = c.url ? std::string("\"") + c.url + "\"" : "NULL";
    if (!c.base) {
        EXPECT_EQ(rc, -1) << where;
        EXPECT_STREQ(err, c.msg) << where;
        EXPECT_EQ(r.base, nullptr) << where;
        EXPECT_EQ(r.user, nullptr) << where;
        EXPECT_EQ(r.pass, nullptr) << where;
        return;
    }
    ASSERT_EQ(rc, 0) << where << ": " << err;
    EXPECT_STREQ(r.base, c.base) << where;
    if (c.user) {
        EXPECT_STREQ(r.user, c.user) << where;
        EXPECT_STREQ(r.pass, c.pass) << where;
    } else {
        EXPECT_EQ(r.user, nullptr) << where;
        EXPECT_EQ(r.pass, nullptr) << where;
    }
    kpaspnet_root_free(&r);
    EXPECT_EQ(r.base, nullptr);
    EXPECT_EQ(r.pass, nullptr);
}

// A view of a block that is about to be freed, read afterwards on purpose (see the wipe test).
volatile unsigned char *freed_view(void *p)
{
    volatile uintptr_t a = (uintptr_t)p;
    return (volatile unsigned char *)a;
}

std::string long_url(size_t n, const char *prefix)
{
    std::string s(prefix);
    s.resize(n, 'a');
    return s;
}

} // namespace

TEST(RootParse, RefusalsInRuleOrder)
{
    std::string u8192 = long_url(8192, "http://h/");
    std::string u8193 = long_url(8193, "http://h/");
    std::string f8193 = long_url(8193, "ftp://h/"); // would also fail the scheme rule: length comes first
    RootCase rows[] = {
        {nullptr, nullptr, nullptr, nullptr, "settings key URL is missing"},
        {"", nullptr, nullptr, nullptr, "settings key URL is empty"},
        {" \t\r\n ", nullptr, nullptr, nullptr, "settings key URL is empty"},
        {u8193.c_str(), nullptr, nullptr, nullptr, "URL is longer than 8192 bytes"},
        {f8193.c_str(), nullptr, nullptr, nullptr, "URL is longer than 8192 bytes"},
        {"ftp://h/", nullptr, nullptr, nullptr, "URL must start with http:// or https://"},
        {"http:/h/", nullptr, nullptr, nullptr, "URL must start with http:// or https://"},
        {"//h/", nullptr, nullptr, nullptr, "URL must start with http:// or https://"},
        {"ftp://h/\t", nullptr, nullptr, nullptr, "URL must start with http:// or https://"},
        {"http://h/a\tb", nullptr, nullptr, nullptr, "URL contains a control character"},
        {"http://h/a\nb?q", nullptr, nullptr, nullptr, "URL contains a control character"},
        {"http://h/\x7f", nullptr, nullptr, nullptr, "URL contains a control character"},
        {"http://", nullptr, nullptr, nullptr, "URL has no host"},
        {"http:///x", nullptr, nullptr, nullptr, "URL has no host"},
        {"http://u:p@/x", nullptr, nullptr, nullptr, "URL has no host"},
        {"http://:8080/", nullptr, nullptr, nullptr, "URL has no host"},
        {"http://h h/", nullptr, nullptr, nullptr, "URL host is not a valid host name"},
        {"http://h\\x/", nullptr, nullptr, nullptr, "URL host is not a valid host name"},
        {"http://h\xc3\xa9/", nullptr, nullptr, nullptr, "URL host is not a valid host name"},
        {"http://h:8 0/", nullptr, nullptr, nullptr, "URL host is not a valid host name"},
        {"http://h?x", nullptr, nullptr, nullptr, "URL must not carry a query string"},
        {"http://h/p?x#f", nullptr, nullptr, nullptr, "URL must not carry a query string"},
        {"http://h h/?x", nullptr, nullptr, nullptr, "URL host is not a valid host name"},
    };
    for (const RootCase &c : rows)
        expect_root(c);
    expect_root({u8192.c_str(), (u8192 + "/").c_str(), nullptr, nullptr, nullptr});
}

TEST(RootParse, CanonicalBase)
{
    RootCase rows[] = {
        {" \r\n http://h/x \n", "http://h/x/", nullptr, nullptr, nullptr},
        {"HTTPS://EXAMPLE.Org", "https://example.org/", nullptr, nullptr, nullptr},
        {"hTtP://Host:8080/Dir/", "http://host:8080/Dir/", nullptr, nullptr, nullptr},
        {"http://[::1]:81", "http://[::1]:81/", nullptr, nullptr, nullptr},
        {"http://h/a b/\xc3\xa9/%41", "http://h/a%20b/%C3%A9/%41/", nullptr, nullptr, nullptr},
        {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D/", nullptr, nullptr, nullptr},
        {"http://h/p#frag?x", "http://h/p/", nullptr, nullptr, nullptr},
        {"http://h#f", "http://h/", nullptr, nullptr, nullptr},
        {"http://h/a:b@c", "http://h/a:b@c/", nullptr, nullptr, nullptr}, // '@' in the path is not userinfo
    };
    for (const RootCase &c : rows)
        expect_root(c);
}

TEST(RootParse, Userinfo)
{
    RootCase rows[] = {
        {"http://bob@h/", "http://h/", "bob", "", nullptr},
        {"http://bob:@h/", "http://h/", "bob", "", nullptr},
        {"http://al%20ice:p%40ss:x@H/", "http://h/", "al ice", "p@ss:x", nullptr},
        {"http://a@b:c@h/", "http://h/", "a@b", "c", nullptr}, // the last '@' ends the userinfo
        {"http://@h/", "http://h/", "", "", nullptr},
        {"http://:@h/", "http://h/", "", "", nullptr},
        {"http://u:%zz%4%e9@h/", "http://h/", "u", "%zz%4\xe9", nullptr},
        {"http://u:p%00q@h/", "http://h/", "u", "p", nullptr}, // a decoded NUL ends the text
    };
    for (const RootCase &c : rows)
        expect_root(c);
}

TEST(RootParse, ErrorTextCutToBuffer)
{
    kpaspnet_root r;
    char err[5];
    EXPECT_EQ(kpaspnet_root_parse(nullptr, &r, err, sizeof err), -1);
    EXPECT_STREQ(err, "sett");
    EXPECT_EQ(kpaspnet_root_parse("ftp://h", &r, nullptr, 0), -1);
    char one[1] = {'X'};
    EXPECT_EQ(kpaspnet_root_parse("ftp://h", &r, one, 1), -1);
    EXPECT_EQ(one[0], '\0');
    kpaspnet_root_free(nullptr);
}

// Every allocation failing in turn: "out of memory", a NULL record, nothing left behind.
TEST(RootParse, AllocationFailures)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    struct Out {
        int rc;
        bool all_null;
        char err[256];
        char base[64], user[32], pass[32];
    } o;
    long fails = kptest::each_alloc_failure(
        [&] {
            kpaspnet_root r;
            o.rc = kpaspnet_root_parse("http://us%20er:pa%3Ass@Host/a b/c", &r, o.err, sizeof o.err);
            o.all_null = !r.base && !r.user && !r.pass;
            if (o.rc == 0) {
                snprintf(o.base, sizeof o.base, "%s", r.base);
                snprintf(o.user, sizeof o.user, "%s", r.user);
                snprintf(o.pass, sizeof o.pass, "%s", r.pass);
            }
            kpaspnet_root_free(&r);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            if (run.hit) {
                EXPECT_EQ(o.rc, -1) << "k=" << k;
                EXPECT_STREQ(o.err, "out of memory") << "k=" << k;
                EXPECT_TRUE(o.all_null) << "k=" << k;
            } else {
                ASSERT_EQ(o.rc, 0);
                EXPECT_STREQ(o.base, "http://host/a%20b/c/");
                EXPECT_STREQ(o.user, "us er");
                EXPECT_STREQ(o.pass, "pa:ss");
            }
        });
    EXPECT_GE(fails, 3);
}

// glibc keeps the bytes of a freed small block past its first 16 (the free-list links) until the block is
// reused, so a password block can be inspected right after root_free. A control block that is freed
// unwiped shows whether that holds here; if not, the test skips.
TEST(RootParse, FreeWipesPasswordBeforeRelease)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    const size_t len = 48;
    std::string pass(len, 'S');
    char *ctl = (char *)malloc(len + 1);
    volatile unsigned char *cv = freed_view(ctl);
    for (size_t i = 0; i < len; i++) // volatile, so the stores are not dropped as dead before the free
        cv[i] = 'S';
    free(ctl);
    bool kept = true;
    for (size_t i = 16; i < len; i++)
        kept = kept && cv[i] == 'S';
    if (!kept)
        GTEST_SKIP() << "freed blocks are not left intact by this allocator";

    kpaspnet_root r;
    ASSERT_EQ(kpaspnet_root_parse(("http://user:" + pass + "@h/").c_str(), &r, nullptr, 0), 0);
    volatile unsigned char *pv = freed_view(r.pass);
    kpaspnet_root_free(&r);
    size_t left = 0;
    for (size_t i = 16; i < len; i++)
        left += pv[i] == 'S';
    EXPECT_EQ(left, 0u);
}

TEST(PathNorm, Table)
{
    struct Row {
        const char *in;
        const char *out; // nullptr: refused
    } rows[] = {
        {nullptr, ""},
        {"", ""},
        {"///", ""},
        {"a//b/", "/a/b"},
        {"/a/b", "/a/b"},
        {"a/b", "/a/b"},
        {"/x/.../y", "/x/.../y"},
        {"/.hidden/..x", "/.hidden/..x"},
        {"/a%2Fb/%41", "/a%2Fb/%41"}, // raw: nothing decoded
        {"/\xc3\xa9t\xc3\xa9", "/\xc3\xa9t\xc3\xa9"},
        {"/x/../y", nullptr},
        {"/x/./y", nullptr},
        {"..", nullptr},
        {"./", nullptr},
        {"/a\x01", nullptr},
        {"/a\x7f", nullptr},
        {"/a\tb", nullptr},
        {"/\xc3", nullptr},
        {"/\xc0\xaf", nullptr},
        {"/\xed\xa0\x80", nullptr},
    };
    for (const Row &r : rows) {
        kpaspnet_buf b{};
        int rc = kpaspnet_path_norm(r.in, &b);
        const char *in = r.in ? r.in : "NULL";
        if (r.out) {
            EXPECT_EQ(rc, 0) << in;
            ASSERT_NE(b.p, nullptr) << in;
            EXPECT_STREQ(b.p, r.out) << in;
        } else {
            EXPECT_EQ(rc, -1) << in;
        }
        kpaspnet_buf_free(&b);
    }
}

TEST(PathNorm, ReusesBufferFromStart)
{
    kpaspnet_buf b{};
    ASSERT_EQ(kpaspnet_path_norm("/long/path/here", &b), 0);
    ASSERT_EQ(kpaspnet_path_norm("", &b), 0);
    EXPECT_STREQ(b.p, "");
    EXPECT_EQ(b.n, 0u);
    kpaspnet_buf_free(&b);
}

TEST(PathUrl, Table)
{
    struct Row {
        const char *norm;
        int dir;
        const char *out;
    } rows[] = {
        {"", 0, "http://h/r/"},
        {"", 1, "http://h/r/"},
        {"/a b/c", 1, "http://h/r/a%20b/c/"},
        {"/a b/c", 0, "http://h/r/a%20b/c"},
        {"/%?#:@", 0, "http://h/r/%25%3F%23%3A%40"},
        {"/\xc3\xa9", 1, "http://h/r/%C3%A9/"},
        {"/a~b-c_d.e", 0, "http://h/r/a~b-c_d.e"},
    };
    for (const Row &r : rows) {
        kpaspnet_buf b{};
        EXPECT_EQ(kpaspnet_path_url("http://h/r/", r.norm, r.dir, &b), 0) << r.norm;
        ASSERT_NE(b.p, nullptr);
        EXPECT_STREQ(b.p, r.out) << r.norm;
        kpaspnet_buf_free(&b);
    }
}

TEST(PathUrl, LengthLimit)
{
    const std::string base = "http://h/";
    kpaspnet_buf b{};
    std::string seg(8192 - base.size() - 1, 'a'); // "/" + seg: exactly 8192 with the trailing slash
    EXPECT_EQ(kpaspnet_path_url(base.c_str(), ("/" + seg).c_str(), 1, &b), 0);
    EXPECT_EQ(b.n, 8192u);
    EXPECT_EQ(kpaspnet_path_url(base.c_str(), ("/" + seg + "a").c_str(), 1, &b), -1);
    EXPECT_EQ(b.n, 8193u); // the URL is still there
    kpaspnet_buf_free(&b);
}

TEST(PathUrl, AllocationFailures)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    int rc = 0;
    char out[64];
    kptest::each_alloc_failure(
        [&] {
            kpaspnet_buf b{};
            rc = kpaspnet_path_url("http://h/", "/a b/c/d", 1, &b);
            snprintf(out, sizeof out, "%s", rc == 0 ? b.p : "");
            kpaspnet_buf_free(&b);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            if (run.hit)
                EXPECT_EQ(rc, -1) << "k=" << k;
            else
                EXPECT_STREQ(out, "http://h/a%20b/c/d/");
        });
}
