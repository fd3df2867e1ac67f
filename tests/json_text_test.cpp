// The items writer's JSON text against yyjson's own writer: the same bytes for every string and number,
// and a refusal exactly where yyjson refuses (text that is not valid UTF-8).
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include <yyjson.h>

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
