// Text routines: character references, percent-decoding, UTF-8 test, trimming, comparisons, the
// growable string, and the allocation failures of the decoder and the string.
#include "alloc_fail.h"
#include "guarded.h"
#include "core/entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

using kptest::Guarded;

const std::string FFFD = "\xEF\xBF\xBD";

// One row of the decoder table. bad is a flag and not a count: rows that yield two replacement
// characters still expect 1.
struct DecodeCase {
    std::string in, out;
    int bad;
};

TEST(HtmlDecode, References)
{
    // Rows with a raw NUL give std::string a length, because its constructor from a plain literal
    // stops at the first NUL. The length counts the NULs too: "&amp;" 5, NUL 1, "&#65;" 5, NUL 1
    // make 12. A high surrogate joins only a low one that follows it directly; a space, a letter
    // or another reference in between leaves a lone half and a replacement.
    const DecodeCase cases[] = {
        {"plain text", "plain text", 0},
        {"a&amp;b", "a&b", 0},
        {"&lt;&gt;&quot;&apos;&nbsp;", "<>\"'\xC2\xA0", 0},
        {"&amp", "&amp", 0},           // needs its ";"
        {"&AMP;&Lt;", "&AMP;&Lt;", 0}, // names are case-sensitive
        {"&amp;lt;", "&lt;", 0},       // decoded once
        {"&#38;amp;", "&amp;", 0},
        {"&unknown;&;&", "&unknown;&;&", 0},
        {"&&amp;", "&&", 0},
        {"&#65;&#x41;&#X41;&#x4a;&#x4A;", "AAAJJ", 0},
        {"&#00000065;", "A", 0},             // eight digits
        {"&#000000065;", "&#000000065;", 0}, // nine digits: no reference
        {"&#x000000041;", "&#x000000041;", 0},
        {"&#;&#x;&#65&#65 ;&#-1;", "&#;&#x;&#65&#65 ;&#-1;", 0},
        {"&#x7F;&#x80;&#x7FF;&#x800;&#xFFFF;&#x10000;&#x10FFFF;",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 0},
        {"&#0;", FFFD, 1},
        {"&#x110000;", FFFD, 1},
        {"&#xFFFFFFFF;", FFFD, 1}, // capped, still too large
        {"&#99999999;", FFFD, 1},
        {"&#xD800;", FFFD, 1},
        {"&#xDC00;", FFFD, 1},
        {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80", 0},
        {"&#55357;&#56832;", "\xF0\x9F\x98\x80", 0},
        {"&#xDBFF;&#xDFFF;", "\xF4\x8F\xBF\xBF", 0},
        {"&#xD83D;x", FFFD + "x", 1},
        {"&#xD83D; &#xDE00;", FFFD + " " + FFFD, 1},
        {"&#xD83D;&#xD83D;&#xDE00;", FFFD + "\xF0\x9F\x98\x80", 1},
        {"&#xD83D;&amp;", FFFD + "&", 1},
        {"&#xDE00;&#xD83D;", FFFD + FFFD, 1}, // low before high is no pair
        {"&#xD83D;&#xDE00", FFFD + "&#xDE00", 1},
        {"&nbsp;&#1;", "\xC2\xA0\x01", 0},
        {"", "", 0},
        // A raw NUL would end the decoded C string early; it reads as U+FFFD, as &#0; does.
        {std::string("a\0b", 3), "a" + FFFD + "b", 1},
        {std::string("\0", 1), FFFD, 1},
        {std::string("&amp;\0&#65;\0", 12), "&" + FFFD + "A" + FFFD, 1},
        {std::string("&am\0p;", 6), "&am" + FFFD + "p;", 1},
    };
    for (const DecodeCase &c : cases) {
        Guarded g(c.in);
        // 7 is neither result, so a decoder that left bad unwritten would miss both 0 and 1.
        int bad = 7;
        char *got = kpdlp_html_decode(g.p(), c.in.size(), &bad);
        ASSERT_NE(got, nullptr) << "input: " << c.in;
        EXPECT_EQ(std::string(got), c.out) << "input: " << c.in;
        EXPECT_EQ(bad, c.bad) << "input: " << c.in;
        free(got);
    }
}

TEST(HtmlDecode, NullInputAndNullBad)
{
    int bad = 7;
    EXPECT_EQ(kpdlp_html_decode(nullptr, 3, &bad), nullptr);
    EXPECT_EQ(bad, 0);
    char *s = kpdlp_html_decode("&#0;", 4, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), FFFD);
    free(s);
    // The length bounds the input: a reference cut by it is text.
    s = kpdlp_html_decode("&amp;", 4, &bad);
    EXPECT_EQ(std::string(s), "&amp");
    free(s);
}

TEST(HtmlDecode, PathologicalInputsStayLinear)
{
    // 2^24 bytes, 16,777,216. No clock is read: work that grew with the square of this would be
    // near 2.8 * 10^14 steps, and the test would not end in useful time.
    const size_t n = 16u << 20;
    // Four of the units never complete a reference, since no ";" follows, and must come back
    // unchanged. The surrogate one is complete but has no partner, because the next unit is again
    // a high half; each of its 8 bytes become 3.
    for (const char *unit : {"&#", "&", "&#x", "&#xD83D;", "&#1234567"}) {
        std::string in;
        while (in.size() < n)
            in += unit;
        int bad = 0;
        char *got = kpdlp_html_decode(in.data(), in.size(), &bad);
        ASSERT_NE(got, nullptr) << unit;
        if (std::string(unit) == "&#xD83D;") {
            EXPECT_EQ(bad, 1);
            EXPECT_EQ(strlen(got), in.size() / 8 * 3);
        } else {
            EXPECT_EQ(bad, 0) << unit;
            EXPECT_EQ(strlen(got), in.size()) << unit;
        }
        free(got);
    }
    // NUL bytes among "&": each NUL is searched for once, not again from every "&".
    std::string mixed;
    while (mixed.size() < n)
        mixed += std::string("&&&&&&&\0", 8);
    int bad = 0;
    char *got = kpdlp_html_decode(mixed.data(), mixed.size(), &bad);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bad, 1);
    // The seven "&" stay one byte each and the NUL becomes three, so 8 bytes turn into 10.
    EXPECT_EQ(strlen(got), mixed.size() / 8 * 10);
    free(got);
}

TEST(HtmlDecode, EveryAllocationFailure)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // Long enough that the output grows several times; the raw NUL takes its own road.
    std::string in;
    // One round is 32 bytes: 2 for "ab", 5 for the named reference, 3 times 8 for the numeric ones
    // and 1 for the NUL. Forty rounds make 1,280.
    for (int i = 0; i < 40; i++)
        in += std::string("ab&amp;&#x263A;&#xD83D;&#xDE00;\0", 32);
    std::string want;
    // Each round decodes to 13 bytes: "ab&" 3, U+263A 3, the joined pair 4 and the replacement 3.
    // That is 520 in all, well inside got.
    for (int i = 0; i < 40; i++)
        want += "ab&\xE2\x98\xBA\xF0\x9F\x98\x80" + FFFD;
    // The callbacks share got and null_result. A fixed buffer keeps the copy of the result off the
    // heap, so the copy takes no part in the allocations under test.
    static char got[4096];
    bool null_result = false;
    long fails = kptest::each_alloc_failure(
        [&] {
            char *s = kpdlp_html_decode(in.data(), in.size(), nullptr);
            null_result = !s;
            got[0] = 0;
            if (s) {
                snprintf(got, sizeof got, "%s", s);
                free(s);
            }
        },
        [&](long k, const kptest::AllocRun &r) {
            EXPECT_EQ(r.leaked, 0) << "failing allocation " << k;
            // Checks both directions: a failed allocation must not end in a shortened text, and a
            // run without one must not return null.
            EXPECT_EQ(null_result, r.hit) << "failing allocation " << k;
            if (!r.hit) {
                EXPECT_EQ(std::string(got), want);
            }
        });
    EXPECT_GE(fails, 3); // the first block and at least two growths
}

struct PctCase {
    std::string in, out;
};

TEST(PctDecode, Cases)
{
    // An escape needs two hex digits of either case; otherwise the "%" is plain text and reading
    // goes on at the next byte. In "%%41" the first "%" is followed by "%4", so it stays, and the
    // second starts the escape for "A".
    const PctCase cases[] = {
        {"a%20b", "a b"},
        {"%2f%2F%41%6a", "//Aj"},
        {"%", "%"},
        {"a%2", "a%2"},
        {"%zz%g0%0g", "%zz%g0%0g"},
        {"%%41", "%A"},
        {"%2541", "%41"}, // decoded once
        {"%00x", std::string("\0x", 2)},
        {"%C3%A9", "\xC3\xA9"},
        {"", ""},
    };
    for (const PctCase &c : cases) {
        Guarded g(c.in);
        size_t n = 99;
        // The length comes back through n because a decoded text may hold a NUL: "%00x" gives two
        // bytes, of which strlen would count none.
        char *got = pct_decode_n(g.p(), c.in.size(), &n);
        ASSERT_NE(got, nullptr) << c.in;
        EXPECT_EQ(std::string(got, n), c.out) << "input: " << c.in;
        EXPECT_EQ(got[n], 0) << "input: " << c.in;
        free(got);
        char *plain = kpdlp_pct_decode(g.p(), c.in.size());
        EXPECT_EQ(memcmp(plain, c.out.data(), c.out.size() + 1), 0) << "input: " << c.in;
        free(plain);
    }
    size_t n = 5;
    EXPECT_EQ(pct_decode_n(nullptr, 1, &n), nullptr);
    EXPECT_EQ(kpdlp_pct_decode(nullptr, 1), nullptr);
    char *s = pct_decode_n("%41", 2, nullptr); // the length bounds the input
    EXPECT_EQ(std::string(s), "%4");
    free(s);
}

TEST(Utf8, Valid)
{
    // The valid rows take the first and last code points of the two-, three- and four-byte forms,
    // and U+D7FF and U+E000 on both sides of the surrogates. Rejected rows lie a step outside,
    // such as E0 9F BF, which would be U+07FF in three bytes instead of two.
    struct {
        std::string s;
        int want;
    } cases[] = {
        {"", 1},
        {"abc", 1},
        {std::string("a\0b", 3), 1},
        {"\xC2\x80\xC2\xA0\xDF\xBF", 1},
        {"\xE0\xA0\x80\xE2\x82\xAC\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", 1},
        {"\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", 1},
        {std::string("\xC0\x80", 2), 0}, // overlong NUL
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xED\xA0\x80", 0}, // surrogates
        {"\xED\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\x80", 0},
        {"a\xBF", 0},
        {"\xC2", 0}, // cut by the end
        {"\xE2\x82", 0},
        {"\xF0\x9F\x98", 0},
        {"\xC2\x41", 0},
        {"\xE2\x82\x41", 0},
    };
    for (const auto &c : cases) {
        Guarded g(c.s);
        EXPECT_EQ(kpdlp_utf8_valid(g.p(), c.s.size()), c.want) << "bytes: " << testing::PrintToString(c.s);
    }
}

TEST(Trim, Spaces)
{
    // A hex escape takes every hex digit that follows, so "\xA0a" would be read as a single
    // escape; the literals are split before such a letter. U+00A0, U+2009 and U+202F count as
    // spaces only when their bytes are whole.
    struct {
        std::string in, out;
    } cases[] = {
        {"  a b \t", "a b"},
        {"\f\r\na\n", "a"},
        {"\xC2\xA0"
         "a\xE2\x80\xAF",
         "a"},
        {"\xE2\x80\x89 \xC2\xA0x\xC2\xA0 \xE2\x80\x89", "x"},
        {"\va\v", "\va\v"}, // VT is not a space
        {"", ""},
        {" \xC2\xA0 ", ""},
        {"\xE2\x80\xAF", ""},
        {"\xA0"
         "a\xA0",
         "\xA0"
         "a\xA0"}, // lone continuation bytes
        {"a\xC2", "a\xC2"},
        {"\xE2\x80", "\xE2\x80"},
        {"\x80\x89", "\x80\x89"},
        {"\xE2\x80\x88"
         "a",
         "\xE2\x80\x88"
         "a"}, // U+2008 is not one of ours
    };
    for (const auto &c : cases) {
        Guarded g(c.in);
        const char *s = g.p();
        size_t n = c.in.size();
        trim(&s, &n);
        EXPECT_EQ(std::string(s, n), c.out) << "input: " << testing::PrintToString(c.in);
    }
    // U+00A0 takes bytes 0 and 1, U+2009 bytes 2 to 4. Each is measured once with the end one byte
    // too early, which must give 0, and once with the end right behind it, which gives its length.
    std::string x = "\xC2\xA0\xE2\x80\x89";
    Guarded g(x);
    EXPECT_EQ(uspace_len(g.p(), g.p() + 1), 0u);
    EXPECT_EQ(uspace_len(g.p(), g.p() + 2), 2u);
    EXPECT_EQ(uspace_len(g.p() + 2, g.p() + 4), 0u);
    EXPECT_EQ(uspace_len(g.p() + 2, g.p() + 5), 3u);
    EXPECT_EQ(any_space_len(g.p(), g.p()), 0u);
    EXPECT_EQ(any_space_len(" ", " " + 1), 1u);
    EXPECT_EQ(any_space_len("\v", "\v" + 1), 0u);
}

TEST(Compare, CaseInsensitive)
{
    // a comes with a length, b ends at its NUL. prefix asks whether a begins with b, so a shorter
    // a fails and an empty b fits. C9 and E9, like "[" and "{", differ only in the bit 20 hex that
    // parts upper from lower case letters; a fold that set this bit blindly would call them equal.
    struct {
        const char *a;
        size_t an;
        const char *b;
        int eq, prefix;
    } cases[] = {
        {"ABC", 3, "abc", 1, 1},   {"aBcD", 4, "abc", 0, 1},
        {"ab", 2, "abc", 0, 0},    {"abx", 3, "abc", 0, 0},
        {"", 0, "", 1, 1},         {"x", 1, "", 0, 1},
        {"\xC9", 1, "\xE9", 0, 0}, // only ASCII letters fold
        {"[", 1, "{", 0, 0},       {"Index of /x", 11, "index of ", 0, 1},
    };
    for (const auto &c : cases) {
        std::string a(c.a, c.an);
        Guarded g(a);
        EXPECT_EQ(ci_eqn(g.p(), c.an, c.b), c.eq) << c.a << " vs " << c.b;
        EXPECT_EQ(ci_prefix(g.p(), c.an, c.b), c.prefix) << c.a << " vs " << c.b;
    }
}

TEST(EntityTable, NoDuplicateNames)
{
    std::set<std::string> seen;
    for (const kent &k : k_ent) {
        EXPECT_TRUE(seen.insert(std::string(k.name, k.len)).second) << "duplicate entity " << k.name;
        // The set is keyed by len bytes of the name, so a wrong len would also spoil the duplicate
        // check.
        EXPECT_EQ(strlen(k.name), k.len);
    }
    EXPECT_EQ(seen.size(), k_nent);
}

TEST(CharsetTable, NoDuplicateLabelsAndAllLowerCase)
{
    std::set<std::string> seen;
    for (const kcharset &k : k_charsets) {
        std::string n(k.name, k.len);
        EXPECT_TRUE(seen.insert(n).second) << "duplicate label " << n;
        for (char c : n)
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << n;
    }
}

TEST(Sbuf, AppendsGrowAndLimit)
{
    sbuf b{};
    ASSERT_EQ(sb_add(&b, "", 0), 0);
    ASSERT_NE(b.p, nullptr);
    EXPECT_STREQ(b.p, "");
    std::string want;
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(sb_add(&b, "xyz", 3), 0);
        ASSERT_EQ(sb_addc(&b, (char)('a' + i % 26)), 0);
        want += "xyz";
        want += (char)('a' + i % 26);
    }
    EXPECT_EQ(std::string(b.p, b.n), want);
    EXPECT_EQ(b.p[b.n], 0);
    EXPECT_GE(b.cap, b.n + 1);
    // A power of two has one bit set, so and-ing it with itself less one gives 0. The 1,201 bytes
    // need at least 2,048, and 2048 & 2047 is 0.
    EXPECT_EQ(b.cap & (b.cap - 1), 0u); // doubled from the first allocation
    sb_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 0u);
    sb_free(nullptr);

    // The limit holds for the whole string, not for the single append: 3 and then 2 bytes fill the
    // 5, and the next byte is dropped. A cut is reported only through over; the return value stays
    // 0.
    int over = 0;
    ASSERT_EQ(sb_add_lim(&b, "abc", 3, 5, &over), 0);
    EXPECT_EQ(over, 0);
    ASSERT_EQ(sb_add_lim(&b, "de", 2, 5, &over), 0);
    EXPECT_EQ(over, 0); // exactly at the limit is no cut
    ASSERT_EQ(sb_add_lim(&b, "f", 1, 5, &over), 0);
    EXPECT_EQ(over, 1);
    EXPECT_STREQ(b.p, "abcde");
    sb_free(&b);
    // Cleared by hand, or the 1 of the check before would satisfy the next one.
    over = 0;
    ASSERT_EQ(sb_add_lim(&b, "abcdef", 6, 4, &over), 0);
    EXPECT_STREQ(b.p, "abcd");
    EXPECT_EQ(over, 1);
    ASSERT_EQ(sb_add_lim(&b, "x", 1, 4, nullptr), 0);
    EXPECT_EQ(b.n, 4u);
    sb_free(&b);
}

TEST(Sbuf, FailedAppendKeepsContent)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    static char got[256];
    static int rcs[2];
    const std::string big(200, 'q'); // past the first allocation, so the second append must grow
    kptest::each_alloc_failure(
        [&] {
            sbuf b{};
            rcs[0] = sb_add(&b, "abc", 3);
            rcs[1] = sb_add(&b, big.data(), big.size());
            snprintf(got, sizeof got, "%s", b.p ? b.p : "(null)");
            sb_free(&b);
        },
        [&](long k, const kptest::AllocRun &r) {
            EXPECT_EQ(r.leaked, 0) << k;
            // Failure 1 hits the first append, failure 2 the growth in the second. A failed growth
            // must keep the old block, so "abc" is still there.
            if (k == 1 && r.hit) {
                EXPECT_EQ(rcs[0], -1);
                EXPECT_EQ(std::string(got), big); // the failed append left the record empty and usable
            } else if (k == 2 && r.hit) {
                EXPECT_EQ(rcs[1], -1);
                EXPECT_STREQ(got, "abc");
            }
        });
}

} // namespace
