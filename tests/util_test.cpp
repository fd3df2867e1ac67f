// Growable buffers, the http(s) URL predicates, dropping a userinfo, redaction, Base64, random
// identifiers, and the count of threads a process may run.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "alloc_fail.h"
#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

TEST(Buf, ZeroAddOnEmptyRecordGivesEmptyString)
{
    kpaspnet_buf b{};
    ASSERT_EQ(kpaspnet_buf_add(&b, nullptr, 0), 0);
    ASSERT_NE(b.p, nullptr);
    EXPECT_STREQ(b.p, "");
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 128u);
    kpaspnet_buf_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.cap, 0u);
    kpaspnet_buf_free(nullptr);
}

TEST(Buf, GrowsByDoublingAndKeepsEmbeddedNul)
{
    kpaspnet_buf b{};
    ASSERT_EQ(kpaspnet_buf_add(&b, "a\0b", 3), 0);
    std::string want("a\0b", 3);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(kpaspnet_buf_adds(&b, "x"), 0);
        want += 'x';
    }
    EXPECT_EQ(std::string(b.p, b.n), want);
    EXPECT_EQ(b.p[b.n], '\0');
    EXPECT_EQ(b.cap, 512u);
    kpaspnet_buf_free(&b);
}

TEST(Buf, FailedAddLeavesContentsIntact)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    kpaspnet_buf b{};
    ASSERT_EQ(kpaspnet_buf_adds(&b, "keep"), 0);
    static char big[200];
    memset(big, 'z', sizeof big);
    int rc = 0;
    kptest::AllocRun run = kptest::alloc_run(1, [&] { rc = kpaspnet_buf_add(&b, big, sizeof big); });
    EXPECT_TRUE(run.hit);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(b.p, "keep");
    EXPECT_EQ(b.n, 4u);
    EXPECT_EQ(b.cap, 128u);
    kpaspnet_buf_free(&b);
}

TEST(Strdup, NullGivesNull) { EXPECT_EQ(kpaspnet_strdup(nullptr), nullptr); }

TEST(UrlPredicates, IsHttpTable)
{
    struct Row {
        const char *u;
        int http, https;
    } rows[] = {
        {"http://h/", 1, 0},
        {"HTTPS://h", 1, 1},
        {"hTTp://u:p@h", 1, 0},
        {"https://[::1]:8443/x", 1, 1},
        {"http://", 0, 0},
        {"http://:80/", 0, 0},
        {"http://u:p@/x", 0, 0},
        {"http://u@:1/", 0, 0},
        {"ftp://h/", 0, 0},
        {"http:/h/", 0, 0},
        {"http:h", 0, 0},
        {"https:://h", 0, 0},
        {"httpx://h/", 0, 0},
        {"http://?q", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(kpaspnet_url_is_http(r.u), r.http) << (r.u ? r.u : "NULL");
        EXPECT_EQ(kpaspnet_url_is_https(r.u), r.https) << (r.u ? r.u : "NULL");
    }
}

// Origins rest on the host and port split: last ':' outside brackets, default ports, atoi-style digits.
TEST(UrlPredicates, SameOriginTable)
{
    struct Row {
        const char *a, *b;
        int same;
    } rows[] = {
        {"http://EXAMPLE.org/a", "http://example.org:80/b", 1},
        {"http://h/", "https://h/", 0},
        {"https://h/", "https://h:443/", 1},
        {"https://h:/", "https://h/", 1}, // separator with nothing after: default port
        {"http://h:8080/", "http://h:8081/", 0},
        {"http://h:ab/", "http://h:0/", 1}, // letters read as 0
        {"http://h:12ab/", "http://h:12/", 1},
        {"http://[::1]/", "http://[::1]:80/", 1},
        {"http://[::1]/", "http://[::2]/", 0},
        {"http://[::1]/", "http://::1/", 0}, // brackets stay part of the host
        {"http://a@b@h/", "http://h/", 1},   // the last '@' decides
        {"http://u:p@h:81/", "http://h:81?q", 1},
        {"http://h/", "http://h.evil/", 0},
        {"ftp://h/", "ftp://h/", 0},
        {"http://h/", nullptr, 0},
        {nullptr, "http://h/", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kpaspnet_same_origin(r.a, r.b), r.same) << (r.a ? r.a : "NULL") << " / " << (r.b ? r.b : "NULL");
}

TEST(UrlPredicates, HttpsUpgradeIgnoresPorts)
{
    struct Row {
        const char *from, *to;
        int up;
    } rows[] = {
        {"http://h/", "https://h/", 1},     {"http://H:8080/a", "https://h:8443/b", 1},
        {"http://u:p@h/", "https://h/", 1}, {"https://h/", "https://h/", 0},
        {"http://h/", "http://h/", 0},      {"https://h/", "http://h/", 0},
        {"http://h/", "https://g/", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kpaspnet_is_https_upgrade(r.from, r.to), r.up) << r.from << " -> " << r.to;
}

TEST(Redact, NeverShowsUserinfoOrQuery)
{
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"https://user:p%40ss@Host.example:8443/a/b?x=secret#frag", "https://Host.example:8443/a/b?<redacted>"},
        {"HTTP://a@b@h/p#f", "HTTP://h/p?<redacted>"},
        {"http://u:pw@h", "http://h"},
        {"http://h/?", "http://h/?<redacted>"},
        {"http://u:pw@h?q", "http://h?<redacted>"},
        {"ftp://u:pw@h/x?y", "ftp://u:pw@h/x?<redacted>"}, // no http(s) scheme: userinfo kept, query still goes
        {"", ""},
    };
    for (const Row &r : rows) {
        char out[512];
        memset(out, 'X', sizeof out);
        kpaspnet_redact(r.in, out, sizeof out);
        EXPECT_STREQ(out, r.out) << r.in;
    }
}

// In place, up to the last '@' of the authority; the bytes the shorter URL leaves behind are zeros.
TEST(DropUserinfo, Table)
{
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"http://u:pw@h/x", "http://h/x"},
        {"https://a@b:c@h:8443/", "https://h:8443/"},
        {"http://@h/", "http://h/"},
        {"http://h/x?q=a@b", nullptr}, // an '@' past the authority is no userinfo
        {"http://h", nullptr},
        {"ftp://u:pw@h/", nullptr}, // not http(s): left as it is
    };
    for (const Row &r : rows) {
        char buf[64];
        memset(buf, 'X', sizeof buf);
        size_t n = strlen(r.in);
        memcpy(buf, r.in, n + 1);
        EXPECT_EQ(drop_userinfo(buf), r.out != nullptr) << r.in;
        EXPECT_STREQ(buf, r.out ? r.out : r.in);
        size_t m = strlen(buf);
        for (size_t i = m; i <= n; i++)
            EXPECT_EQ(buf[i], '\0') << r.in << " byte " << i;
    }
}

TEST(Redact, CutsToBufferAndTerminates)
{
    char out[8];
    memset(out, 'X', sizeof out);
    kpaspnet_redact("http://u:p@host/path?q", out, sizeof out);
    EXPECT_STREQ(out, "http://");
    char one[1] = {'X'};
    kpaspnet_redact("http://h/", one, 1);
    EXPECT_EQ(one[0], '\0');
    char tail[22];
    kpaspnet_redact("http://h/?q", tail, sizeof tail); // "?<redacted>" itself is cut too
    EXPECT_STREQ(tail, "http://h/?<redacted>");
    char cut[15];
    kpaspnet_redact("http://h/?q", cut, sizeof cut);
    EXPECT_STREQ(cut, "http://h/?<red");
    char nul[4] = "abc";
    kpaspnet_redact(nullptr, nul, sizeof nul);
    EXPECT_STREQ(nul, "");
    kpaspnet_redact("http://h/", nullptr, 10); // no crash
}

TEST(Base64, Rfc4648Vectors)
{
    struct Row {
        const char *in, *out;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"abc", "YWJj"},
        {"foobar", "Zm9vYmFy"},
        {"user:p@ss", "dXNlcjpwQHNz"},
        {"\xff\xfe", "//4="},
    };
    for (const Row &r : rows) {
        char *b = kpaspnet_base64(r.in);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b, r.out) << r.in;
        free(b);
    }
}

namespace {

void expect_v4_uuid(const char *g)
{
    ASSERT_EQ(strlen(g), 36u) << g;
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(g[i], '-') << g;
        else
            EXPECT_TRUE(strchr("0123456789abcdef", g[i])) << g;
    }
    EXPECT_EQ(g[14], '4') << g;
    EXPECT_TRUE(strchr("89ab", g[19])) << g;
}

} // namespace

TEST(Guid, VersionFourAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char g[37];
        memset(g, 'X', sizeof g);
        kpaspnet_guid(g);
        expect_v4_uuid(g);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// With no memory, /dev/urandom cannot even be opened; the SplitMix64 fallback still gives distinct UUIDs.
TEST(Guid, FallbackWhenUrandomCannotBeOpened)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    char a[37], b[37];
    kptest::AllocRun ra = kptest::alloc_run(1, [&] { kpaspnet_guid(a); });
    kptest::AllocRun rb = kptest::alloc_run(1, [&] { kpaspnet_guid(b); });
    ASSERT_TRUE(ra.hit);
    ASSERT_TRUE(rb.hit);
    EXPECT_EQ(ra.leaked, 0);
    expect_v4_uuid(a);
    expect_v4_uuid(b);
    EXPECT_STRNE(a, b);
}

// Every part runs once, whether or not its thread starts (allocation failures make pthread_create fail
// in the armed thread), and a wide copy is an exact copy at every size around its part boundaries.
TEST(Parts, EveryPartOnceAndWideCopiesExact)
{
    static int seen[kpbase::k_parts_max];
    auto count = [](void *, int i) { __atomic_add_fetch(&seen[i], 1, __ATOMIC_RELAXED); };
    for (int parts = 1; parts <= kpbase::k_parts_max; parts++) {
        memset(seen, 0, sizeof seen);
        kpbase::run_parts(parts, count, nullptr);
        for (int i = 0; i < kpbase::k_parts_max; i++)
            EXPECT_EQ(seen[i], i < parts ? 1 : 0) << parts << " " << i;
    }
    if (kptest::alloc_hook_available()) {
        memset(seen, 0, sizeof seen);
        kptest::alloc_run(1, [&] { kpbase::run_parts(kpbase::k_parts_max, count, nullptr); });
        for (int i = 0; i < kpbase::k_parts_max; i++)
            EXPECT_EQ(seen[i], 1) << i;
    }
    EXPECT_EQ(kpbase::parts_for(10, 0), 1);
    EXPECT_EQ(kpbase::parts_for(10, 100), 1);
    EXPECT_LE(kpbase::parts_for(1000000, 1), kpbase::k_parts_max);

    const size_t big = (size_t)13 << 20;
    std::string src(big, '\0');
    for (size_t i = 0; i < big; i++)
        src[i] = (char)(i * 2654435761u >> 13);
    std::string dst(big, 'x');
    for (size_t n : {(size_t)0, (size_t)1, (size_t)4 << 20, ((size_t)8 << 20) + 3, big}) {
        std::fill(dst.begin(), dst.end(), 'x');
        kpbase::copy_wide(&dst[0], src.data(), n);
        EXPECT_EQ(memcmp(dst.data(), src.data(), n), 0) << n;
        EXPECT_TRUE(n == big || dst[n] == 'x') << n;
    }
}

// The threads a process may run: its CPU quota (cgroup v2's cpu.max text, v1's quota and period) rounded
// up, and the host's KPASPNET_THREADS cap, which takes only a whole number from 1 up.
TEST(Threads, QuotasAndCapsRead)
{
    struct {
        long quota, period, cpus;
    } quotas[] = {{-1, 100000, 0},     {0, 100000, 0},      {100000, 0, 0},      {50000, 100000, 1},
                  {100000, 100000, 1}, {100001, 100000, 2}, {150000, 100000, 2}, {400000, 100000, 4}};
    for (const auto &q : quotas)
        EXPECT_EQ(cpus_of_quota(q.quota, q.period), q.cpus) << q.quota << "/" << q.period;
    struct {
        const char *text;
        long cpus;
    } cpu_max[] = {{"max 100000", 0},
                   {"200000 100000", 2},
                   {"10000 100000", 1},
                   {"250000 100000", 3},
                   {"", 0},
                   {"100000", 0},
                   {"x 100000", 0},
                   {"100000 x", 0},
                   {"99999999999999999999 100000", 0}};
    for (const auto &m : cpu_max)
        EXPECT_EQ(cpus_of_cpu_max(m.text), m.cpus) << '"' << m.text << '"';
    struct {
        const char *env;
        int cap;
    } caps[] = {{nullptr, 0},        {"", 0},   {"0", 0},  {"1", 1},  {"2", 2},   {"3", 3},
                {"64", k_parts_max}, {"-1", 0}, {"2x", 0}, {" 2", 0}, {"two", 0}, {"99999999999999999999", 0}};
    for (const auto &c : caps)
        EXPECT_EQ(threads_cap(c.env), c.cap) << (c.env ? c.env : "NULL");
}

namespace {

// In a child of its own, since the count is read once per process: 0 when one thread is all there is
// and no work is shared out, else a code for what went wrong.
int one_thread_child()
{
    if (threads_max() != 1)
        return 10 + threads_max();
    if (parts_for((size_t)1 << 30, 1) != 1)
        return 2;
    return 0;
}

} // namespace

// KPASPNET_THREADS=1, or an affinity mask of one CPU (taskset -c 0), leaves one thread and no parts;
// without either the count is never 0 and never more than the CPUs the process may run on.
TEST(Threads, OneCpuOrACapOfOneMeansNoThread)
{
    // A child run afresh: a forked one would inherit the count this process has read already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("KPASPNET_THREADS", "1", 1);
            _exit(one_thread_child());
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            unsetenv("KPASPNET_THREADS");
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                _exit(1);
            _exit(one_thread_child());
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("KPASPNET_THREADS", "2", 1);
            _exit(threads_max() == 1 || threads_max() == 2 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_GE(threads_max(), 1);
    EXPECT_LE(threads_max(), CPU_COUNT(&set));
}
