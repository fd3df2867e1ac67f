// Byte counts and dates of listing pages: the accepted shapes, the refused ones, and how a page settles
// the day/month order of its numeric dates.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <yyjson.h>

#include "files.h"
#include "values/values.h"
#include "text_util.h"

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

using kptest::ms;

// Many rows below spell this one instant in different formats. It is in milliseconds, like the
// mtime_ms values it is compared with.
const long long k_ref = 1705314600000LL; // 2024-01-15 10:30:00 UTC

using kptest::read_file;

// One listing with date texts, laid out as a parse leaves it for resolve_dates.
struct DatedPage {
    // l points into ents, and c into lim, l and dates of the same object, so a DatedPage has to
    // stay where it was built; a copy would still point at the original.
    kpdlp_listing l{};
    kpdlp_limits lim{};
    pctx c{};
    std::vector<kpdlp_entry> ents;
    // Writable copies of the texts, since dates holds char pointers and the callers pass string
    // constants.
    std::vector<std::string> texts;
    std::vector<char *> dates;

    // Does the whole job: it lays out the entries and their texts, then runs resolve_dates. Tests
    // read the times from ents and the settled order from l. A null text stands for an entry
    // without a date.
    DatedPage(const std::vector<const char *> &ds, int hint)
    {
        texts.reserve(ds.size());
        for (const char *d : ds) {
            // A missing date still gets an empty string, so that texts, ents and the caller's list
            // keep the same indexes.
            texts.push_back(d ? d : "");
            // Size and time start at -1, which is also what the tests expect of an entry whose
            // date cannot be read.
            ents.push_back(kpdlp_entry{nullptr, 0, -1, -1});
        }
        // The pointers are taken in a second loop, once texts has stopped growing: a short string
        // keeps its bytes inside the std::string object, so a reallocation would leave earlier
        // pointers dangling.
        for (size_t i = 0; i < ds.size(); i++)
            dates.push_back(ds[i] ? texts[i].data() : nullptr);
        lim.date_hint = hint;
        l.entries = ents.data();
        l.count = ents.size();
        c.lim = &lim;
        c.out = &l;
        // A page without entries passes null, as the data pointer of an empty vector has no fixed
        // value.
        c.dates = dates.empty() ? nullptr : dates.data();
        // Comes last, as it works on what c points to.
        resolve_dates(&c);
    }
};

} // namespace

/***  Sizes  ***/

TEST(Size, Accepted)
{
    // Some literals are split after a hex escape because the escape would otherwise swallow the
    // digits that follow: "\xA0" and "234" must stay apart.
    struct {
        const char *s;
        // The count in bytes. The largest here, 9223372036854775807, is the top of the signed
        // 64-bit range, with and without grouping.
        long long want;
    } rows[] = {
        {"1234", 1234},
        {"0", 0},
        {"007", 7},
        {" 25 ", 25}, // Apache pads its size cells
        {"1,234", 1234},
        {"1.234", 1234},
        {"1 234", 1234},
        {"1'234", 1234},
        {"1\xC2\xA0"
         "234",
         1234}, // U+00A0
        {"1\xD9\xAC"
         "234",
         1234}, // U+066C
        {"1\xE2\x80\x89"
         "234",
         1234}, // U+2009
        {"1\xE2\x80\x99"
         "234",
         1234}, // U+2019
        {"1\xE2\x80\xAF"
         "234",
         1234},                 // U+202F
        {"1,234,567", 1234567}, // en-US, en-GB, ja-JP, ko-KR, zh-CN
        {"1.234.567", 1234567}, // de-DE
        {"1\xE2\x80\xAF"
         "234\xE2\x80\xAF"
         "567",
         1234567}, // fr-FR
        {"1\xC2\xA0"
         "234\xC2\xA0"
         "567",
         1234567},              // ru-RU
        {"12,34,567", 1234567}, // Indian grouping
        {"1,23,45,678", 12345678},
        {"\xC2\xA0 1,234 \xE2\x80\xAF", 1234},
        {"9223372036854775807", 9223372036854775807LL},
        {"0009223372036854775", 9223372036854775LL},
        {"9,223,372,036,854,775,807", 9223372036854775807LL},
    };
    // The length is passed without the terminating NUL, which is not part of the text.
    for (const auto &r : rows)
        EXPECT_EQ(kpdlp_parse_size(r.s, strlen(r.s)), r.want) << "\"" << r.s << "\"";
}

// A refusal is -1, distinct from the 0 of a real "0". Groups must fit: "1,5" and "1,2345" have a
// last group that is not three digits, "1234,567" too long a first one, and "1,234.567" mixes
// separators. "9223372036854775808" is one past the range. Twenty digits are refused even when
// they are mostly zeros, while nineteen with leading zeros are accepted above.
TEST(Size, Refused)
{
    const char *rows[] = {
        "",
        "   ",
        "\xC2\xA0",
        "-",
        "1.2K",
        "4 MB",
        "10K",
        "1,5",
        "1,2345",
        "1234,567",
        "1,234.567",
        "1,234 567",
        "1\xC2\xA0"
        "234 567",
        ",123",
        "1,",
        "1,,234",
        "12,34,56",
        "1,2,345",
        "1234,567,890",
        "+5",
        "1_234",
        "1\xE2\x80\xA8"
        "234",
        "9223372036854775808",
        "99999999999999999999",
        "00000000000000000001",
        "9,223,372,036,854,775,808",
        "0x10",
        "1 234\n5",
    };
    for (const char *s : rows)
        EXPECT_EQ(kpdlp_parse_size(s, strlen(s)), -1) << "\"" << s << "\"";
    // A null text has to be refused before a byte is read, even with a length that is not zero.
    EXPECT_EQ(kpdlp_parse_size(nullptr, 5), -1);
}

TEST(Size, ReadsOnlyItsBytes)
{
    // The reader stops at n: a cut multi-byte separator is no separator, and what follows n is not read.
    const char s[] = "1\xC2\xA0"
                     "234,567";
    // Two bytes are the "1" and the first half of U+00A0, so the number is followed by something
    // that is no separator.
    EXPECT_EQ(kpdlp_parse_size(s, 2), -1);
    // Six bytes end just after "234". Had the reader gone on to ",567", it would have met a second
    // kind of separator and refused the text.
    EXPECT_EQ(kpdlp_parse_size(s, 6), 1234);
    EXPECT_EQ(kpdlp_parse_size("12345", 2), 12);
    // The bytes stand alone on the heap, so a memory checker can notice a read past the sixth one,
    // which the array above would hide.
    std::vector<char> heap(s, s + 6); // no NUL anywhere
    EXPECT_EQ(kpdlp_parse_size(heap.data(), heap.size()), 1234);
}

// Checks the separator table against its own lookup: each entry is found with its full length,
// none stands there twice, and a cut one is not matched.
TEST(Size, SeparatorTable)
{
    std::set<std::string> seen;
    for (const kword &k : k_gsep) {
        // Built from pointer and length, the way the table describes its entries, so no
        // terminating NUL is relied on.
        std::string sep(k.name, k.len);
        // insert reports false in second when the separator was in the set already.
        EXPECT_TRUE(seen.insert(sep).second) << "duplicate separator";
        std::string text = "1" + sep + "234";
        // The search starts at the separator, just after the "1", and runs to the end of the text,
        // so digits follow as they do in a real number.
        EXPECT_EQ(group_sep_len(text.data() + 1, text.data() + text.size()), k.len);
        // Cut short, it is no separator.
        if (k.len > 1) {
            // The separator begins at offset 1, so an end at offset len leaves it one byte short:
            // of three bytes, two are offered.
            EXPECT_EQ(group_sep_len(text.data() + 1, text.data() + k.len), 0u);
        }
    }
    // A new separator has to be counted here, and a row for it belongs in Accepted. The nine are
    // comma, dot, space, apostrophe, U+00A0, U+066C, U+2009, U+2019 and U+202F.
    EXPECT_EQ(seen.size(), 9u);
}

TEST(Size, ByteCountsWithTheirUnit)
{
    // A count written with the unit B is exact (fancyindex "1023 B", node "1023B"); every other unit stays
    // refused, and a text without the unit is read as it is.
    const struct {
        const char *text;
        // What kpdlp_parse_size gives after exact_bytes_text has had its turn; -1 where the text
        // is still no exact count.
        long long want;
    } cases[] = {
        {"1023 B", 1023},
        {"0 B", 0},
        {"1023B", 1023},
        {"  25\xC2\xA0"
         "B ",
         25},
        {"1,234 B", 1234},
        {"142", 142},
        {"1.0 KiB", -1},
        {"976.6k", -1},
        {"9 kB", -1},
        {"B", -1},
        {" B", -1},
        {"1.5 B", -1},
        {"-", -1},
        {"", -1},
        {"12 MB", -1},
    };
    for (const auto &c : cases) {
        // Set afresh for each case, because exact_bytes_text changes it to the length of the part
        // that it returns.
        size_t n = strlen(c.text);
        // This step takes off the unit and the parser judges the rest. "1,234 B" leaves a
        // well-grouped 1,234, while "1.5 B" has to fail because a group of one digit is no
        // thousands group.
        const char *s = exact_bytes_text(c.text, &n);
        EXPECT_EQ(kpdlp_parse_size(s, n), c.want) << c.text;
    }
}

/***  Dates  ***/

TEST(Date, GoTimeText)
{
    // Go's time text as rclone serve writes it in a datetime attribute: readable once the reference,
    // the fraction and the zone name after the offset are gone; any other text is left alone.
    const struct {
        // want is what should be left for the date parser. The last rows must come back untouched:
        // a text with no offset, and one whose reference is not a plus sign.
        const char *text, *want;
    } cases[] = {
        {"2021-06-07 08:09:10 &#43;0000 UTC", "2021-06-07 08:09:10 +0000"},
        {"2021-06-07 08:09:10 &#x2B;0530 IST", "2021-06-07 08:09:10 +0530"},
        {"2021-06-07 08:09:10.123456789 -0700 MST", "2021-06-07 08:09:10 -0700"},
        {"2021-06-07 08:09:10 +0530 +0530", "2021-06-07 08:09:10 +0530"},
        {" 2020-02-02T02:02:02Z", " 2020-02-02T02:02:02Z"},
        {"2021-06-07 08:09:10 UTC", "2021-06-07 08:09:10 UTC"},
        {"2021-06-07 08:09:10 &amp;0000 UTC", "2021-06-07 08:09:10 &amp;0000 UTC"},
    };
    for (const auto &c : cases) {
        // Has to outlive s, which may point into it.
        char buf[64];
        size_t n = strlen(c.text);
        const char *s = go_time_text(c.text, &n, buf, sizeof buf);
        // The result ends where n says, so the string is built from pointer and length.
        EXPECT_EQ(std::string(s, n), c.want) << c.text;
        // handed back as it is, or rewritten into buf
        EXPECT_TRUE(s == buf || (s == c.text && n == strlen(c.text))) << c.text;
    }
    // 08:09:10 at five and a half hours ahead of UTC is 02:39:10 UTC, so 5 h and 30 min are taken
    // off. The length 25 covers the whole text: 19 for date and time, a space, and 5 for the
    // offset.
    EXPECT_EQ(ms(2021, 6, 7, 8, 9, 10) - 5 * 3600000LL - 1800000LL,
              kpdlp_parse_date("2021-06-07 08:09:10 +0530", 25, 0));
    // Too long for the buffer: handed back whole.
    char small[8];
    // The rewritten text would need 25 characters and the buffer has 8.
    const char *t = "2021-06-07 08:09:10 &#43;0000 UTC";
    size_t n = strlen(t);
    // Compares pointers, not characters: the caller must get its own text back, and the next line
    // checks that the length was left alone too.
    EXPECT_EQ(go_time_text(t, &n, small, sizeof small), t);
    EXPECT_EQ(n, strlen(t));
    // With nothing to decode, too long is still handed back whole, its zone name kept.
    const char *z = "2021-06-07 08:09:10 +0530 +0530";
    // n is both input and output, so it is set again for the second text.
    n = strlen(z);
    EXPECT_EQ(go_time_text(z, &n, small, sizeof small), z);
    EXPECT_EQ(n, strlen(z));
}

// One list for the formats that must be understood. A text without a zone is read as UTC, and an
// offset is taken off: 19:30 at +09:00 is 10:30 UTC. On the 12-hour clock 12 AM is hour 0, 12 PM
// is hour 12 and 1 PM is hour 13, in whichever language and on whichever side of the time the
// marker stands.
TEST(Date, AcceptedShapes)
{
    struct {
        const char *s;
        // Matters for numeric dates with the year last. "03/04/2024" is 3 April with DMY and 4
        // March with MDY.
        int order;
        // Milliseconds since 1970 in UTC. 0 is a valid result, which is why failure is -1.
        long long want;
    } rows[] = {
        // Servers' own formats.
        {"15-Jan-2024 10:30", KPDLP_DATE_NONE, k_ref},    // nginx
        {"2024-01-15 10:30", KPDLP_DATE_NONE, k_ref},     // Apache
        {"2024-Jan-15 10:30:00", KPDLP_DATE_NONE, k_ref}, // lighttpd
        {"1/15/2024 10:30:00\xE2\x80\xAF"
         "AM +00:00",
         KPDLP_DATE_MDY, k_ref}, // en-US
        {"3/5/2024 2:07:09\xE2\x80\xAF"
         "PM +00:00",
         KPDLP_DATE_MDY, ms(2024, 3, 5, 14, 7, 9)},
        {"2/29/2024 12:00:00\xE2\x80\xAF"
         "AM +00:00",
         KPDLP_DATE_MDY, ms(2024, 2, 29)},
        {"7/4/2024 12:00:00\xE2\x80\xAF"
         "PM +00:00",
         KPDLP_DATE_MDY, ms(2024, 7, 4, 12)},
        {"15/01/2024 10:30:00 +00:00", KPDLP_DATE_DMY, k_ref},  // en-GB, fr-FR
        {"15.01.2024 10:30:00 +00:00", KPDLP_DATE_DMY, k_ref},  // de-DE, ru-RU
        {"2024/01/15 10:30:00 +00:00", KPDLP_DATE_NONE, k_ref}, // ja-JP
        {"2024/02/29 0:00:00 +00:00", KPDLP_DATE_NONE, ms(2024, 2, 29)},
        {"2024/1/15 10:30:00 +00:00", KPDLP_DATE_NONE, k_ref},                             // zh-CN
        {"2024. 1. 15. \xEC\x98\xA4\xEC\xA0\x84 10:30:00 +00:00", KPDLP_DATE_NONE, k_ref}, // ko-KR
        {"2024. 3. 5. \xEC\x98\xA4\xED\x9B\x84 2:07:09 +00:00", KPDLP_DATE_NONE, ms(2024, 3, 5, 14, 7, 9)},
        {"2023. 12. 31. \xEC\x98\xA4\xED\x9B\x84 11:59:59 +00:00", KPDLP_DATE_NONE, ms(2023, 12, 31, 23, 59, 59)},
        // Month names.
        {"15 January 2024 10:30", KPDLP_DATE_NONE, k_ref},
        {"Jan 15, 2024 10:30 AM", KPDLP_DATE_NONE, k_ref},
        {"JANUARY 15 2024 1:05 p.m.", KPDLP_DATE_NONE, ms(2024, 1, 15, 13, 5)},
        {"2024 sep 5", KPDLP_DATE_NONE, ms(2024, 9, 5)},
        {"5-May-2024", KPDLP_DATE_NONE, ms(2024, 5, 5)},
        // ISO.
        {"2024-01-15T10:30:00Z", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15t10:30:00z", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15T10:30Z", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15 t 10:30", KPDLP_DATE_NONE, k_ref},
        // Markers and the 12-hour clock.
        {"2024-01-15 12:00 AM", KPDLP_DATE_NONE, ms(2024, 1, 15, 0)},
        {"2024-01-15 12:00 PM", KPDLP_DATE_NONE, ms(2024, 1, 15, 12)},
        {"2024-01-15 1:00 PM", KPDLP_DATE_NONE, ms(2024, 1, 15, 13)},
        {"2024-01-15 10:30 a.m.", KPDLP_DATE_NONE, k_ref},
        {"2024/1/15 \xE5\x8D\x88\xE5\x89\x8D"
         "10:30",
         KPDLP_DATE_NONE, k_ref},                                                             // 午前
        {"2024/1/15 2:07 \xE5\x8D\x88\xE5\xBE\x8C", KPDLP_DATE_NONE, ms(2024, 1, 15, 14, 7)}, // 午後
        {"2024/1/15 \xE4\xB8\x8A\xE5\x8D\x88"
         "12:30",
         KPDLP_DATE_NONE, ms(2024, 1, 15, 0, 30)}, // 上午
        {"2024/1/15 \xE4\xB8\x8B\xE5\x8D\x88"
         "12:30",
         KPDLP_DATE_NONE, ms(2024, 1, 15, 12, 30)}, // 下午
        // Zones and offsets.
        {"2024-01-15 19:30:00 +09:00", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15 19:30:00 +0900", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15 05:30:00 -05", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15 05:00:00 -05:30", KPDLP_DATE_NONE, k_ref},
        {"15-Jan-2024 10:30:00 +01:00", KPDLP_DATE_NONE, k_ref - 3600000},
        {"2024-01-15 10:30:00 UTC", KPDLP_DATE_NONE, k_ref},
        {"2024-01-15 10:30:00 gmt", KPDLP_DATE_NONE, k_ref},
        {"2024-01-16 00:30:00 +14:00", KPDLP_DATE_NONE, k_ref},
        // Dates alone, the range ends, leap days.
        {"2024-01-15", KPDLP_DATE_NONE, ms(2024, 1, 15)},
        {"1970-01-01 00:00", KPDLP_DATE_NONE, 0},
        {"1970-01-01 00:00:00 -01:00", KPDLP_DATE_NONE, 3600000},
        {"9999-12-31 23:59:59", KPDLP_DATE_NONE, ms(9999, 12, 31, 23, 59, 59)},
        {"2000-02-29", KPDLP_DATE_NONE, ms(2000, 2, 29)},
        {"2038-01-19 03:14:08", KPDLP_DATE_NONE, 2147483648000LL},
        // Numeric dates with the year last follow the order given; year-first and month-name ones ignore it.
        {"03/04/2024", KPDLP_DATE_DMY, ms(2024, 4, 3)},
        {"03/04/2024", KPDLP_DATE_MDY, ms(2024, 3, 4)},
        {"2024-03-04", KPDLP_DATE_AMBIGUOUS, ms(2024, 3, 4)},
        {"04-Mar-2024", KPDLP_DATE_AMBIGUOUS, ms(2024, 3, 4)},
    };
    for (const auto &r : rows)
        EXPECT_EQ(kpdlp_parse_date(r.s, strlen(r.s), r.order), r.want) << "\"" << r.s << "\" order " << r.order;
}

// Each text is refused as a whole, with no partial result. The ranges behave like a calendar: 2100
// is no leap year, and hour 24 and second 60 are out. "1970-01-01 00:00:00 +01:00" looks valid but
// lies an hour before the epoch, where a negative result could be confused with failure.
TEST(Date, RefusedShapes)
{
    struct {
        const char *s;
        // The first three rows show that a year-last date needs DMY or MDY: with no order,
        // year-first or ambiguous it stays unread, as guessing could swap day and month.
        int order;
    } rows[] = {
        {"03/04/2024", KPDLP_DATE_NONE},
        {"03/04/2024", KPDLP_DATE_YMD},
        {"03/04/2024", KPDLP_DATE_AMBIGUOUS},
        {"2024-01-15 10:30:00+09:00", KPDLP_DATE_NONE}, // offset glued to the seconds
        {"2024-01-15 10:30:00 +15:00", KPDLP_DATE_NONE},
        {"2024-01-15 10:30:00 +09:60", KPDLP_DATE_NONE},
        {"2024-01-15 10:30:00 UTC +01:00", KPDLP_DATE_NONE},
        {"2024-01-15 10:30:00 +01:00 +01:00", KPDLP_DATE_NONE},
        {"2024-01-15T10:30:00Z UTC", KPDLP_DATE_NONE},
        {"15-Jan-2024 10:30 +01:00", KPDLP_DATE_NONE}, // an offset needs five numbers before it
        {"2024-01-15 10:30 +", KPDLP_DATE_NONE},
        {"1969-12-31 23:59:59", KPDLP_DATE_NONE},
        {"1970-01-01 00:00:00 +01:00", KPDLP_DATE_NONE}, // before the epoch in UTC
        {"10000-01-01", KPDLP_DATE_NONE},
        {"2023-02-29", KPDLP_DATE_NONE},
        {"2100-02-29", KPDLP_DATE_NONE},
        {"2024-04-31", KPDLP_DATE_NONE},
        {"2024-13-01", KPDLP_DATE_NONE},
        {"2024-00-10", KPDLP_DATE_NONE},
        {"2024-01-00", KPDLP_DATE_NONE},
        {"15-Jan-24", KPDLP_DATE_NONE},
        {"01/15/24", KPDLP_DATE_MDY},
        {"2024-01-15 10:30:00.123", KPDLP_DATE_NONE},
        {"Mon, 15 Jan 2024 10:30:00 GMT", KPDLP_DATE_NONE},
        {"2024-01-15 10", KPDLP_DATE_NONE},
        {"2024-01-15 1:3", KPDLP_DATE_NONE},
        {"2024-01-15 100:30", KPDLP_DATE_NONE},
        {"2024-01-15 24:00", KPDLP_DATE_NONE},
        {"2024-01-15 10:60", KPDLP_DATE_NONE},
        {"2024-01-15 10:30:60", KPDLP_DATE_NONE},
        {"2024-01-15 10:30:5", KPDLP_DATE_NONE},
        {"2024-01-15 13:00 PM", KPDLP_DATE_NONE},
        {"2024-01-15 0:30 AM", KPDLP_DATE_NONE},
        {"2024-01-15 AM", KPDLP_DATE_NONE},
        {"2024-01-15 10:30 AM PM", KPDLP_DATE_NONE},
        {"2024. 1. 15. \xEC\x98\xA4\xEC\xA0\x84 10:30 PM", KPDLP_DATE_NONE},
        {"15 Jan Feb 2024", KPDLP_DATE_NONE},
        {"Jan 2024", KPDLP_DATE_NONE},
        {"2024-Jan", KPDLP_DATE_NONE},
        {"2024-001-15", KPDLP_DATE_NONE},
        {"1 2 3 4 5 6 7 8 9", KPDLP_DATE_NONE},
        {"1234567890", KPDLP_DATE_NONE},
        {"2024 t 01-15", KPDLP_DATE_NONE}, // a "T" only after the three numbers of a date
        {"2024-01-15 x 10:30", KPDLP_DATE_NONE},
        {"2024-01-15 10:30 \xE5\x8D\x88", KPDLP_DATE_NONE}, // half a marker
        {"2024-01-15 10:30 #", KPDLP_DATE_NONE},
        {"", KPDLP_DATE_NONE},
        {"   ", KPDLP_DATE_NONE},
        {"-", KPDLP_DATE_NONE},
    };
    for (const auto &r : rows)
        EXPECT_EQ(kpdlp_parse_date(r.s, strlen(r.s), r.order), -1) << "\"" << r.s << "\" order " << r.order;
    // Null is refused even with a valid order and a length that is not zero.
    EXPECT_EQ(kpdlp_parse_date(nullptr, 3, KPDLP_DATE_DMY), -1);
}

// Looks at the step before the date is judged: date_shape splits a text into numbers, month name,
// marker and offset. A shape can be ok and still be no date, as "10:30" and a text of blanks are
// here.
TEST(Date, Shapes)
{
    struct {
        const char *s;
        // nn counts the numbers in front of an offset, so "2024-01-15 05:00:00 -05:30" has six.
        // ampm is 0 for none and 2 for afternoon. off_min is signed minutes: -05:30 is -(5 * 60 +
        // 30), or -330.
        int ok, nn, mon, ampm, has_off, off_min;
        // The character between the numbers of the date when it is one the order of a page can be
        // read from; the comma and the colon give 0.
        char sep;
    } rows[] = {
        {"15.01.2024 10:30", 1, 5, 0, 0, 0, 0, '.'},
        {"1/15/2024", 1, 3, 0, 0, 0, 0, '/'},
        {"2024-01-15", 1, 3, 0, 0, 0, 0, '-'},
        {"15 Jan 2024", 1, 2, 1, 0, 0, 0, ' '},
        {"15,01,2024", 1, 3, 0, 0, 0, 0, 0},
        {"10:30", 1, 2, 0, 0, 0, 0, 0},
        {"2024-01-15 05:00:00 -05:30", 1, 6, 0, 0, 1, -330, '-'},
        {"2024. 1. 15. \xEC\x98\xA4\xED\x9B\x84 2:07:09", 1, 6, 0, 2, 0, 0, '.'},
        {"   ", 1, 0, 0, 0, 0, 0, 0},
        {"+09:00", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        dshape d;
        // Filled with a pattern and not with zeros, so that a field which date_shape fails to set
        // shows up as wrong and does not pass for a 0.
        memset(&d, 0x5a, sizeof d);
        date_shape(r.s, strlen(r.s), &d);
        EXPECT_EQ(d.ok, r.ok) << r.s;
        EXPECT_EQ(d.nn, r.nn) << r.s;
        EXPECT_EQ(d.mon, r.mon) << r.s;
        EXPECT_EQ(d.ampm, r.ampm) << r.s;
        EXPECT_EQ(d.has_off, r.has_off) << r.s;
        EXPECT_EQ(d.off_min, r.off_min) << r.s;
        EXPECT_EQ(d.sep, r.sep) << r.s;
    }
    dshape d;
    // 17 is the full length of this text. Its fourth number is the hour "007".
    date_shape("2024-01-15 007:30", 17, &d);
    EXPECT_EQ(d.nd[3], 3); // leading zeros count as digits
    // The reader stops at n.
    EXPECT_EQ(kpdlp_parse_date("2024-01-15 10:30garbage", 16, KPDLP_DATE_NONE), k_ref);
}

// Fixed points first, on both sides of the epoch, then a sweep. 2000-03-01 is day 10957 for the
// start of 2000 plus 60, since 2000 does have a 29 February.
TEST(Date, DaysFromCivil)
{
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
    // Every day from 1970 to 2100 against the C library.
    for (long long t = 0; t < 4102444800LL; t += 86400) {
        // One step per day at midnight UTC, so t / 86400 is exactly the day number wanted.
        time_t tt = (time_t)t;
        struct tm tm;
        gmtime_r(&tt, &tm);
        // struct tm counts years from 1900 and months from 0, hence the two corrections. ASSERT
        // stops at the first wrong day; the loop covers more than 47000 of them.
        ASSERT_EQ(days_from_civil(tm.tm_year + 1900, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday), t / 86400);
    }
}

// A duplicate would leave one of two entries unreachable or decided by the order of the search.
// The test also pins the month tables to calendar order.
TEST(Date, KeywordTablesHoldNoDuplicates)
{
    // fold compares without regard to case, which suits the month names, as "JANUARY" and "sep"
    // are both accepted. The markers are multi-byte characters, where lowering single bytes makes
    // no sense.
    auto check = [](const char *what, const kword *t, size_t n, bool fold) {
        std::set<std::string> names;
        for (size_t i = 0; i < n; i++) {
            std::string s(t[i].name, t[i].len);
            if (fold)
                for (char &ch : s)
                    ch = (char)tolower((unsigned char)ch);
            // The set holds what came before, so a failed insert names the entry that repeats an
            // earlier one.
            EXPECT_TRUE(names.insert(s).second) << what << ": " << s;
        }
    };
    check("k_mon", k_mon, std::size(k_mon), true);
    check("k_mon_full", k_mon_full, std::size(k_mon_full), true);
    check("k_markers", k_markers, std::size(k_markers), false);
    // Entry m - 1 must stand for month m in both tables, and the short and the full name must
    // share their first three letters as written.
    for (int m = 1; m <= 12; m++) {
        EXPECT_EQ(k_mon[m - 1].value, m);
        EXPECT_EQ(k_mon_full[m - 1].value, m);
        EXPECT_EQ(strncmp(k_mon[m - 1].name, k_mon_full[m - 1].name, 3), 0);
    }
    // k_markers is made up of three pairs, in Japanese, Chinese and Korean; value 1 means morning.
    // A marker added without its counterpart breaks one of the two counts.
    int morning = 0, afternoon = 0;
    for (const kword &k : k_markers)
        (k.value == 1 ? morning : afternoon)++;
    EXPECT_EQ(morning, 3);
    EXPECT_EQ(afternoon, 3);
}

/***  The order of a page  ***/

TEST(DateOrder, Settled)
{
    // Short names for the table below, where an order appears twice in each row: once as the hint
    // and once as the result.
    const int NONE = KPDLP_DATE_NONE, YMD = KPDLP_DATE_YMD, DMY = KPDLP_DATE_DMY, MDY = KPDLP_DATE_MDY,
              AMB = KPDLP_DATE_AMBIGUOUS;
    // The page's own evidence beats the hint: dots, dashes or a number over 12 settle the order,
    // and then it applies to each numeric date. With "13/01/2024" on the page, "03/04/2024" is 3
    // April. Evidence for both orders makes the page ambiguous even with a hint, and a text that
    // is no date counts for nothing.
    struct {
        const char *what;
        std::vector<const char *> dates;
        // hint goes in; order and hinted come out. hinted is 1 just where the hint decided, not
        // where one was given and the page spoke for itself.
        int hint, order, hinted;
        // One time for each entry, in the same order as dates. An ambiguous page keeps -1 for its
        // numeric dates but still reads those with a month name or the year first.
        std::vector<long long> want;
    } rows[] = {
        {"dots say day first", {"15.01.2024 10:30", "03.04.2024"}, NONE, DMY, 0, {k_ref, ms(2024, 4, 3)}},
        {"dashes say day first", {"03-04-2024"}, MDY, DMY, 0, {ms(2024, 4, 3)}},
        {"a day over 12", {"13/01/2024", "03/04/2024"}, NONE, DMY, 0, {ms(2024, 1, 13), ms(2024, 4, 3)}},
        {"a month-first page", {"01/15/2024", "03/04/2024"}, DMY, MDY, 0, {ms(2024, 1, 15), ms(2024, 3, 4)}},
        {"open without a hint", {"03/04/2024", "05/06/2024"}, NONE, AMB, 0, {-1, -1}},
        {"a hint settles", {"03/04/2024", nullptr}, DMY, DMY, 1, {ms(2024, 4, 3), -1}},
        {"the other hint", {"03/04/2024"}, MDY, MDY, 1, {ms(2024, 3, 4)}},
        {"no other hint", {"03/04/2024"}, YMD, AMB, 0, {-1}},
        {"mixed evidence", {"13/01/2024", "01/13/2024"}, DMY, AMB, 0, {-1, -1}},
        {"ambiguous keeps others",
         {"04-Mar-2024", "2024-03-04", "03/04/2024"},
         NONE,
         AMB,
         0,
         {ms(2024, 3, 4), ms(2024, 3, 4), -1}},
        {"month names only", {"15-Jan-2024 10:30", "2024-Jan-15 10:30:00"}, DMY, YMD, 0, {k_ref, k_ref}},
        {"year first only", {"2024-01-15 10:30", nullptr}, MDY, YMD, 0, {k_ref, -1}},
        {"nothing readable", {"yesterday", nullptr}, DMY, NONE, 0, {-1, -1}},
        {"no dates at all", {nullptr, nullptr}, DMY, NONE, 0, {-1, -1}},
        {"spaces only", {"  ", "\xC2\xA0"}, NONE, YMD, 0, {-1, -1}},
        {"bad dates give no evidence", {"45/01/2024 x", "03/04/2024"}, MDY, MDY, 1, {-1, ms(2024, 3, 4)}},
        {"no entries", {}, DMY, NONE, 0, {}},
    };
    for (const auto &r : rows) {
        // The constructor has already settled the page, so the lines below only compare.
        DatedPage p(r.dates, r.hint);
        EXPECT_EQ(p.l.date_order, r.order) << r.what;
        EXPECT_EQ(p.l.date_hinted, r.hinted) << r.what;
        for (size_t i = 0; i < r.want.size(); i++)
            EXPECT_EQ(p.ents[i].mtime_ms, r.want[i]) << r.what << ", entry " << i;
    }
}

// A large page's dates are read in parts at once: the evidence of any part, first or last, settles the
// order of every part, and the values are those of one date read alone in the page's order.
TEST(DateOrder, SettledAcrossParts)
{
    // Large on purpose: a page of a few dates could be read in one part, and the test would then
    // add nothing to Settled.
    const size_t n = 100000;
    struct {
        const char *what, *lone; // lone stands at `at`, every other text is the ambiguous one
        // The ends and the middle put the evidence into different parts of the page, so a part
        // that kept its finding to itself would leave the others unread or in the wrong order.
        size_t at;
        int hint, order, hinted;
    } rows[] = {
        {"a day over 12 at the end", "25/02/2020 10:00", n - 1, KPDLP_DATE_NONE, KPDLP_DATE_DMY, 0},
        {"a day over 12 at the start", "25/02/2020 10:00", 0, KPDLP_DATE_NONE, KPDLP_DATE_DMY, 0},
        {"a month first in the middle", "02/25/2020", n / 2, KPDLP_DATE_DMY, KPDLP_DATE_MDY, 0},
        {"a hint", "2020-02-25", n / 3, KPDLP_DATE_MDY, KPDLP_DATE_MDY, 1},
        {"open", "25-Feb-2020 10:00", n - 1, KPDLP_DATE_NONE, KPDLP_DATE_AMBIGUOUS, 0},
    };
    for (const auto &r : rows) {
        // Day and month are both at most 12, so this text alone does not tell the order.
        std::vector<const char *> texts(n, "01/02/2020 10:00");
        for (size_t i = 7; i < n; i += 1000)
            texts[i] = i % 2 ? "2020-01-01 00:00" : nullptr; // order-free texts and missing ones among them
        // Set after the loop, so that a filler text cannot take the place of the one that matters.
        texts[r.at] = r.lone;
        DatedPage p(texts, r.hint);
        EXPECT_EQ(p.l.date_order, r.order) << r.what;
        EXPECT_EQ(p.l.date_hinted, r.hinted) << r.what;
        for (size_t i = 0; i < n; i++) {
            // The expected value comes from reading the text alone in the order the page should
            // have settled on. For the ambiguous row the filler dates therefore come out as -1.
            long long want = texts[i] ? kpdlp_parse_date(texts[i], strlen(texts[i]), r.order) : -1;
            // ASSERT, because a wrong order would otherwise give close to 100000 messages.
            ASSERT_EQ(p.ents[i].mtime_ms, want) << r.what << ", entry " << i;
        }
    }
}

/***  Real pages  ***/

namespace {

// One entry of the tree as the pages should show it: mtime in milliseconds, size -1 where the
// truth gives no whole number.
struct TruthRow {
    bool is_dir;
    long long size, mtime;
};

// Reads the root folder of the truth file into a map by name. If the file cannot be parsed,
// yyjson's calls pass the null on and the map stays empty, which the caller checks for.
std::map<std::string, TruthRow> aspnet_truth()
{
    std::map<std::string, TruthRow> out;
    std::string text = read_file(std::string(KPTEST_FIXTURES) + "/aspnet/tree.truth.json");
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_val *root = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), "folders"), "/");
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(root, i, n, e)
    {
        // Looked up once and tested for its type below, as an entry may have no whole number here;
        // it then gets -1, the listing's own value for an unknown size.
        yyjson_val *size = yyjson_obj_get(e, "size");
        out[yyjson_get_str(yyjson_obj_get(e, "name"))] =
            TruthRow{yyjson_get_bool(yyjson_obj_get(e, "is_dir")), yyjson_is_int(size) ? yyjson_get_sint(size) : -1,
                     yyjson_get_sint(yyjson_obj_get(e, "mtime_utc")) * 1000};
    }
    // The names were copied into the map's keys, so nothing in out points into the document any
    // more.
    yyjson_doc_free(doc);
    return out;
}

// The text of the element that starts with open at or after *pos, up to close; *pos moves past it.
std::string cell_text(const std::string &html, size_t *pos, const char *open, const char *close)
{
    // The element has to be present; callers ask for cells in the order in which they stand in the
    // row. open may be just the start of a tag, as the next line skips its attributes up to the
    // closing bracket.
    size_t a = html.find(open, *pos);
    a = html.find('>', a) + 1;
    size_t b = html.find(close, a);
    *pos = b;
    // Still as written in the page, references included, so callers pass it through decoded.
    return html.substr(a, b - a);
}

// Copies the decoder's buffer into a std::string and frees it, so callers have nothing to release.
// A null result becomes an empty string, and the report in bad is not looked at.
std::string decoded(const std::string &raw)
{
    int bad = 0;
    char *s = kpdlp_html_decode(raw.data(), raw.size(), &bad);
    std::string out = s ? s : "";
    free(s);
    return out;
}

} // namespace

// The size and modified cells of generated ASP.NET pages in eight cultures read back to the tree's truth,
// and each page settles its own day/month order.
TEST(RealPages, AspNetCultures)
{
    // Shared by the pages: whichever culture printed them, they show the same tree.
    const std::map<std::string, TruthRow> truth = aspnet_truth();
    // With an empty truth each name lookup would fail; this stops earlier, with one message at the
    // cause.
    ASSERT_FALSE(truth.empty());
    // order is what the page must settle on by itself. The Japanese, Chinese and Korean pages
    // write the year first, so there is no day and month to tell apart.
    struct {
        const char *file;
        int order;
    } pages[] = {
        {"aspnet-en-US.html", KPDLP_DATE_MDY}, {"aspnet-en-US-net10-root-lf.html", KPDLP_DATE_MDY},
        {"aspnet-en-GB.html", KPDLP_DATE_DMY}, {"aspnet-fr-FR.html", KPDLP_DATE_DMY},
        {"aspnet-de-DE.html", KPDLP_DATE_DMY}, {"aspnet-ru-RU.html", KPDLP_DATE_DMY},
        {"aspnet-ja-JP.html", KPDLP_DATE_YMD}, {"aspnet-zh-CN.html", KPDLP_DATE_YMD},
        {"aspnet-ko-KR.html", KPDLP_DATE_YMD},
    };
    for (const auto &pg : pages) {
        std::string html = read_file(std::string(KPTEST_FIXTURES) + "/aspnet/" + pg.file);
        // names, dates and sizes run in parallel, one item per row. The strings in dates must stay
        // in place later on, as texts points into them.
        std::vector<std::string> names, dates;
        std::vector<long long> sizes;
        // Steps from row to row. pos moves forward in the body, first past the opening text and
        // then past each cell as cell_text reads it, so a row is not met twice.
        for (size_t pos = 0; (pos = html.find("<tr class=\"", pos)) != std::string::npos;) {
            // The length of the text searched for, which puts pos at the start of the class value.
            pos += 11;
            bool dir = html.compare(pos, 10, "directory\"") == 0;
            // A row of another class is no entry; the search goes on from here.
            if (!dir && html.compare(pos, 5, "file\"") != 0)
                continue;
            // The three reads have to follow the order of the cells, as each one leaves pos behind
            // the cell it took: link, length, modified.
            std::string name = decoded(cell_text(html, &pos, "<a ", "</a>"));
            // The page marks folders with a trailing slash, while the truth has the bare name.
            if (dir && !name.empty() && name.back() == '/')
                name.pop_back();
            std::string len = decoded(cell_text(html, &pos, "<td", "</td>"));
            std::string mod = decoded(cell_text(html, &pos, "<td class=\"modified\"", "</td>"));
            names.push_back(name);
            // A folder's length cell is not parsed; -1 matches what the truth map holds for it.
            sizes.push_back(dir ? -1 : kpdlp_parse_size(len.data(), len.size()));
            dates.push_back(mod);
        }
        // Keeps the test from passing on nothing, should the markup change so that the search
        // finds no rows.
        ASSERT_GE(names.size(), 10u) << pg.file;
        // Filled once dates is complete, so that no later push_back can move the strings being
        // pointed to.
        std::vector<const char *> texts;
        for (const std::string &d : dates)
            texts.push_back(d.c_str());
        // No hint is given, so the order has to come from the dates of the page.
        DatedPage p(texts, KPDLP_DATE_NONE);
        EXPECT_EQ(p.l.date_order, pg.order) << pg.file;
        for (size_t i = 0; i < names.size(); i++) {
            auto t = truth.find(names[i]);
            // Has to stop on an unknown name, because the next lines read through the iterator.
            ASSERT_NE(t, truth.end()) << pg.file << ": " << names[i];
            EXPECT_EQ(p.ents[i].mtime_ms, t->second.mtime) << pg.file << ": " << names[i] << " \"" << dates[i] << "\"";
            EXPECT_EQ(sizes[i], t->second.size) << pg.file << ": " << names[i];
        }
    }
}

// Dates as nginx, Apache and lighttpd print them in the saved pages of the dates folder; the files' names
// carry their times. The date is the first two words after the link (or after the link's cell).
TEST(RealPages, ServerDateColumns)
{
    // Four ways of placing the date: after the link in plain text, or in a table cell of its own.
    for (const char *variant : {"nginx-default", "apache-pre", "apache-table", "lighttpd-default"}) {
        std::string html = read_file(std::string(KPTEST_FIXTURES) + "/pages/" + variant + "/dates.html");
        // Decides whether the seconds in the file's name are expected back or 0 is.
        bool secs = std::string(variant) == "lighttpd-default"; // the others show minutes only
        int rows = 0;
        // rows goes up once for each link found; the body moves pos past it.
        for (size_t pos = 0; (pos = html.find("<a href=\"d-", pos)) != std::string::npos; rows++) {
            int y, mo, d, h, mi, sec;
            // The name is the truth: d-2020-02-02_02-02-02 would give six numbers. Fewer than six
            // would leave variables unset, hence ASSERT.
            ASSERT_EQ(sscanf(html.c_str() + pos, "<a href=\"d-%d-%d-%d_%d-%d-%d", &y, &mo, &d, &h, &mi, &sec), 6);
            // Moves to the character after the closing link tag, four characters long.
            pos = html.find("</a>", pos) + 4;
            // In a table the link's cell ends here. Skipping that five-character tag and going to
            // the end of the next opening tag lands in the date's cell.
            if (html.compare(pos, 5, "</td>") == 0)
                pos = html.find('>', pos + 5) + 1;
            // Steps over the spaces that pad the column.
            size_t a = html.find_first_not_of(' ', pos);
            // Finds the space between day and time, then the next space or tag after it, so that
            // "15-Jan-2024 10:30" is taken whole and the size column is left out.
            size_t b = html.find_first_of(" <", html.find(' ', a) + 1);
            std::string date = html.substr(a, b - a);
            // No order is needed, as these servers write a month name or put the year first.
            EXPECT_EQ(kpdlp_parse_date(date.data(), date.size(), KPDLP_DATE_NONE), ms(y, mo, d, h, mi, secs ? sec : 0))
                << variant << " \"" << date << "\"";
        }
        // The folder holds seven such files. A search that missed rows would otherwise pass
        // unnoticed.
        EXPECT_EQ(rows, 7) << variant;
    }
}
