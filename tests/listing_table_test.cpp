// The entry table: limits, the name check, add_entry's duplicate rule and row limit, the keyed index,
// releasing a listing, and every allocation failure of add_entry.
#include "alloc_fail.h"
#include "core/entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

// "<prefix><i>"; built with snprintf, which keeps g++ 12's -Wrestrict false alarm on string concatenation away.
std::string nm(const char *prefix, size_t i)
{
    char b[48];
    snprintf(b, sizeof b, "%s%zu", prefix, i);
    return b;
}

// One parse's table over the given limits.
struct Table {
    kpdlp_limits lim{};
    kpdlp_listing out{};
    pctx c{};
    explicit Table(kpdlp_limits given = {})
    {
        fill_limits(&given, &lim);
        c.lim = &lim;
        c.page_url = "http://h/d/";
        c.out = &out;
    }
    ~Table()
    {
        pctx_free(&c);
        kpdlp_free(&out);
    }
    int add(const char *name, int is_dir = 0, long long size = -1, const char *date = nullptr)
    {
        return add_entry(&c, name ? strdup(name) : nullptr, is_dir, size, date ? strdup(date) : nullptr);
    }
};

TEST(Limits, DefaultsPerField)
{
    kpdlp_limits eff;
    memset(&eff, 0x5A, sizeof eff);
    fill_limits(nullptr, &eff);
    EXPECT_EQ(eff.max_bytes, 16777216u);
    EXPECT_EQ(eff.max_rows, 100000u);
    EXPECT_EQ(eff.max_href, 8192u);
    EXPECT_EQ(eff.max_name, 1024u);
    EXPECT_EQ(eff.date_hint, KPDLP_DATE_NONE);
    kpdlp_limits some{};
    some.max_rows = 3;
    some.max_name = 9;
    some.date_hint = 77; // copied as given
    fill_limits(&some, &eff);
    EXPECT_EQ(eff.max_bytes, 16777216u);
    EXPECT_EQ(eff.max_rows, 3u);
    EXPECT_EQ(eff.max_href, 8192u);
    EXPECT_EQ(eff.max_name, 9u);
    EXPECT_EQ(eff.date_hint, 77);
}

TEST(NameCheck, Cases)
{
    struct {
        std::string name;
        int want;
    } cases[] = {
        {"", 0},
        {".", 0},
        {"..", 0},
        {"a/b", 0},
        {"/", 0},
        {"a\tb", 0},
        {"a\x1F", 0},
        {"a\x7F", 0},
        {std::string("a\0b", 3), 0},
        {"\xFF", 0},
        {"a\xC0\x80", 0},
        {"\xED\xA0\x80", 0},
        {".hidden", 1},
        {"..a", 1},
        {"...", 1},
        {"a\\b", 1},
        {"c:x", 1},
        {"a b", 1},
        {"caf\xC3\xA9", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"\xC2\xA0", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(name_ok(c.name.data(), c.name.size()), c.want) << testing::PrintToString(c.name);
}

TEST(AddEntry, FirstNameWinsAndCaseMatters)
{
    Table t;
    ASSERT_EQ(t.add("a", 0, 5, "d1"), 0);
    ASSERT_EQ(t.add("a", 1, -1, "d2"), 0); // a folder of the same name is a duplicate too
    ASSERT_EQ(t.add("a", 0, 9), 0);
    ASSERT_EQ(t.add("A", 1, 7, "d3"), 0);
    ASSERT_EQ(t.out.count, 2u);
    EXPECT_EQ(t.out.rejected, 2u);
    EXPECT_STREQ(t.out.entries[0].name, "a");
    EXPECT_EQ(t.out.entries[0].is_dir, 0);
    EXPECT_EQ(t.out.entries[0].size, 5);
    EXPECT_EQ(t.out.entries[0].mtime_ms, -1);
    EXPECT_STREQ(t.c.dates[0], "d1");
    EXPECT_STREQ(t.out.entries[1].name, "A");
    EXPECT_EQ(t.out.entries[1].is_dir, 1);
    EXPECT_EQ(t.out.entries[1].size, -1); // a folder keeps no size
    EXPECT_STREQ(t.c.dates[1], "d3");
}

TEST(AddEntry, RejectedNamesAreCountedNotFatal)
{
    kpdlp_limits lim{};
    lim.max_name = 4;
    Table t(lim);
    const char *bad[] = {nullptr, "", ".", "..", "a/b", "a\tb", "x\x7F", "\xFF", "abcde"};
    for (const char *n : bad)
        EXPECT_EQ(t.add(n, 0, 1, "date"), 0) << (n ? n : "(null)");
    EXPECT_EQ(t.out.count, 0u);
    EXPECT_EQ(t.out.rejected, sizeof bad / sizeof bad[0]);
    for (const char *n : {"abcd", ".x", "..a", "a\\b"})
        EXPECT_EQ(t.add(n), 0);
    EXPECT_EQ(t.out.count, 4u);
}

TEST(AddEntry, DefaultNameBound)
{
    Table t;
    std::string exact(1024, 'n'), over(1025, 'o');
    ASSERT_EQ(t.add(exact.c_str()), 0);
    ASSERT_EQ(t.add(over.c_str()), 0);
    EXPECT_EQ(t.out.count, 1u);
    EXPECT_EQ(t.out.rejected, 1u);
}

TEST(AddEntry, RowLimit)
{
    kpdlp_limits lim{};
    lim.max_rows = 2;
    Table t(lim);
    ASSERT_EQ(t.add("a"), 0);
    ASSERT_EQ(t.add("b"), 0);
    EXPECT_EQ(t.add("a", 1), 0);  // a duplicate after the limit is only rejected
    EXPECT_EQ(t.add("..", 0), 0); // so is an invalid name
    EXPECT_EQ(t.add(nullptr), 0);
    EXPECT_EQ(t.out.rejected, 3u);
    EXPECT_EQ(t.add("c", 0, 1, "date"), KPDLP_E_TOOMANY);
    EXPECT_EQ(t.out.count, 2u);
    EXPECT_EQ(t.out.rejected, 3u);
}

// Rows held back for the index give the table that taking them one at a time gives: duplicates inside
// and across the held rows, the row limit reached by a held row, and held rows dropped by a failed read.
TEST(AddEntry, HeldRowsAsTakenOneByOne)
{
    const std::vector<std::string> names = {"a", "b", "a", "c", "b", "d", "e", "f", "g", "h",
                                            "a", "i", "j", "c", "k", "l", "m", "n", "o", "p"};
    for (size_t max_rows : {(size_t)100, (size_t)9, (size_t)3}) {
        SCOPED_TRACE(max_rows);
        kpdlp_limits lim{};
        lim.max_rows = max_rows;
        Table one(lim), held(lim);
        int rc_one = 0, rc_held = 0;
        begin_rows(&held.c);
        for (const std::string &n : names) {
            if (!rc_one)
                rc_one = one.add(n.c_str());
            if (!rc_held)
                rc_held = held.add(n.c_str());
        }
        rc_held = end_rows(&held.c, rc_held);
        EXPECT_EQ(rc_held, rc_one);
        if (rc_one)
            continue; // a read that fails is dropped whole
        ASSERT_EQ(held.out.count, one.out.count);
        EXPECT_EQ(held.out.rejected, one.out.rejected);
        for (size_t i = 0; i < one.out.count; i++)
            EXPECT_STREQ(held.out.entries[i].name, one.out.entries[i].name);
    }
    Table t;
    begin_rows(&t.c);
    ASSERT_EQ(t.add("x"), 0);
    ASSERT_EQ(t.add("y"), 0);
    EXPECT_EQ(end_rows(&t.c, KPDLP_E_OOM), KPDLP_E_OOM); // held rows freed, none listed
    EXPECT_EQ(t.out.count, 0u);
}

// The first growth sizes both tables from the page: rows for its shortest rows, the index for the usual
// density; the row limit caps both, and a page denser than the estimate still grows them.
TEST(AddEntry, TablesSizedFromThePage)
{
    struct {
        size_t page_len, max_rows, rows, slots;
    } rows[] = {
        {0, 0, 32, 256},               // length unknown: the smallest start
        {3000, 0, 62, 256},            // a small folder
        {12000000, 0, 100000, 262144}, // nginx, 100 000 rows: rows capped at the limit, index for 93 750
        {15750000, 0, 100000, 262144}, // Apache table, 75 000 rows: index for 123 046
        {16777216, 10, 32, 256},       // the row limit caps the estimate
    };
    for (const auto &r : rows) {
        kpdlp_limits lim{};
        lim.max_rows = r.max_rows;
        Table t(lim);
        t.c.page_len = r.page_len;
        ASSERT_EQ(t.add("first"), 0);
        EXPECT_EQ(t.out.cap_, r.rows) << r.page_len;
        EXPECT_EQ(t.c.hcap, r.slots) << r.page_len;
    }
    Table dense;
    dense.c.page_len = 3000;
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(dense.add(nm("n", (size_t)i).c_str()), 0);
    EXPECT_GE(dense.out.cap_, 200u);
    EXPECT_GE(dense.c.hcap, 402u);
}

// Many names: every growth of the rows and the index runs, page order stays, every repeat is found.
TEST(AddEntry, ManyNamesGrowthAndLookups)
{
    Table t;
    const size_t n = 5000;
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(t.add(nm("f", i).c_str(), (int)(i & 1), (long long)i, i % 3 ? "d" : nullptr), 0);
    ASSERT_EQ(t.out.count, n);
    EXPECT_GE(t.c.hcap, 2 * n);
    EXPECT_EQ(t.c.hcap & (t.c.hcap - 1), 0u);
    EXPECT_GE(t.out.cap_, n);
    size_t used = 0;
    for (size_t i = 0; i < t.c.hcap; i++)
        used += t.c.hash[i] != 0;
    EXPECT_EQ(used, n);
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(std::string(t.out.entries[i].name), nm("f", i));
        EXPECT_EQ(t.out.entries[i].size, (i & 1) ? -1 : (long long)i);
        EXPECT_EQ(t.c.dates[i] != nullptr, i % 3 != 0);
    }
    for (size_t i = 0; i < n; i += 7)
        ASSERT_EQ(t.add(nm("f", i).c_str()), 0);
    EXPECT_EQ(t.out.count, n);
    EXPECT_EQ(t.out.rejected, (n + 6) / 7);
}

uint64_t fnv1a(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Names that share their plain FNV-1a low 12 bits by brute force (about 4096 tries per name).
std::vector<std::string> fnv_colliding(size_t want)
{
    std::vector<std::string> out;
    uint64_t target = fnv1a("seed") & 0xFFF;
    for (uint64_t i = 0; out.size() < want; i++) {
        std::string s = nm("n", i);
        if ((fnv1a(s) & 0xFFF) == target)
            out.push_back(s);
    }
    return out;
}

// Names planned to share one slot of an unkeyed FNV-1a index spread over the keyed one.
TEST(NameIndex, PlannedCollisionsSpread)
{
    std::vector<std::string> names = fnv_colliding(1500);
    std::set<uint64_t> slots;
    for (const std::string &s : names)
        slots.insert(name_hash(s.data(), s.size()) & 0xFFF);
    // 1500 random draws from 4096 slots give about 1240 distinct ones.
    EXPECT_GT(slots.size(), 1100u);
    EXPECT_EQ(name_hash("abc", 3), name_hash("abc", 3));
    EXPECT_NE(name_hash("abc", 3), name_hash("abd", 3));
    Table t;
    for (const std::string &s : names)
        ASSERT_EQ(t.add(s.c_str()), 0);
    EXPECT_EQ(t.out.count, names.size());
}

TEST(Free, ReleasesAndZeroes)
{
    kpdlp_free(nullptr);
    kpdlp_listing z{};
    kpdlp_free(&z);
    kpdlp_listing zero{};
    EXPECT_EQ(memcmp(&z, &zero, sizeof z), 0);

    Table t;
    ASSERT_EQ(t.add("x", 0, 1, "date"), 0);
    ASSERT_EQ(t.add("y"), 0);
    t.out.index_path = strdup("/d/");
    t.out.dialect = KPDLP_NGINX;
    t.out.skipped = 3;
    t.out.date_order = KPDLP_DATE_DMY;
    t.out.date_hinted = 1;
    pctx_free(&t.c);
    EXPECT_EQ(t.c.dates, nullptr);
    EXPECT_EQ(t.c.hash, nullptr);
    EXPECT_EQ(t.c.hcap, 0u);
    kpdlp_free(&t.out);
    EXPECT_EQ(memcmp(&t.out, &zero, sizeof zero), 0);
    pctx_free(nullptr);
}

TEST(Names, DialectAndVariant)
{
    struct {
        int v;
        const char *dialect, *variant;
    } cases[] = {
        {0, "unknown", "none"},    {1, "aspnet", "table"},  {2, "nginx", "pre"},     {3, "apache", "list"},
        {4, "lighttpd", "none"},   {5, "caddy", "none"},    {6, "rclone", "none"},   {7, "node", "none"},
        {8, "fancyindex", "none"}, {99, "unknown", "none"}, {-1, "unknown", "none"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(kpdlp_dialect_name(c.v), c.dialect) << c.v;
        EXPECT_STREQ(kpdlp_variant_name(c.v), c.variant) << c.v;
    }
}

// Each run offers the same names, then every name again; the k-th allocation fails once. The table must
// report the failure as KPDLP_E_OOM, stay consistent (the rest still goes in, every stored name is still
// found, the one that failed goes in on its second offer) and leak nothing.
TEST(AddEntry, EveryAllocationFailure)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    const size_t n = 300; // rows grow 32..512, the index 256..1024
    static char *names[n], *dates[n], *again[n];
    auto make = [&] {
        for (size_t i = 0; i < n; i++) {
            names[i] = strdup(nm("e", i).c_str());
            dates[i] = i % 2 ? strdup("2024-01-15") : nullptr;
            again[i] = strdup(nm("e", i).c_str());
        }
    };
    static int rcs[n], rcs2[n];
    static bool stored2[n];
    static size_t count;
    make();
    long fails = kptest::each_alloc_failure(
        [&] {
            kpdlp_limits lim;
            fill_limits(nullptr, &lim);
            kpdlp_listing out{};
            pctx c{};
            c.lim = &lim;
            c.out = &out;
            for (size_t i = 0; i < n; i++)
                rcs[i] = add_entry(&c, names[i], 0, 1, dates[i]);
            for (size_t i = 0; i < n; i++) {
                size_t before = out.count;
                rcs2[i] = add_entry(&c, again[i], 0, 1, nullptr);
                stored2[i] = out.count != before;
            }
            count = out.count;
            pctx_free(&c);
            kpdlp_free(&out);
        },
        [&](long k, const kptest::AllocRun &r) {
            EXPECT_EQ(r.leaked, 0) << "failing allocation " << k;
            size_t ooms = 0;
            for (size_t i = 0; i < n; i++) {
                bool failed = rcs[i] == KPDLP_E_OOM;
                ooms += failed;
                EXPECT_TRUE(rcs[i] == 0 || failed) << "failing allocation " << k << " row " << i;
                EXPECT_EQ(rcs2[i], 0) << "failing allocation " << k << " row " << i;
                EXPECT_EQ(stored2[i], failed) << "failing allocation " << k << " row " << i;
            }
            EXPECT_EQ(ooms, r.hit ? 1u : 0u) << "failing allocation " << k;
            EXPECT_EQ(count, n) << "failing allocation " << k;
            make();
        });
    EXPECT_GE(fails, 8);
    for (size_t i = 0; i < n; i++) {
        free(names[i]);
        free(dates[i]);
        free(again[i]);
    }
}

} // namespace
