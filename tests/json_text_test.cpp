// The items writer's JSON text against yyjson's own writer: the same bytes for every string and number,
// and a refusal exactly where yyjson refuses (text that is not valid UTF-8).
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include <yyjson.h>

#include "alloc_fail.h"
#include "kpabi.h"

using namespace kpops;

namespace {

// yyjson's text of one string value, or "(refused)".
std::string yy_str(const std::string &s)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_doc_set_root(d, yyjson_mut_strncpy(d, s.data(), s.size()));
    char *t = yyjson_mut_write(d, 0, nullptr);
    std::string r = t ? t : "(refused)";
    free(t);
    yyjson_mut_doc_free(d);
    return r;
}

std::string ours(const std::string &s)
{
    kpaspnet_buf b{};
    bool ok = json_str(&b, s.data(), s.size());
    std::string r = ok ? std::string(b.p, b.n) : "(refused)";
    kpaspnet_buf_free(&b);
    return r;
}

} // namespace

TEST(JsonText, StringsAsYyjsonWritesThem)
{
    const char *rows[] = {"",         "plain",        "a\"b",         "back\\slash", "/slash",       "tab\there",
                          "nl\ncr\r", "\b\f",         "\x01\x1f\x7f", "caf\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x8e\xb5",
                          "\xc3",     "\xed\xa0\x80", "\xc0\xaf",     "\xff"};
    for (const char *r : rows) {
        std::string s = r;
        EXPECT_EQ(ours(s), yy_str(s)) << s;
    }
    EXPECT_EQ(ours(std::string("nul\0in", 6)), yy_str(std::string("nul\0in", 6)));

    // Random short strings over a byte mix that holds every escape and both valid and broken UTF-8.
    std::mt19937 rng(7);
    const std::string alphabet =
        std::string("ab\"\\/\t\n\x01\x1f\x7f ", 12) + "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x8e\xb5\xff";
    for (int i = 0; i < 20000; i++) {
        std::string s;
        for (int k = (int)(rng() % 12); k > 0; k--)
            s += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(ours(s), yy_str(s)) << i;
    }
}

TEST(JsonText, IntegersAsYyjsonWritesThem)
{
    for (long long v : {0LL, -1LL, 1LL, 9LL, 10LL, -10LL, 1234567890123LL, LLONG_MAX, LLONG_MIN}) {
        yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
        yyjson_mut_doc_set_root(d, yyjson_mut_sint(d, v));
        char *t = yyjson_mut_write(d, 0, nullptr);
        kpaspnet_buf b{};
        ASSERT_TRUE(json_int(&b, v));
        EXPECT_EQ(std::string(b.p, b.n), t) << v;
        free(t);
        kpaspnet_buf_free(&b);
        yyjson_mut_doc_free(d);
    }
}

namespace {

// yyjson's text of the items of L in folder norm under the directory URL dir.
std::string yy_items(const kpdlp_listing &L, const std::string &norm, const std::string &dir)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *a = yyjson_mut_arr(d);
    yyjson_mut_doc_set_root(d, a);
    for (size_t i = 0; i < L.count; i++) {
        const kpdlp_entry &e = L.entries[i];
        std::string path = norm + "/" + e.name;
        char *enc = korvalin_percent_encode(e.name);
        std::string url = dir + enc + (e.is_dir ? "/" : "");
        free(enc);
        yyjson_mut_val *o = yyjson_mut_obj(d);
        yyjson_mut_obj_add_strcpy(d, o, "name", e.name);
        yyjson_mut_obj_add_strncpy(d, o, "path", path.data(), path.size());
        yyjson_mut_obj_add_bool(d, o, "folder", e.is_dir != 0);
        yyjson_mut_obj_add_int(d, o, "size", e.size);
        yyjson_mut_obj_add_int(d, o, "mtime_ms", e.mtime_ms);
        yyjson_mut_obj_add_strncpy(d, o, "url", url.data(), url.size());
        yyjson_mut_arr_append(a, o);
    }
    char *t = yyjson_mut_write(d, 0, nullptr);
    std::string r = t ? t : "(refused)";
    free(t);
    yyjson_mut_doc_free(d);
    return r;
}

// A folder of n entries whose names hold every kind of byte the writer treats apart: quotes and
// backslashes, reserved URL bytes, multi-byte UTF-8; folders, unknown sizes and times, and large numbers.
struct folder_page {
    std::vector<std::string> names;
    std::vector<kpdlp_entry> entries;
    page p{};
    explicit folder_page(size_t n, const char *dir = "http://h/a%20b/")
    {
        const char *kinds[] = {"plain",       "q\"uote",          "back\\slash", "sp ace&amp",
                               "caf\xc3\xa9", "\xf0\x9f\x8e\xb5", "a%2Fb"};
        for (size_t i = 0; i < n; i++)
            names.push_back(std::string(kinds[i % 7]) + "_" + std::to_string(i));
        for (size_t i = 0; i < n; i++) {
            bool folder = i % 5 == 0;
            entries.push_back(kpdlp_entry{names[i].data(), folder ? 1 : 0,
                                          folder ? -1 : (long long)(i * 7919 % 100000007),
                                          i % 3 ? 1262304000000LL + (long long)i * 61000 : -1});
        }
        p.L.entries = entries.data();
        p.L.count = n;
        snprintf(p.dir, sizeof p.dir, "%s", dir);
    }
};

std::string our_items(const page &p, const char *norm)
{
    kpaspnet_buf b{};
    std::string r = items_text(&b, &p, norm) ? std::string(b.p, b.n) : "(refused)";
    kpaspnet_buf_free(&b);
    return r;
}

} // namespace

// A large folder is written by several threads at once, a small one by one: both give yyjson's text.
TEST(JsonText, ItemsAsYyjsonWritesThem)
{
    for (size_t n : {0, 1, 7, 1000, 40000, 100000}) {
        folder_page f(n);
        EXPECT_EQ(our_items(f.p, "/x \"y\""), yy_items(f.p.L, "/x \"y\"", f.p.dir)) << n;
    }
}

// A name that is not valid UTF-8 refuses the listing on either road, wherever it stands.
TEST(JsonText, ItemsRefuseBrokenUtf8)
{
    for (size_t n : {10, 100000})
        for (size_t at : {(size_t)0, n / 2, n - 1}) {
            folder_page f(n);
            f.names[at] = "bad\xff";
            f.entries[at].name = f.names[at].data();
            EXPECT_EQ(our_items(f.p, ""), "(refused)") << n << " at " << at;
        }
}

// Only the calling thread allocates for a large folder, so every failure is seen: the text is whole or
// refused, and nothing is left behind (threads that cannot start leave their part to the caller).
TEST(AllocFailure, LargeItems)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    folder_page f(70000);
    const std::string want = yy_items(f.p.L, "/f", f.p.dir);
    // glibc keeps what it allocates for a thread's stack for the next thread: once outside the window.
    EXPECT_EQ(our_items(f.p, "/f"), want);
    static bool ok, same;
    long runs = kptest::each_alloc_failure(
        [&] {
            kpaspnet_buf b{};
            ok = items_text(&b, &f.p, "/f");
            same = ok && b.n == want.size() && memcmp(b.p, want.data(), b.n) == 0;
            kpaspnet_buf_free(&b);
        },
        [&](long k, const kptest::AllocRun &r) {
            EXPECT_EQ(r.leaked, 0) << k;
            EXPECT_TRUE(!ok || same) << k;
            if (!r.hit) {
                EXPECT_TRUE(same) << k;
            }
        });
    EXPECT_GT(runs, 2);
}
