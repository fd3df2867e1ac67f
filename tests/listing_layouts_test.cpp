// Dialect detection, the parse driver and the layout parsers on small hand-made pages, each showing one
// rule; the real pages are in listing_pages_test.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "alloc_fail.h"
#include "listing_parse.h"
#include "layouts/layouts.h"
#include "text_util.h"

// The parser's internals live in one namespace.
using namespace kpdlp;

namespace {

// Folder /d/ of the default address sits directly under the root, so both "../" and "/" point to
// its parent. The tests therefore expect rows with either link among the skipped ones, not among
// the entries.
const char *const k_url = "http://h/d/";

// Holds the return code and the listing of one parse and frees the listing when it goes out of
// scope, so a test can stop at a failed ASSERT without leaking.
struct P {
    int rc;
    kpdlp_listing l;
    // The page is often a temporary string that is gone once the constructor returns, while the
    // tests read names and index_path long after. The listing must therefore not point into the
    // page text.
    explicit P(const std::string &html, const kpdlp_limits *lim = nullptr, const char *url = k_url)
    {
        // The length goes along with the data, so a NUL byte inside a page reaches the parser
        // instead of cutting the page short.
        rc = kpdlp_parse(html.data(), html.size(), url, lim, &l);
    }
    // Runs after failed parses too, such as the row limit and page size tests, so kpdlp_parse has
    // to leave a listing that kpdlp_free accepts even when it returns an error.
    ~P() { kpdlp_free(&l); }
    // A copy would hold the same entries pointer, and the two destructors would free it twice.
    P(const P &) = delete;
    P &operator=(const P &) = delete;

    // Compares whole names byte by byte and returns the first match, or null. Names are the
    // decoded ones, and a folder is looked up without its slash: the link "sub/" is found as
    // "sub". The pointer is good only as long as this object lives.
    const kpdlp_entry *find(const char *name) const
    {
        // A failed parse has null entries and a count of 0, so the loop body does not run and the
        // result is null.
        for (size_t i = 0; i < l.count; i++)
            if (strcmp(l.entries[i].name, name) == 0)
                return &l.entries[i];
        return nullptr;
    }
};

using kptest::ms;
using kptest::repeat;

} // namespace

/***  Detection and the driver  ***/

TEST(Detect, MarksChooseDialectAndLayout)
{
    // Name, date, size and description links in that order. The row that uses them has a link
    // outside any table cell, so the page can only be read by way of its pre.
    const std::string sort_hdr = "<a href=\"?C=N;O=D\">Name</a> <a href=\"?C=M;O=A\">Last modified</a> "
                                 "<a href=\"?C=S;O=A\">Size</a> <a href=\"?C=D;O=A\">Description</a><hr>";
    // The count is checked beside the return code because a claimed page may hold no rows: a
    // heading with an empty pre expects KPDLP_OK with 0 entries, while an unclaimed page expects
    // KPDLP_E_NOTLISTING with dialect and variant 0.
    const struct {
        const char *what;
        std::string html;
        int rc, dialect, variant;
        size_t count;
    } rows[] = {
        {"a directory row alone is ASP.NET",
         "<table><tr class=\"directory\"><td class=\"name\"><a href=\"x/\">x/</a></td></tr></table>", KPDLP_OK,
         KPDLP_ASPNET, KPDLP_V_TABLE, 1},
        {"table#index alone is nothing", "<table id=\"index\"><tr><td><a href=\"x\">x</a></td></tr></table>",
         KPDLP_E_NOTLISTING, 0, 0, 0},
        {"table#index with section#main is ASP.NET", "<section id=MAIN><table ID=\"Index\"></table></section>",
         KPDLP_OK, KPDLP_ASPNET, KPDLP_V_TABLE, 0},
        {"sort links in a pre: the table finds nothing, the pre layout reads the rows",
         "<pre>" + sort_hdr + "<a href=\"f.txt\">f.txt</a>  2024-01-15 10:30  12  \n</pre>", KPDLP_OK, KPDLP_APACHE,
         KPDLP_V_PRE, 1},
        {"heading and pre without Apache marks is nginx",
         "<h1>Index of /d/</h1><pre><a href=\"f\">f</a> 15-Jan-2024 10:30 5\n</pre>", KPDLP_OK, KPDLP_NGINX,
         KPDLP_V_PRE, 1},
        {"tag names and the heading in any case", "<H1>  INDEX OF /d/ </H1><PRE><A HREF=\"f\">f</A>\n</PRE>", KPDLP_OK,
         KPDLP_NGINX, KPDLP_V_PRE, 1},
        {"an address line naming Apache makes the same page Apache",
         "<h1>Index of /d/</h1><pre><a href=\"f\">f</a> 15-Jan-2024 10:30 5\n</pre>"
         "<address>APACHE/2.4.57 (Debian) Server at h Port 80</address>",
         KPDLP_OK, KPDLP_APACHE, KPDLP_V_PRE, 1},
        {"an address line not starting with Apache is nothing", "<address> Apache</address><pre></pre>",
         KPDLP_E_NOTLISTING, 0, 0, 0},
        {"heading and a Parent Directory item is an Apache list",
         "<h1>Index of /d</h1><ul><li><a href=\"/\"> Parent Directory</a></li><li><a href=\"f\"> f</a></li></ul>",
         KPDLP_OK, KPDLP_APACHE, KPDLP_V_LIST, 1},
        {"heading and list links without a parent item is an Apache list (a root)",
         "<h1>Index of /</h1><ul><li><a href=\"f\"> f</a></li><li><a href=\"g/\"> g/</a></li></ul>", KPDLP_OK,
         KPDLP_APACHE, KPDLP_V_LIST, 2},
        {"an icon with table cell links is an Apache table read by position",
         "<table><tr><td><img alt=\"[DIR]\"></td><td><a href=\"s/\">s/</a></td><td>2024-01-15 10:30</td>"
         "<td>-</td></tr></table>",
         KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 1},
        {"an icon and list links: no table step, the list layout",
         "<table><tr><th><img alt=\"[ICO]\"></th></tr></table><ul><li><a href=\"f\">f</a></li></ul>", KPDLP_OK,
         KPDLP_APACHE, KPDLP_V_LIST, 1},
        {"no marks at all", "<html><body><p>hello <a href=\"f\">f</a></p></body></html>", KPDLP_E_NOTLISTING, 0, 0, 0},
        {"a heading without pre or list", "<h1>Index of /d/</h1><p><a href=\"f\">f</a></p>", KPDLP_E_NOTLISTING, 0, 0,
         0},
        {"Apache marks but no layout", "<img alt=\"[PARENTDIR]\"><p><a href=\"f\">f</a></p>", KPDLP_E_NOTLISTING, 0, 0,
         0},
        {"nginx without rows keeps its variant", "<h1>Index of /</h1><pre></pre>", KPDLP_OK, KPDLP_NGINX, KPDLP_V_PRE,
         0},
        {"an empty page", "", KPDLP_E_NOTLISTING, 0, 0, 0},
        // the readers of more servers, each claimed by its own markup
        {"a table summarised \"Directory Listing\" is lighttpd",
         "<table summary=\"Directory Listing\"><tr><td class=\"n\"><a href=\"f\">f</a></td></tr></table>", KPDLP_OK,
         KPDLP_LIGHTTPD, KPDLP_V_TABLE, 1},
        {"Caddy's sort link and footer win over rows classed \"file\"",
         "<a href=\"?sort=namedirfirst&order=asc\">n</a><table><tr class=\"file\"><td><a href=\"./f\">f</a></td>"
         "</tr></table><footer><a href=\"https://caddyserver.com\">Caddy</a></footer>",
         KPDLP_OK, KPDLP_CADDY, KPDLP_V_TABLE, 1},
        {"the template's sort link without Caddy's footer is rclone",
         "<a href=\"?sort=namedirfirst&order=asc\">n</a><table><tr class=\"file\"><td><a href=\"f\">f</a></td>"
         "</tr></table>",
         KPDLP_OK, KPDLP_RCLONE, KPDLP_V_TABLE, 1},
        {"table#list with link cells is fancyindex, Apache sort links and all",
         "<table id=\"list\"><tr><th><a href=\"?C=N&amp;O=A\">File Name</a></th></tr>"
         "<tr><td class=\"link\"><a href=\"f\">f</a></td></tr></table>",
         KPDLP_OK, KPDLP_FANCYINDEX, KPDLP_V_TABLE, 1},
        {"table#list without link cells stays Apache's",
         "<table id=\"list\"><tr><th><a href=\"?C=N;O=A\">Name</a></th></tr><tr><td><a href=\"f\">f</a></td></tr>"
         "</table>",
         KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 1},
        {"display-name cells are node http-server",
         "<table><tr><td class=\"display-name\"><a href=\"./f\">f</a></td></tr></table>", KPDLP_OK, KPDLP_NODE,
         KPDLP_V_TABLE, 1},
        {"the heading and the column title \"Last modified\" are an Apache table",
         "<h1>Index of /d</h1><table><tr><th>Name</th><th>Last modified</th></tr><tr><td><a href=\"f\">f</a></td>"
         "<td>2024-01-15 10:30</td></tr></table>",
         KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 1},
        {"the column title without the heading is nothing",
         "<table><tr><th>Last modified</th></tr><tr><td><a href=\"f\">f</a></td></tr></table>", KPDLP_E_NOTLISTING, 0,
         0, 0},
        // a reader that keeps no row of the rows it saw hands the page on
        {"rows classed as ASP.NET's without its cells go on to the Apache table",
         "<table><tr><th><a href=\"?C=N;O=D\">Name</a></th></tr><tr class=\"file\"><td><a href=\"f.mp3\">f.mp3</a>"
         "</td><td>2024-01-15 10:30</td></tr></table>",
         KPDLP_OK, KPDLP_APACHE, KPDLP_V_TABLE, 1},
    };
    // EXPECT is used instead of ASSERT so that one wrong page does not hide the others. The text
    // in what is the only clue to which page failed.
    for (const auto &r : rows) {
        P p(r.html);
        EXPECT_EQ(p.rc, r.rc) << r.what;
        EXPECT_EQ(p.l.dialect, r.dialect) << r.what;
        EXPECT_EQ(p.l.variant, r.variant) << r.what;
        EXPECT_EQ(p.l.count, r.count) << r.what;
    }
}

// Refused rows are what separates this error from an empty listing. Both pages below end with no
// entries, but only the first has rows that a reader saw and turned down.
TEST(Detect, RowsEveryReaderRefusedAreNoEmptyListing)
{
    // Rows classed "file" claim the page for ASP.NET, but without name cells none has a name: no reader
    // keeps one, so the page is no listing, and the record says what refused how many rows.
    P p("<table><tr class=\"file\"><td>x</td></tr><tr class=\"file\"><td>y</td></tr></table>");
    EXPECT_EQ(p.rc, KPDLP_E_NOROWS);
    // Dialect and variant both survive KPDLP_E_NOROWS, so a caller can tell which reader refused
    // the rows. Exceeding the row limit differs: it keeps the dialect but resets the variant.
    EXPECT_EQ(p.l.dialect, KPDLP_ASPNET);
    EXPECT_EQ(p.l.variant, KPDLP_V_TABLE);
    EXPECT_EQ(p.l.rejected, 2u);
    EXPECT_EQ(p.l.count, 0u);
    EXPECT_EQ(p.l.entries, nullptr);
    // An empty folder has no rows to refuse: still an empty listing.
    P empty("<table><tr><th><a href=\"?C=N;O=D\">Name</a></th></tr></table>");
    EXPECT_EQ(empty.rc, KPDLP_OK);
    EXPECT_EQ(empty.l.count, 0u);
}

// These readers find a value by the class or attribute of its cell, not by its position. The first
// page puts date and size before the name to show that the order of the cells does not matter.
TEST(Cells, ValuesByClassAndAttribute)
{
    // One row per entry: the link of the name cell, the size and date of their cells or attributes.
    P node("<table><tr><td class=\"last-modified\">07-Jun-2021 08:09</td><td class=\"file-size\"><code>1023B</code>"
           "</td><td class=\"display-name\"><a href=\"./a.txt\">a.txt</a><a href=\"./other\">x</a></td></tr>"
           "<tr><td class=\"file-size\"><code>1.0k</code></td><td class=\"display-name\"><a href=\"./b.txt\">b</a>"
           "</td></tr><tr><td class=\"display-name\">no link</td></tr>"
           "<tr><td class=\"display-name\"><a href=\"./d/\">d/</a></td><td class=\"file-size\">4096B</td></tr>"
           "</table>");
    ASSERT_EQ(node.rc, KPDLP_OK);
    // Four rows give three entries: the name cell without a link yields none, and the second link
    // in the cell of a.txt adds none.
    ASSERT_EQ(node.l.count, 3u);
    // A count with the unit B is exact, so 1023B is kept as 1023.
    EXPECT_EQ(node.find("a.txt")->size, 1023);
    EXPECT_EQ(node.find("a.txt")->mtime_ms, ms(2021, 6, 7, 8, 9));
    // The size 1.0k is rounded and could stand for many byte counts, so it stays unknown. The
    // entry is found as b.txt although its text says b, because the name comes from the href here.
    EXPECT_EQ(node.find("b.txt")->size, -1);
    // The row shows 4096B, but the link ends in a slash: a folder reports no size even when its
    // cell holds an exact one.
    EXPECT_EQ(node.find("d")->size, -1);
    EXPECT_EQ(node.find("d")->is_dir, 1);

    P rclone("<a href=\"?sort=namedirfirst\">n</a><table><tr class=\"file\"><td><span class=\"name\">"
             "<a href=\"f.mp3\">f.mp3</a></span></td><td data-order=\"5242881\"><size>5242881</size></td><td>"
             "<time datetime=\"2021-06-07 08:09:10.5 &#43;0200 CEST\">x</time></td></tr>"
             "<tr class=\"file\"><td><a href=\"" +
             std::string(9000, 'L') + "\">long</a></td></tr></table>");
    ASSERT_EQ(rclone.rc, KPDLP_OK);
    ASSERT_EQ(rclone.l.count, 1u);
    EXPECT_EQ(rclone.l.rejected, 1u); // the href over 8192 bytes
    EXPECT_EQ(rclone.l.entries[0].size, 5242881);
    // The reference &#43; has to be decoded to a plus sign before the zone can be read. Then
    // 08:09:10.5 at +0200 becomes 06:09:10 UTC, with the half second dropped.
    EXPECT_EQ(rclone.l.entries[0].mtime_ms, ms(2021, 6, 7, 6, 9, 10));

    P fancy("<table id=\"list\"><tr><td class=\"link\"><a href=\"a\">a</a></td><td class=\"size\">25 B</td>"
            "<td class=\"date\">2020-Feb-02 02:02</td></tr><tr><td class=\"link\"><a href=\"b\">b</a></td>"
            "<td class=\"size\">                 1024</td></tr><tr><td class=\"link\"><a href=\"c\">c</a></td>"
            "<td class=\"size\">1.0 KiB</td></tr></table>");
    ASSERT_EQ(fancy.rc, KPDLP_OK);
    EXPECT_EQ(fancy.find("a")->size, 25);
    // The month is given by name here, with the year first: 2020-Feb-02 is read as 2 February
    // 2020.
    EXPECT_EQ(fancy.find("a")->mtime_ms, ms(2020, 2, 2, 2, 2));
    // The number is padded with blanks on the left and has no unit. The padding is ignored and the
    // bare number counts as bytes.
    EXPECT_EQ(fancy.find("b")->size, 1024);
    EXPECT_EQ(fancy.find("c")->size, -1);
}

// Calls the marking pass directly, without the driver, so that each flag can be checked apart from
// the dialect it leads to.
TEST(Detect, MarkingPassCollectsTitleAndFlags)
{
    // One string sets several marks at once: the lower-case, padded parent text still counts as a
    // parent item, and the single cell link to "?C=" sets both table_anchor_row and sort_link.
    const std::string html = "<title>Index of /a</title><title>second</title><li><a href=x>  parent directory "
                             "</a></li><td><a href=\"?C=\">x</a></td><img alt=\"[   ]\"><img alt=\"Icon\">";
    // Left uninitialised on purpose of the checks below: scan_marks has to set every field itself,
    // and the same object is reused for later scans without being cleared.
    marks m;
    scan_marks(html.data(), html.size(), &m);
    ASSERT_NE(m.title, nullptr);
    // The first title wins over the second. The text is built from pointer and length, so the
    // check does not depend on a terminating NUL.
    EXPECT_EQ(std::string(m.title, m.title_n), "Index of /a");
    EXPECT_EQ(m.parent_li, 1);
    EXPECT_EQ(m.li_anchor, 1);
    EXPECT_EQ(m.table_anchor_row, 1);
    EXPECT_EQ(m.sort_link, 1);
    EXPECT_EQ(m.apache_alt, 1);
    // The sum is 0 only if none of the four flags is set, which holds as long as flags are not
    // negative.
    EXPECT_EQ(m.index_h1 + m.pre + m.tr_filedir + m.apache_address, 0);
    EXPECT_EQ(m.parent_up, 1); // linked "x", not from the root as Apache links it
    // The title belongs to the caller. It has to be freed before the next scan overwrites the
    // pointer, or the block is lost.
    free(m.title);
    const std::string rooted = "<li><a href=\"/\"> Parent Directory</a></li>";
    scan_marks(rooted.data(), rooted.size(), &m);
    EXPECT_EQ(m.parent_li, 1);
    EXPECT_EQ(m.parent_up, 0);
    // This page has no title element. Freeing a null pointer does nothing, so the call needs no
    // test first.
    free(m.title);

    // a long title is kept to its first 64 KiB
    const std::string big = "<title>" + std::string(70000, 'x') + "</title>";
    scan_marks(big.data(), big.size(), &m);
    // 64 times 1024 is 65536, so the last 4464 of the 70000 bytes are dropped. The title is cut,
    // not refused.
    EXPECT_EQ(m.title_n, 65536u);
    free(m.title);
    // The 15 is the full length of the literal, 7 bytes for the opening tag and 8 for the closing
    // one. An empty title is reported as null, so nothing is left to free.
    scan_marks("<title></title>", 15, &m);
    EXPECT_EQ(m.title, nullptr);
}

// index_path is the decoded remainder of a title that begins with "Index of", in any case and
// after leading blanks. Character references are decoded, percent-encoding is not, and any other
// title gives null.
TEST(Detect, IndexPathFromTheTitle)
{
    const struct {
        const char *title;
        const char *want; // NULL: no index_path
    } rows[] = {
        {"Index of /a%20b/", "/a%20b/"},                                  // percent-encoding stays
        {"  index of /R&amp;D/ ", "/R&D/"}, {"Index of /x&#0;", nullptr}, // a reference to 0 does not decode cleanly
        {"My Index of /x", nullptr},        {"Index of ", nullptr},       // its space is trimmed away with the title's
    };
    for (const auto &r : rows) {
        // The heading and the empty pre make each page a valid nginx listing whatever its title
        // says. Since the heading names "/", a wanted path such as "/a%20b/" can only have come
        // from the title.
        P p(std::string("<title>") + r.title + "</title><h1>Index of /</h1><pre></pre>");
        ASSERT_EQ(p.rc, KPDLP_OK) << r.title;
        if (r.want)
            EXPECT_STREQ(p.l.index_path, r.want) << r.title;
        else
            EXPECT_EQ(p.l.index_path, nullptr) << r.title;
    }
    // Without a title the path in the heading is not used in its place.
    P none("<h1>Index of /</h1><pre></pre>");
    EXPECT_EQ(none.l.index_path, nullptr);
}

// Checks what is refused before any page text is read, and that the output is usable after each
// refusal.
TEST(Driver, ArgumentsAndPageSize)
{
    const std::string page = "<h1>Index of /</h1><pre><a href=\"f\">f</a>\n</pre>";
    kpdlp_listing l;
    // With no listing to write to, the return code is all the caller gets.
    EXPECT_EQ(kpdlp_parse(page.data(), page.size(), k_url, nullptr, nullptr), KPDLP_E_ARG);
    // An address needs an http or https scheme, two slashes and a host. The list breaks one of
    // these at a time: none at all, another scheme, an empty host, no scheme, and a single slash.
    for (const char *url : {(const char *)nullptr, "ftp://h/d/", "http:///d/", "/d/", "h/d/", "http:/d/"}) {
        // Fills the listing with junk, so that a refusal which returns without resetting it shows
        // up as a wild entries pointer or count in the checks below.
        memset(&l, 0x5A, sizeof l);
        EXPECT_EQ(kpdlp_parse(page.data(), page.size(), url, nullptr, &l), KPDLP_E_ARG) << (url ? url : "NULL");
        EXPECT_EQ(l.entries, nullptr);
        EXPECT_EQ(l.count, 0u);
    }
    memset(&l, 0x5A, sizeof l);
    // A null page is a wrong argument even with length 0. An empty string is different: it is a
    // valid page that holds no listing, as the detection table expects.
    EXPECT_EQ(kpdlp_parse(nullptr, 0, k_url, nullptr, &l), KPDLP_E_ARG);
    EXPECT_EQ(l.index_path, nullptr);
    // The scheme is matched in any case, and a port after the host is accepted.
    EXPECT_EQ(kpdlp_parse(page.data(), page.size(), "HTTPS://H:8/d/", nullptr, &l), KPDLP_OK);
    kpdlp_free(&l);

    // The other limits stay 0, and the page with one link still parses, so a 0 here does not mean
    // that no rows or bytes are allowed.
    kpdlp_limits lim{};
    // The limit is inclusive: a page of exactly max_bytes passes, and the same page with the limit
    // one byte lower is too big.
    lim.max_bytes = page.size();
    P fits(page, &lim);
    EXPECT_EQ(fits.rc, KPDLP_OK);
    lim.max_bytes = page.size() - 1;
    P over(page, &lim);
    EXPECT_EQ(over.rc, KPDLP_E_TOOBIG);
    // The size is checked before detection, so no dialect is known, unlike with the row limit
    // below.
    EXPECT_EQ(over.l.dialect, KPDLP_UNKNOWN);
}

// After too many rows, the dialect is the only finding the caller keeps. Entries gathered up to
// that point must not be handed out as if they were the whole folder.
TEST(Driver, RowLimitKeepsOnlyTheDialect)
{
    // The page carries a usable title, so the null index_path expected below shows that it is
    // withheld on this error and not merely absent.
    const std::string page = "<table><tr><td><img alt=\"[   ]\"></td><td><a href=\"a\">a</a></td></tr>"
                             "<tr><td></td><td><a href=\"b\">b</a></td></tr></table><title>Index of /d/</title>";
    kpdlp_limits lim{};
    lim.max_rows = 1;
    P p(page, &lim);
    EXPECT_EQ(p.rc, KPDLP_E_TOOMANY);
    EXPECT_EQ(p.l.dialect, KPDLP_APACHE);
    EXPECT_EQ(p.l.variant, KPDLP_V_NONE);
    EXPECT_EQ(p.l.entries, nullptr);
    EXPECT_EQ(p.l.count, 0u);
    EXPECT_EQ(p.l.index_path, nullptr);
    // Two rows with a limit of 2 pass, so the error comes with the first row above the limit, not
    // on reaching it.
    lim.max_rows = 2;
    P ok(page, &lim);
    EXPECT_EQ(ok.rc, KPDLP_OK);
    EXPECT_EQ(ok.l.count, 2u);
}

// Repeats the parse of each page with one allocation failing per run, to reach the error paths of
// several readers. Every page yields exactly one entry, so a single count serves them all.
TEST(Driver, EveryAllocationFailureLeavesOnlyTheDialect)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    const struct {
        const char *html;
        int dialect;
        const char *index_path; // what a successful parse must give, even when memory ran out on the way
        int first = -1;         // the dialect of a reader that runs first and hands the page on
    } pages[] = {
        {"<title>Index of /d/</title><table><tr class=\"file\"><td class=\"name\"><a href=\"x\">a&amp;b</a></td>"
         "<td class=\"length\">1,234</td><td class=\"modified\">2024-01-15 10:30:00</td></tr></table>",
         KPDLP_ASPNET, "/d/"},
        {"<title>Index of /d/</title><table><tr><th><a href=\"?C=N;O=D\">Name</a></th><th>Size</th></tr>"
         "<tr><td><a href=\"a%20b\">a b</a></td><td>12</td></tr></table>",
         KPDLP_APACHE, "/d/"},
        {"<title>Index of /d/</title><h1>Index of /d/</h1><pre><a href=\"../\">../</a>\n"
         "<a href=\"f\">f</a>  15-Jan-2024 10:30  5\n</pre>",
         KPDLP_NGINX, "/d/"},
        {"<h1>Index of /d</h1><ul><li><a href=\"/\"> Parent Directory</a></li><li><a href=\"f\"> f</a></li></ul>",
         KPDLP_APACHE, ""},
        // the cells reader, its unit and Go-time rewriting, and the hand-on of rows all refused
        {"<title>Index of /d/</title><table summary=\"Directory Listing\"><tr><td class=\"n\"><a href=\"f\">f</a>"
         "</td><td class=\"m\">2020-Feb-02 02:02:02</td><td class=\"s\">0.1K</td></tr></table>",
         KPDLP_LIGHTTPD, "/d/"},
        {"<a href=\"?sort=namedirfirst\">n</a><table><tr class=\"file\"><td><a href=\"./a%20b\">a b</a></td>"
         "<td data-order=\"12\"><size>12</size></td><td><time datetime=\"2020-02-02 02:02:02 &#43;0000 UTC\">t"
         "</time></td></tr></table>",
         KPDLP_RCLONE, ""},
        {"<title>Index of /d/</title><table id=\"list\"><tr><td class=\"link\"><a href=\"f\">f</a></td>"
         "<td class=\"size\">25 B</td><td class=\"date\">2020-Feb-02 02:02</td></tr></table>",
         KPDLP_FANCYINDEX, "/d/"},
        {"<table><tr><th><a href=\"?C=N;O=D\">Name</a></th></tr><tr class=\"file\"><td><a href=\"f\">f</a></td>"
         "</tr></table>",
         KPDLP_APACHE, "", KPDLP_ASPNET},
    };
    for (const auto &pg : pages) {
        SCOPED_TRACE(pg.html);
        // These outlive each run because the listing is freed inside the first lambda, before the
        // second one checks it. Anything worth checking has to be copied out first.
        int rc = 0, dialect = -1, variant = -1;
        size_t count = 0;
        bool clean = true;
        int kept_dialect = 0;
        char path[16];
        size_t len = strlen(pg.html);
        long runs = kptest::each_alloc_failure(
            [&] {
                // Not initialised, so kpdlp_parse must bring it to a defined state even when its
                // very first allocation fails. The reads and the free below depend on that.
                kpdlp_listing l;
                rc = kpdlp_parse(pg.html, len, k_url, nullptr, &l);
                dialect = l.dialect;
                variant = l.variant;
                count = l.count;
                // Has to be read before kpdlp_free, since it asks what the parse itself left
                // behind. A successful run sets it to false, so it is checked only after
                // KPDLP_E_OOM.
                clean = l.entries == nullptr && l.index_path == nullptr;
                // A missing path is turned into an empty string, which lets the page table write
                // "" for pages without a title. The buffer of 16 bytes is ample for "/d/".
                snprintf(path, sizeof path, "%s", l.index_path ? l.index_path : "");
                kpdlp_free(&l);
            },
            [&](long k, const kptest::AllocRun &run) {
                EXPECT_EQ(run.leaked, 0) << "k=" << k;
                // No allocation failed in this run, so it is an ordinary parse and must succeed in
                // full.
                if (!run.hit) {
                    EXPECT_EQ(rc, KPDLP_OK);
                    EXPECT_EQ(count, 1u);
                    return;
                }
                // Success after a failed allocation is allowed here, provided the result is
                // complete: the path is compared again below, so a lost title cannot pass
                // unnoticed.
                EXPECT_TRUE(rc == KPDLP_E_OOM || rc == KPDLP_OK) << "k=" << k << " rc=" << rc;
                // a lost title would silently drop the check that the page lists the folder asked for
                if (rc == KPDLP_OK) {
                    EXPECT_STREQ(path, pg.index_path) << "k=" << k;
                }
                if (rc == KPDLP_E_OOM) {
                    // memory can run out in the marking pass, before any dialect is known
                    EXPECT_TRUE(dialect == pg.dialect || dialect == KPDLP_UNKNOWN || dialect == pg.first) << "k=" << k;
                    // The check above also accepts an unknown dialect, so alone it would pass if
                    // every failure lost the dialect. This counts the runs that kept the right
                    // one.
                    kept_dialect += dialect == pg.dialect;
                    EXPECT_EQ(variant, KPDLP_V_NONE) << "k=" << k;
                    EXPECT_EQ(count, 0u);
                    EXPECT_TRUE(clean) << "k=" << k;
                }
            });
        // Guards against an empty pass: if hardly any run took place, the checks in the second
        // lambda would have proved nothing.
        EXPECT_GT(runs, 3);
        // At least one failure has to strike after the dialect was settled, and the dialect has to
        // survive it.
        EXPECT_GT(kept_dialect, 0);
    }
}

/***  ASP.NET  ***/

namespace {

// The class is passed as the whole attribute text, so a row can carry two classes, as "file
// directory" does below.
std::string asp_row(const char *cls, const std::string &cells)
{
    return std::string("<tr class=\"") + cls + "\">" + cells + "</tr>\n";
}

// The section with id main around the table with id index is itself an ASP.NET mark, so the page
// is claimed whatever rows a test puts in.
std::string asp_page(const std::string &rows)
{
    return "<section id=\"main\"><table id=\"index\"><tbody>" + rows + "</tbody></table></section>";
}

} // namespace

// Nine rows go in, and each is accounted for: six become entries and three are rejected.
TEST(AspNet, RowsAndCells)
{
    P p(asp_page(asp_row("directory", "<td class=\"name\"><a href=\"./Albums/\">Albums &amp; Co/</a></td><td></td>"
                                      "<td class=\"modified\">2024-01-15 10:30:00</td>") +
                 asp_row("file", "<td class=\"name\"><a href=\"./a\">a.mp3</a></td><td class=\"length\">1,234</td>"
                                 "<td class=\"modified\">2024-01-15 10:30:07</td>") +
                 asp_row("file directory", "<td class=\"name\"><a>both</a></td><td class=\"length\">12</td>") +
                 asp_row("directory", "<td class=\"name\"><a href=\"./x/\"></a></td>") +
                 asp_row("file", "<td class=\"name\">before <a>inside</a> after</td><td class=\"length\">-</td>") +
                 asp_row("file", "<td class=\"name\"><a>bad&#0;</a></td>") +
                 // a NUL byte in the page is a byte of the name, not its end
                 asp_row("file", std::string("<td class=\"name\"><a>nul\0byte</a></td>", 36)) +
                 // a row left open ends at the next row
                 "<tr class=\"file\"><td class=\"name\"><a>open</a></td><td class=\"length\">7</td>" +
                 asp_row("file", "<td class=\"name\"><a>next</a></td>")));
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.rejected, 3u); // the empty name, the broken reference and the NUL byte
    EXPECT_EQ(p.l.skipped, 0u);
    ASSERT_EQ(p.l.count, 6u);
    // The name is taken from the link text, with the reference decoded and the trailing slash
    // removed: "Albums &amp; Co/" becomes "Albums & Co".
    const kpdlp_entry *e = p.find("Albums & Co");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_dir, 1);
    EXPECT_EQ(e->size, -1);
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 30));
    // The href of this row is "./a" while its text is a.mp3. Finding it by the text shows that
    // this reader, unlike the node one, does not name entries by their href.
    ASSERT_NE(e = p.find("a.mp3"), nullptr);
    // The comma is a thousands separator, so 1,234 is an exact 1234.
    EXPECT_EQ(e->size, 1234);
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 30, 7));
    // A row with both classes counts as a file and therefore keeps its size. Its link has no href,
    // which this reader does not need.
    ASSERT_NE(e = p.find("both"), nullptr);
    EXPECT_EQ(e->is_dir, 0);
    EXPECT_EQ(e->size, 12);
    // Only the text inside the link is the name, so "before" and "after" in the same cell are left
    // out.
    ASSERT_NE(e = p.find("inside"), nullptr);
    EXPECT_EQ(e->size, -1);
    EXPECT_EQ(e->mtime_ms, -1);
    // The size 7 belongs to the unclosed row. The next row has no length cell and must start an
    // entry of its own instead of being swallowed.
    ASSERT_NE(e = p.find("open"), nullptr);
    EXPECT_EQ(e->size, 7);
    EXPECT_NE(p.find("next"), nullptr);
}

TEST(AspNet, RawNameTextIsBoundedBeforeDecoding)
{
    // With max_name 10 the raw name text may hold 116 bytes: 12-byte references that decode to one byte
    // each pass nine times (108 bytes) and are refused ten times (120), although ten bytes would fit.
    kpdlp_limits lim{};
    lim.max_name = 10;
    // The number is hexadecimal 41, the letter A, padded with zeros to make the raw text twelve
    // times as long as the decoded one.
    const std::string ref = "&#x00000041;";
    P p(asp_page(asp_row("file", "<td class=\"name\"><a>" + repeat(ref, 9) + "</a></td>") +
                 asp_row("file", "<td class=\"name\"><a>" + repeat(ref, 10) + "</a></td>") +
                 asp_row("file", "<td class=\"name\"><a>" + repeat("b", 10) + "</a></td>")),
        &lim);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_NE(p.find("AAAAAAAAA"), nullptr);
    // Ten decoded bytes are exactly max_name, so the limit on the name itself is inclusive.
    EXPECT_NE(p.find("bbbbbbbbbb"), nullptr);
    EXPECT_EQ(p.l.count, 2u);
    EXPECT_EQ(p.l.rejected, 1u);
}

/***  Apache table  ***/

namespace {

// An icon text in square brackets marks a page as Apache's. It lets the tests use tables without
// sort links and without an "Index of" heading.
const char *const k_icon = "<img src=\"/icons/blank.gif\" alt=\"[ICO]\">";

// icon | Name | Size | Last modified | Description: size and date in the opposite order of the default
std::string odd_table(bool sort_links)
{
    // Both headers describe the same columns. The text form varies blanks and case, as in " Name "
    // and "SIZE", so it also shows that header texts are compared without regard to either.
    std::string h = sort_links ? "<tr><th>" + std::string(k_icon) +
                                     "</th><th><a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=S;O=A\">Size</a>"
                                     "</th><th><a href=\"?C=M;O=A\">Last modified</a></th><th><a href=\"?C=D;O=A\">"
                                     "Description</a></th></tr>"
                               : "<tr><th>" + std::string(k_icon) +
                                     "</th><th> Name </th><th>SIZE</th><th>Last Modified</th><th>Description</th></tr>";
    // Each data row below is one case: the parent folder, a linked icon beside a linked name, a
    // link on the icon only, no link at all, and a plain folder.
    return "<table>" + h + "<tr><th colspan=\"5\"><hr></th></tr>" +
           "<tr><td><img alt=\"[DIR]\"></td><td><a href=\"/\">Parent Directory</a></td><td>-</td><td></td></tr>"
           "<tr><td><a href=\"x.txt\"><img alt=\"[TXT]\"></a></td><td><a href=\"x.txt\">x.txt</a></td>"
           "<td>1234</td><td>2024-01-15 10:30</td><td>&nbsp;</td></tr>"
           "<tr><td><a href=\"icon-only.txt\"><img alt=\"[TXT]\"></a></td><td>icon-only.txt</td><td>5</td>"
           "<td>2024-01-15 10:30</td></tr>"
           "<tr><td>no</td><td>link</td></tr>"
           "<tr><td></td><td><a href=\"s/\">s/</a></td><td>  - </td><td>2021-06-07 08:09  </td></tr>"
           "<tr><th colspan=\"5\"><hr></th></tr></table>";
}

} // namespace

TEST(ApacheTable, ColumnsFromSortLinksOrHeaderTexts)
{
    // The two headers must lead to identical results, so the same checks run on both.
    for (bool sort_links : {true, false}) {
        SCOPED_TRACE(sort_links ? "sort links" : "header texts");
        P p(odd_table(sort_links));
        ASSERT_EQ(p.rc, KPDLP_OK);
        EXPECT_EQ(p.l.dialect, KPDLP_APACHE);
        EXPECT_EQ(p.l.variant, KPDLP_V_TABLE);
        // Five data rows give three entries: the parent is skipped, and the row without a link
        // appears in no count at all.
        ASSERT_EQ(p.l.count, 3u);
        EXPECT_EQ(p.l.skipped, 1u); // the parent folder
        EXPECT_EQ(p.l.rejected, 0u);
        // the first link of a row stands in the icon cell, left of the name column: no size, no date
        const kpdlp_entry *e = p.find("x.txt");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->size, -1);
        EXPECT_EQ(e->mtime_ms, -1);
        ASSERT_NE(e = p.find("icon-only.txt"), nullptr);
        EXPECT_EQ(e->size, -1);
        ASSERT_NE(e = p.find("s"), nullptr);
        EXPECT_EQ(e->is_dir, 1);
        EXPECT_EQ(e->mtime_ms, ms(2021, 6, 7, 8, 9));
    }
}

// The columns are found by their header, so a size to the left of the name is read as well as one
// to the right.
TEST(ApacheTable, NameColumnGivesSizeAndDateWhateverTheirOrder)
{
    const std::string t = "<table><tr><th><a href=\"?C=S;O=A\">Size</a></th><th><a href=\"?C=N\">Name</a></th>"
                          "<th><a href=\"?C=M;O=A\">Last modified</a></th></tr>"
                          "<tr><td>4321</td><td><a href=\"a%20b.mp3\">a b.mp3</a></td><td>2020-02-02 02:02</td></tr>"
                          "<tr><td>1.2K</td><td><a href=\"k.bin\">k.bin</a></td><td></td></tr></table>";
    P p(t);
    ASSERT_EQ(p.rc, KPDLP_OK);
    const kpdlp_entry *e = p.find("a b.mp3");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 4321);
    EXPECT_EQ(e->mtime_ms, ms(2020, 2, 2, 2, 2));
    ASSERT_NE(e = p.find("k.bin"), nullptr);
    // 1.2K is rounded and stays unknown, although the same column gave an exact 4321 in the row
    // above.
    EXPECT_EQ(e->size, -1);
    EXPECT_EQ(e->mtime_ms, -1);
    // The order of date parts is reported for the whole page. In 2020-02-02 day and month are
    // equal, and the leading year settles it.
    EXPECT_EQ(p.l.date_order, KPDLP_DATE_YMD);
}

TEST(ApacheTable, LinkedIconInTheServersOwnOrderGivesTheNameColumnsValues)
{
    // icon | Name | Last modified | Size [| Description]: a theme links the icon as well as the name
    const std::string row = "<tr><td><a href=\"z.png\"><img alt=\"[IMG]\"></a></td><td><a href=\"z.png\">z.png</a>"
                            "</td><td>2018-11-08 22:55  </td><td>617 </td><td>&nbsp;</td></tr>"
                            "<tr><td><a href=\"big.iso\"><img alt=\"[   ]\"></a></td><td><a href=\"big.iso\">"
                            "big.iso</a></td><td>2018-11-08 22:56  </td><td>1.1K</td></tr>"
                            "<tr><td><a href=\"d/\"><img alt=\"[DIR]\"></a></td><td><a href=\"d/\">d/</a></td>"
                            "<td>2018-11-08 22:57  </td><td>  - </td></tr>";
    // The same rows are read under both kinds of header, so a difference in the result can only
    // come from how the columns were found.
    const struct {
        const char *what;
        std::string head;
    } rows[] = {
        {"sort links", "<tr><th><img alt=\"[ICO]\"></th><th><a href=\"?C=N;O=A\">Name</a></th><th><a "
                       "href=\"?C=M;O=A\">Last modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th><th><a "
                       "href=\"?C=D;O=A\">Description</a></th></tr>"},
        {"header texts", "<tr><th><img alt=\"[ICO]\"></th><th>Name</th><th>Last modified</th><th>Size</th></tr>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        P p("<h1>Index of /d</h1><table>" + r.head + row + "</table>");
        ASSERT_EQ(p.rc, KPDLP_OK);
        EXPECT_EQ(p.l.variant, KPDLP_V_TABLE);
        // Every row holds two links to the same target, one on the icon and one on the name, yet
        // yields a single entry: 3, not 6.
        ASSERT_EQ(p.l.count, 3u);
        const kpdlp_entry *e = p.find("z.png");
        ASSERT_NE(e, nullptr);
        // The linked icon costs nothing here, while x.txt in the odd table loses size and date to
        // it. The columns here follow the order name, date, size.
        EXPECT_EQ(e->size, 617);
        EXPECT_EQ(e->mtime_ms, ms(2018, 11, 8, 22, 55));
        ASSERT_NE(e = p.find("big.iso"), nullptr);
        EXPECT_EQ(e->size, -1); // a rounded size stays unknown
        EXPECT_EQ(e->mtime_ms, ms(2018, 11, 8, 22, 56));
        ASSERT_NE(e = p.find("d"), nullptr);
        EXPECT_EQ(e->is_dir, 1);
        EXPECT_EQ(e->mtime_ms, ms(2018, 11, 8, 22, 57));
    }
}

TEST(ApacheTable, WithoutHeaderByPosition)
{
    // The icon stands in a paragraph before the table, so it marks the page as Apache's without
    // adding a header or a cell to count.
    const std::string t = std::string("<p>") + k_icon +
                          "</p><table>"
                          "<tr><td></td><td><a href=\"f\">f</a></td><td>2024-01-15 10:30</td><td>77</td></tr>"
                          "<tr><td><a href=\"g\">g</a></td><td>2024-01-15 10:31</td></tr></table>";
    P p(t);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.variant, KPDLP_V_TABLE);
    const kpdlp_entry *e = p.find("f");
    ASSERT_NE(e, nullptr);
    // Without a header, cells are counted from the one with the link: the next is the date and the
    // one after it the size. For f that is cells 3 and 4; for g, whose link is in the first cell,
    // the date is cell 2.
    EXPECT_EQ(e->size, 77);
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 30));
    ASSERT_NE(e = p.find("g"), nullptr);
    EXPECT_EQ(e->size, -1); // no cell after the date
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 31));
}

TEST(ApacheTable, FolderIconMarksALinkWithoutItsSlash)
{
    // A script's table behind Apache's sort links: its folders show only by their icon.
    const std::string head = "<table><tr><th><a href=\"?C=N;O=A\">Name</a></th><th><a href=\"?C=M;O=A\">Last "
                             "modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th></tr>";
    P p(head + "<tr><td><img src=\"/i/folder.png\" alt=\"Folder\"><a href=\"Scripts\">Scripts</a></td></tr>"
               "<tr><td><img src=\"/images2/dir.png\"><a href=\"a.net\">a.net</a></td></tr>"
               "<tr><td><img alt=\"[DIR]\"><a href=\"own/\">own/</a></td></tr>"
               "<tr><td><img src=\"/i/dirt.png\" alt=\"[TXT]\"><a href=\"f.txt\">f.txt</a></td><td>x</td>"
               "<td>12</td></tr>"
               "<tr><td><img src=\"/i/folder.png\"><a href=\"?dir=q\">q</a></td></tr></table>");
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.dialect, KPDLP_APACHE);
    // Five data rows give four entries, since the link with a query is skipped even though a
    // folder icon stands beside it.
    ASSERT_EQ(p.l.count, 4u);
    // Three different signs of a folder: Scripts has an icon named folder.png with the text
    // Folder, a.net only the file name dir.png, and own the usual [DIR] with a slash in its link.
    for (const char *d : {"Scripts", "a.net", "own"}) {
        const kpdlp_entry *e = p.find(d);
        ASSERT_NE(e, nullptr) << d;
        EXPECT_EQ(e->is_dir, 1) << d;
    }
    const kpdlp_entry *f = p.find("f.txt");
    ASSERT_NE(f, nullptr);
    // The icon dirt.png merely begins with "dir", which must not be enough to make its row a
    // folder.
    EXPECT_EQ(f->is_dir, 0);
    EXPECT_EQ(f->size, 12);
    EXPECT_EQ(p.l.skipped, 1u); // the query link stays a link elsewhere
}

TEST(ApacheTable, OnlyTheFirstSixteenCellsCount)
{
    const std::string td = "<td></td>";
    // The three rows move the link across the limit. After 15 empty cells it is the 16th and its
    // date the 17th; after 14 it is the 15th and its date the 16th; after 16 it is itself the
    // 17th.
    const std::string t = std::string("<p>") + k_icon + "</p><table>" + "<tr>" + repeat(td, 15) +
                          "<td><a href=\"a\">a</a></td><td>2024-01-15 10:30</td></tr>" + "<tr>" + repeat(td, 14) +
                          "<td><a href=\"b\">b</a></td><td>2024-01-15 10:30</td></tr>" + "<tr>" + repeat(td, 16) +
                          "<td><a href=\"c\">c</a></td></tr></table>";
    P p(t);
    ASSERT_EQ(p.rc, KPDLP_OK);
    const kpdlp_entry *e = p.find("a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mtime_ms, -1); // its date lies in the 17th cell
    ASSERT_NE(e = p.find("b"), nullptr);
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 30));
    EXPECT_EQ(p.find("c"), nullptr); // a link in the 17th cell is no row
    EXPECT_EQ(p.l.count, 2u);
    // The row with its link in the 17th cell is treated like a row without a link, so it is
    // neither rejected nor skipped.
    EXPECT_EQ(p.l.rejected + p.l.skipped, 0u);
}

TEST(ApacheTable, OverlongHrefIsRejected)
{
    kpdlp_limits lim{};
    // The limit is inclusive: 20 bytes pass and 21 are rejected. The row of 5000 bytes shows that
    // a far longer href is refused in the same way and does not end the parse.
    lim.max_href = 20;
    auto row = [](const std::string &href) {
        return "<tr><td><a href=\"" + href + "\">x</a></td><td>2024-01-15 10:30</td><td>1</td></tr>";
    };
    P p(std::string(k_icon) + "<table>" + row(std::string(20, 'a')) + row(std::string(21, 'b')) +
            row(std::string(5000, 'c')) + "</table>",
        &lim);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.count, 1u);
    // The name is the 20-byte href, not the link text x that all three rows share.
    EXPECT_NE(p.find(std::string(20, 'a').c_str()), nullptr);
    EXPECT_EQ(p.l.rejected, 2u);
}

TEST(ApacheTable, HeaderTextAloneSettlesTheLayout)
{
    // A sort link elsewhere selects Apache; the table has only its header: a table with no entries.
    P p("<p><a href=\"?C=M;O=A\">by date</a></p><table><tr><th>Name</th><th>Last modified</th></tr></table>"
        "<pre><a href=\"f\">f</a>\n</pre>");
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.variant, KPDLP_V_TABLE);
    // The pre after the table holds a link that would give one entry. A count of 0 shows that the
    // table, once its header is recognised, keeps the page from going on to the pre reader.
    EXPECT_EQ(p.l.count, 0u);
}

/***  Preformatted  ***/

TEST(Pre, NginxLines)
{
    P p("<h1>Index of /d/</h1><hr><pre><a href=\"../\">../</a>\r\n"
        "<a href=\"sub/\">sub/</a>                 07-Jun-2021 08:09                   -\r\n"
        "<a href=\"f.txt\">f.txt</a>              15-Jan-2024 10:30                1234\r\n"
        "<a href=\"f.txt?C=N;O=D\">sorted</a>\r\n</pre><hr>");
    ASSERT_EQ(p.rc, KPDLP_OK);
    // Four links give two entries. The last one leads to f.txt with a query and must not turn up
    // as a second f.txt.
    EXPECT_EQ(p.l.count, 2u);
    EXPECT_EQ(p.l.skipped, 2u); // the parent and a link with a query
    const kpdlp_entry *e = p.find("sub");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->is_dir, 1);
    EXPECT_EQ(e->size, -1);
    EXPECT_EQ(e->mtime_ms, ms(2021, 6, 7, 8, 9));
    ASSERT_NE(e = p.find("f.txt"), nullptr);
    EXPECT_EQ(e->size, 1234);
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 30));
}

TEST(Pre, ApacheColumnsFollowTheSortLinks)
{
    // Size before the date here; the sort links are the header, not entries.
    P p("<pre><img alt=\"Icon \"> <a href=\"?C=N;O=D\">Name</a> <a href=\"?C=S;O=A\">Size</a> "
        "<a href=\"?C=M;O=A\">Last modified</a> <a href=\"?C=D;O=A\">Description</a><hr>"
        "<img alt=\"[TXT]\"> <a href=\"f\">f</a>   1234  2024-01-15 10:30  words of description\n"
        "<img alt=\"[TXT]\"> <a href=\"g\">g</a>   56  2024-01-15<br> 10:30  more\n"
        "<img alt=\"[TXT]\"> <a href=\"h\">h</a>   7  2024-01-15 10:32</pre>");
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.variant, KPDLP_V_PRE);
    EXPECT_EQ(p.l.count, 3u);
    // The four sort links above the rows are counted nowhere. A query link among nginx rows
    // differs: it adds to the skipped ones.
    EXPECT_EQ(p.l.skipped, 0u);
    const kpdlp_entry *e = p.find("f");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 1234);
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 30));
    ASSERT_NE(e = p.find("g"), nullptr); // the line ends at the <br>
    EXPECT_EQ(e->size, 56);
    // The time stands after the break and is lost to the row, so the date alone is read as
    // midnight of that day.
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15));
    ASSERT_NE(e = p.find("h"), nullptr); // the last line ends at </pre>
    EXPECT_EQ(e->mtime_ms, ms(2024, 1, 15, 10, 32));
}

TEST(Pre, ApacheListingStartsAtThePreOfItsSortLinks)
{
    // A HEADER file's pre with a link of its own stands before the server's pre: only the second is read.
    const std::string rows = "<pre><a href=\"?C=N;O=D\">Name</a> <a href=\"?C=M;O=A\">Last modified</a> "
                             "<a href=\"?C=S;O=A\">Size</a><hr><a href=\"sub/\">sub/</a> 2024-01-15 10:30 -\n"
                             "<a href=\"f\">f</a> 2024-01-15 10:31 12\n<hr></pre>";
    P p("<html><body><pre>Welcome: read <a href=\"/notes.txt\">notes.txt</a> first.\n"
        "<a href=\"notes.txt\">notes.txt</a></pre></body></html>" +
        rows);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.dialect, KPDLP_APACHE);
    // The links to notes.txt in the first pre would raise the count above 2 if that pre were read
    // too.
    ASSERT_EQ(p.l.count, 2u);
    EXPECT_STREQ(p.l.entries[0].name, "sub");
    EXPECT_STREQ(p.l.entries[1].name, "f");
    EXPECT_EQ(p.l.entries[1].size, 12);
    // A page of one pre is read from its start as before, rows above its sort links included.
    P q("<pre><a href=\"x\">x</a>\n" + rows.substr(5));
    // Cutting 5 bytes drops the opening tag "<pre>", so the row for x and the sort links share one
    // pre. The entries are then x, sub and f.
    ASSERT_EQ(q.rc, KPDLP_OK);
    EXPECT_EQ(q.l.count, 3u);
}

TEST(Pre, OverlongHrefIsRejected)
{
    kpdlp_limits lim{};
    // Again inclusive: the href of 8 bytes passes, while those of 9 and 3000 are rejected. The pre
    // reader keeps the same rule as the table reader.
    lim.max_href = 8;
    P p("<h1>Index of /d/</h1><pre><a href=\"12345678\">a</a>\n<a href=\"123456789\">b</a>\n<a href=\"" +
            std::string(3000, 'x') + "\">c</a>\n</pre>",
        &lim);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.count, 1u);
    EXPECT_EQ(p.l.rejected, 2u);
}

// Calls pre_row directly on the text after a link, to check the split into columns without
// detection or date parsing in between.
TEST(Pre, RowSplitsTheTailByColumns)
{
    const struct {
        // The letters give the order of the columns after the name: M the date, S the size, D the
        // description. Reading goes from left to right and gets no further than a D, because free
        // text has no recognisable end; so "DMS" yields neither date nor size.
        const char *cols, *tail;
        const char *date; // the date text handed on, NULL for none
        long long size;
    } rows[] = {
        {"MS", "   15-Jan-2024 10:30        1234\r", "15-Jan-2024 10:30", 1234},
        {"SM", " 1,234  2024-01-15 10:30  ", "2024-01-15 10:30", 1234},
        {"MSD", " 2024-01-15 10:30 - a description", "2024-01-15 10:30", -1},
        {"DMS", " description 2024-01-15 10:30 5", nullptr, -1},
        {"MS", " 2024-01-15", "2024-01-15", -1},
        {"MS", "    ", "", -1},
        {"SM", "  9", nullptr, 9},
        {"", " 2024-01-15 10:30 5", nullptr, -1},
        {"MS", "", nullptr, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.cols) + "|" + r.tail);
        // The driver normally prepares these. Here the listing and the context start zeroed, and
        // the context gets only its limits, page address and output.
        kpdlp_listing out{};
        kpdlp_limits lim{};
        fill_limits(nullptr, &lim);
        pctx c{};
        c.lim = &lim;
        c.page_url = k_url;
        c.out = &out;
        // Returns 0 on success. The 1 is the length of the href "f", and the length of the tail is
        // passed as well.
        ASSERT_EQ(pre_row(&c, "f", 1, r.tail, strlen(r.tail), r.cols), 0);
        ASSERT_EQ(out.count, 1u);
        EXPECT_EQ(out.entries[0].size, r.size);
        // The date is still text at this point, stored under the index of its entry. A tail of
        // blanks gives an empty text, while an empty tail gives null, and the table tells the two
        // apart.
        if (r.date)
            EXPECT_STREQ(c.dates[0], r.date);
        else
            EXPECT_EQ(c.dates[0], nullptr);
        // Without the driver, both have to be released by hand. The context goes first because its
        // out still points to the listing.
        pctx_free(&c);
        kpdlp_free(&out);
    }
}

/***  Lists  ***/

TEST(List, FirstLinkOfEachItem)
{
    kpdlp_limits lim{};
    lim.max_href = 10;
    // The first link of an item decides. The anchor without an href makes its whole item yield
    // nothing, although a good link to c follows, and e is ignored because it stands outside any
    // item.
    P p("<h1>Index of /d</h1><ul><li><a href=\"/\"> Parent Directory</a></li>"
        "<li><a href=\"a\"> a</a> <a href=\"b\">b</a></li>"
        "<li><a name=\"anchor\">no href</a><a href=\"c\">c</a></li>"
        "<li><a href=\"0123456789x\">long</a></li>"
        "<li><a href=\"d/\"> d/</a></ul><a href=\"e\">outside</a>",
        &lim);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.variant, KPDLP_V_LIST);
    // Only a and d remain. The item of d is never closed, so its row has to end with the list.
    ASSERT_EQ(p.l.count, 2u);
    EXPECT_STREQ(p.l.entries[0].name, "a");
    EXPECT_STREQ(p.l.entries[1].name, "d");
    EXPECT_EQ(p.l.entries[1].is_dir, 1);
    EXPECT_EQ(p.l.entries[0].size, -1);
    EXPECT_EQ(p.l.entries[0].mtime_ms, -1);
    EXPECT_EQ(p.l.skipped, 1u);
    // The href 0123456789x has 11 bytes, one more than max_href allows.
    EXPECT_EQ(p.l.rejected, 1u);
    // Lists carry no dates, so there is nothing from which an order of date parts could be
    // settled.
    EXPECT_EQ(p.l.date_order, KPDLP_DATE_NONE);
}

/***  mini_httpd  ***/

TEST(MiniHttpd, FolderSizeShownByTheParentRowMarksDottedFolders)
{
    // Puts the server's heading and address line around the rows, which is what the tests expect
    // to select the mini_httpd reader.
    const auto page = [](const std::string &lines) {
        return "<h4>Index of d/</h4>\n<pre>\n" + lines +
               "</pre>\n<address><a href=\"http://www.acme.com/software/mini_httpd/\">mini_httpd/1.30</a>"
               "</address>\n";
    };
    // The href doubles as the link text. The date is written without separators, as in 15Feb2020.
    const auto line = [](const char *href, const char *size) {
        return std::string("<a href=\"") + href + "\">" + href + "</a>    15Feb2020 09:10          " + size + "\n";
    };
    // The sizes are picked for the cases below: 32768 and 65536 are 8 and 16 blocks of 4096, while
    // 1437711157 is odd and so no multiple of a block.
    const std::string rows = line("a.b-c", "32768") + line("f.bin", "65536") + line("g.txt", "4096") +
                             line("plain", "4096") + line("m.mkv", "1437711157");
    const struct {
        const char *what;
        std::string before, after;
        // Whether a.b-c is expected to be a folder. It is the only row whose result changes
        // between the cases.
        int a_dir;
    } cases[] = {
        {"folders of a block: a dotted name of a block multiple is a file", line(".", "4096") + line("..", "4096"), "",
         0},
        {"folders of 32 KiB: a row of the \"..\" size is a folder", line(".", "4096") + line("..", "32768"), "", 1},
        // "." shows the listed folder's own size, which its files may share: it marks none
        {"the \"..\" row counts wherever it stands", line(".", "65536"), line("..", "32768"), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The rows for "." and ".." can stand on either side of the others, so the folder size may
        // become known only after the row it decides has been read.
        P p(page(c.before + rows + c.after));
        ASSERT_EQ(p.rc, KPDLP_OK);
        EXPECT_EQ(p.l.dialect, KPDLP_MINIHTTPD);
        // The "." and ".." rows are used for their sizes but do not become entries, so the count
        // is 5 in every case.
        ASSERT_EQ(p.l.count, 5u);
        const kpdlp_entry *e = p.find("a.b-c");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->is_dir, c.a_dir);
        // The same 32768 is read in two ways: equal to the ".." size it marks a folder and is
        // dropped, otherwise it is the exact size of a file.
        EXPECT_EQ(e->size, c.a_dir ? -1 : 32768);
        ASSERT_NE(e = p.find("f.bin"), nullptr);
        // In the last case 65536 equals the size of the "." row, and f.bin still has to stay a
        // file.
        EXPECT_EQ(e->is_dir, 0);
        EXPECT_EQ(e->size, 65536);
        ASSERT_NE(e = p.find("g.txt"), nullptr); // a block is no folder size of its own
        EXPECT_EQ(e->is_dir, 0);
        EXPECT_EQ(e->size, 4096);
        ASSERT_NE(e = p.find("plain"), nullptr);
        // A name without a dot and a size of one block is a folder in all three cases, even where
        // the ".." row shows 32768.
        EXPECT_EQ(e->is_dir, 1);
        ASSERT_NE(e = p.find("m.mkv"), nullptr);
        EXPECT_EQ(e->size, 1437711157);
    }
}
