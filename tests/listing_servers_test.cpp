// The readers of the servers outside the table, pre and list layouts: their saved pages against the tree
// they listed, and each reader's rules on small pages of its server's markup.
//
// pages/<server>-default/ were saved from the servers over tests/servers/mktree.py's tree (python-default
// from a tree that also held /big20000/ and /big100000/, added to its root's truth as in
// listing_pages_test).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "files.h"
#include "listing_parse.h"
#include "dialects/shared.h"
#include "values/values.h"
#include "servers.h"

namespace {

// Saved pages are read from below this folder, as pages/<variant>/<page>.html, so the variant and
// page names in the tables here are also file names.
const std::string k_fix = KPTEST_FIXTURES;
// Base URL of the small hand-written pages. Its folder is /d/, which is why absolute hrefs such as
// "/d/f" and titles naming /d/ in those pages belong to the folder being parsed.
const char *const k_url = "http://h/d/";

using kptest::read_file;

// Owns one listing from the parse to the free, also when an ASSERT leaves the test early. Copying
// is deleted because two copies would hold the same pointers and free them twice.
struct Parsed {
    int rc = 0;
    kpdlp_listing l{};
    // The parse runs in the body, after l has been zeroed by its initialiser, and writes straight
    // into l.
    Parsed(const std::string &html, const std::string &url = k_url) { rc = run(html, url); }
    ~Parsed() { kpdlp_free(&l); }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    // Hands over pointer and length, so a page may hold NUL bytes. It is meant for one call per
    // object: nothing here frees l before the parse writes into it.
    int run(const std::string &html, const std::string &url)
    {
        return kpdlp_parse(html.data(), html.size(), url.c_str(), nullptr, &l);
    }
    // Walks the entries in page order and compares names byte for byte. With duplicate names the
    // first is returned; an unlisted name gives nullptr. The pointer is good for as long as this
    // Parsed lives.
    const kpdlp_entry *find(const char *name) const
    {
        for (size_t i = 0; i < l.count; i++)
            if (strcmp(l.entries[i].name, name) == 0)
                return &l.entries[i];
        return nullptr;
    }
};

// What one server's page shows of an entry.
enum { T_NONE, T_DAY, T_MINUTE, T_SECOND };

// One server's limits of precision. check_page applies them to the entries on disk, so a single
// truth file serves servers that print exact bytes and seconds as well as those that print
// neither.
struct Shows {
    // Folder name below pages/, and the label in failure messages. It is not the variant field of
    // the listing; layout is compared with that.
    const char *variant;
    int dialect, layout;
    // With 1024, a file of 1023 bytes must come back as 1023 and one of 1024 bytes as -1. Folders
    // come back as -1 whatever this holds.
    long long bytes_below; // sizes below this are exact byte counts; 0: none are
    int times;             // T_ precision of the page's times
    // When false, check_page drops the hidden truth entries, so a dotfile that did turn up would
    // be reported as not in the folder.
    bool hidden;           // dotfiles listed
    // When false, the listing's index_path must be null; it is not merely left unchecked.
    bool index_path;       // the title names the folder's path
};

// Two to the power of 62, far above real file sizes, so the test size < bytes_below holds for each
// file. One shift more would leave the range of a signed 64-bit number.
constexpr long long k_all = 1LL << 62;

// A new server needs a row here and its pages in the folder named by the first column. The two
// nginx rows are the ones whose pages leave out dotfiles.
const Shows k_shows[] = {
    {"python-default", KPDLP_PYTHON, KPDLP_V_LIST, 0, T_NONE, true, true},
    {"go", KPDLP_GO, KPDLP_V_PRE, 0, T_NONE, true, false},
    {"serve", KPDLP_SERVE, KPDLP_V_LIST, 0, T_NONE, true, false},
    {"webfs", KPDLP_WEBFS, KPDLP_V_PRE, 10000, T_DAY, true, false},
    {"minihttpd", KPDLP_MINIHTTPD, KPDLP_V_PRE, k_all, T_MINUTE, true, false},
    {"twisted", KPDLP_TWISTED, KPDLP_V_TABLE, 1024, T_NONE, true, true},
    {"tomcat", KPDLP_TOMCAT, KPDLP_V_TABLE, 0, T_SECOND, true, true},
    {"nginx-json", KPDLP_NGINX_JSON, KPDLP_V_JSON, k_all, T_SECOND, false, false},
    {"nginx-xml", KPDLP_NGINX_XML, KPDLP_V_XML, k_all, T_SECOND, false, false},
};

// From a saved page's file name, without .html, to the folder's key in the truth. For servers that
// name their path the value is also the expected index_path, so tricky-dir must come back fully
// decoded, with its umlauts, "&" and "#" as plain characters.
const std::map<std::string, std::string> k_folders = {
    {"root", "/"},
    {"tricky", "/tricky/"},
    {"tricky-dir", "/tricky/Müller & Söhne #1/"},
    {"sizes", "/sizes/"},
    {"dates", "/dates/"},
    {"nested3", "/nested/level1/level2/level3/"},
    {"empty-dir", "/empty-dir/"},
};

// The time a page of precision p shows for the UTC second s, in ms; -1 where it shows none. webfs shows
// a time instead of the year for files of the coming months (the 2038 file): no year, no time.
long long shown_time(const Shows &sh, long long s)
{
    // The integer divisions round down for times from 1970 on; an earlier, negative time would be
    // rounded up towards zero instead.
    switch (sh.times) {
    // 1580608922 (02:02:02) becomes 18294 whole days, which is 1580601600000 ms, midnight of the
    // same day. The limit 2100000000 lies in mid-2036, so it parts the 2038 file from the earlier
    // ones.
    case T_DAY: return s > 2100000000LL ? -1 : s / 86400 * 86400 * 1000;
    // 1580608922 becomes 1580608920, the same minute with its two seconds dropped.
    case T_MINUTE: return s / 60 * 60 * 1000;
    case T_SECOND: return s * 1000;
    // T_NONE ends here: -1 is what a listing holds for an entry without a time.
    default: return -1;
    }
}

// The name a page gives for a name on disk: serve writes the name "&#38;numeric.txt" as it writes
// "&numeric.txt", and the reader takes the second.
std::string shown_name(const Shows &sh, const std::string &name)
{
    // The whole name is compared, because other names that look like references survive:
    // ServeDecodesOnlyItsOwnReferences expects "&amp;x.txt" back unchanged.
    if (sh.dialect == KPDLP_SERVE && name == "&#38;numeric.txt")
        return "&numeric.txt";
    return name;
}

// Builds the set of names the page should show, strikes off each listed entry as it is checked,
// and reports what is left as missing. url is the base given to the parser, key the folder's path
// in the truth.
void check_page(const Shows &sh, const std::string &page, const std::string &url, const std::string &key)
{
    SCOPED_TRACE(std::string(sh.variant) + "/" + page);
    Parsed p(read_file(k_fix + "/pages/" + sh.variant + "/" + page + ".html"), url);
    // Without a listing the checks below would only add noise. ASSERT returns from check_page
    // alone, so the caller still goes on to the next page.
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.dialect, sh.dialect);
    EXPECT_EQ(p.l.variant, sh.layout);
    // A page saved from a real server must not lose a row as malformed.
    EXPECT_EQ(p.l.rejected, 0u);
    if (sh.index_path) {
        // Has to stop the function on null, since the next line builds a std::string from the
        // pointer.
        ASSERT_NE(p.l.index_path, nullptr);
        EXPECT_EQ(std::string(p.l.index_path), key);
    } else
        EXPECT_EQ(p.l.index_path, nullptr);

    // Keyed by the name as the page shows it, so entries are matched by name and the page's sort
    // order plays no part.
    std::map<std::string, kptest::TruthEntry> want;
    // at() throws for a folder the truth does not hold, which fails the test instead of comparing
    // against an empty folder.
    for (const kptest::TruthEntry &e : kptest::shared_truth().at(key))
        if (sh.hidden || !e.hidden)
            want[shown_name(sh, e.name)] = e;
    // The python pages come from a tree with two more folders in its root, which the shared truth
    // lacks. They borrow the time of "dates"; the value has no effect, as python's row says T_NONE
    // and the expected time is -1.
    if (key == "/" && sh.dialect == KPDLP_PYTHON)
        for (const char *big : {"big20000", "big100000"})
            want[big] = kptest::TruthEntry{big, true, -1, want.at("dates").mtime, false};
    // EXPECT and not ASSERT, so that after a wrong count the loops below still name the entries
    // that are extra or missing.
    EXPECT_EQ(p.l.count, want.size());
    for (size_t i = 0; i < p.l.count; i++) {
        const kpdlp_entry &got = p.l.entries[i];
        auto it = want.find(got.name);
        // Reached by a name the folder lacks and by the second of two equal names, because the
        // first one has already been struck off.
        if (it == want.end()) {
            ADD_FAILURE() << "not in the folder: " << got.name;
            continue;
        }
        const kptest::TruthEntry &e = it->second;
        SCOPED_TRACE(e.name);
        EXPECT_EQ(got.is_dir, e.is_dir ? 1 : 0);
        // Three cases in one: a folder gives -1, a file below the limit its exact bytes, a larger
        // file -1 because the page shows it rounded.
        EXPECT_EQ(got.size, !e.is_dir && e.size < sh.bytes_below ? e.size : -1);
        EXPECT_EQ(got.mtime_ms, shown_time(sh, e.mtime));
        // Must stay the last use of this entry: e refers into the map, and erasing ends its life.
        want.erase(it);
    }
    // Whatever was not struck off is in the folder but not in the listing.
    for (const auto &w : want)
        ADD_FAILURE() << "missing: " << w.first;
}

} // namespace

// Runs check_page over the saved pages of each server in k_shows. The page name picks the truth
// folder through k_folders; one without an entry there throws and fails the test, so it cannot be
// passed over unnoticed.
TEST(ServerPages, EverySavedPageGivesTheTreeItListed)
{
    // An empty truth would make the lookups in check_page throw. This check comes first so that
    // the message names the cause.
    ASSERT_FALSE(kptest::shared_truth().empty()) << "mktree.py did not run";
    for (const Shows &sh : k_shows)
        for (const auto &[page, url] : kptest::saved_page_urls(k_fix + "/pages/" + sh.variant))
            check_page(sh, page, url, k_folders.at(page));
}

/***  Recognising the servers  ***/

namespace {

// A Go page of the given lines.
std::string go_page(const std::string &lines) { return "<pre>\n" + lines + "</pre>\n"; }

// Ends with the opening ul tag and a newline, five characters that twisted_page cuts off again;
// change the end and that count must follow. Users of the whole text add the items and the closing
// tag themselves.
const std::string k_py_head = "<title>Directory listing for /d/</title>\n</head>\n<body>\n"
                              "<h1>Directory listing for /d/</h1>\n<hr>\n<ul>\n";

} // namespace

// Covers recognition, with three outcomes kept apart. A page that is not a server's listing gives
// NOTLISTING and dialect 0. A recognised page whose rows are all refused gives NOROWS but still
// names its dialect. A recognised empty folder is OK with count 0.
TEST(ServerMarks, EachServerByItsOwnMarkupAndNothingElse)
{
    const struct {
        const char *what;
        std::string page;
        // A dialect of 0 stands for no server recognised and goes with KPDLP_E_NOTLISTING in these
        // rows.
        int rc, dialect;
        size_t count;
    } rows[] = {
        {"Go: a bare pre of link lines", go_page("<a href=\"f\">f</a>\n<a href=\"d/\">d/</a>\n"), KPDLP_OK, KPDLP_GO,
         2},
        {"Go: an empty folder", go_page(""), KPDLP_OK, KPDLP_GO, 0},
        {"Go: the doctype of later releases",
         "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n" +
             go_page("<a href=\"f\">f</a>\n"),
         KPDLP_OK, KPDLP_GO, 1},
        {"a pre of plain text is no listing", go_page("hello\n"), KPDLP_E_NOTLISTING, 0, 0},
        {"a pre of links with more after it is no Go page", go_page("<a href=\"f\">f</a>\n") + "<p>more</p>",
         KPDLP_E_NOTLISTING, 0, 0},
        {"Go's shape whose every line is broken: rows, none kept", go_page("<a href=\"f\">\nf</a>\n"), KPDLP_E_NOROWS,
         KPDLP_GO, 0},
        {"nginx JSON",
         "[\r\n{ \"name\":\"f\", \"type\":\"file\", \"mtime\":\"Sun, 02 Feb 2020 02:02:02 GMT\", \"size\":1 }\r\n]",
         KPDLP_OK, KPDLP_NGINX_JSON, 1},
        {"nginx JSON: an empty folder", "[\r\n]", KPDLP_OK, KPDLP_NGINX_JSON, 0},
        {"a JSON array of something else", "[1, 2, 3]", KPDLP_E_NOTLISTING, 0, 0},
        {"a JSON object", "{ \"name\":\"f\" }", KPDLP_E_NOTLISTING, 0, 0},
        {"nginx XML",
         "<?xml version=\"1.0\"?>\r\n<list>\r\n<file mtime=\"2020-02-02T02:02:02Z\" size=\"1\">f</file>\r\n</list>\r\n",
         KPDLP_OK, KPDLP_NGINX_XML, 1},
        {"another XML document", "<?xml version=\"1.0\"?>\n<rss><file>f</file></rss>", KPDLP_E_NOTLISTING, 0, 0},
        {"Python", k_py_head + "<li><a href=\"f\">f</a></li>\n</ul>\n", KPDLP_OK, KPDLP_PYTHON, 1},
        {"Python's heading over a table is Twisted's",
         k_py_head +
             "<table><thead><tr><th>Filename</th><th>Size</th><th>Content type</th><th>Content encoding</th>"
             "</tr></thead><tbody><tr class=\"odd\"><td><a href=\"f\">f</a></td><td>1B</td><td>[text/plain]</td>"
             "<td></td></tr></tbody></table>",
         KPDLP_OK, KPDLP_TWISTED, 1},
        {"the words of Python's heading in a page of prose",
         "<p>Directory listing for /d/</p><ul><li><a href=\"f\">f</a></li></ul>", KPDLP_E_NOTLISTING, 0, 0},
        {"serve",
         "<title>Files within d&#47;</title><ul id=\"files\"><li><a href=\"&#47;d&#47;f\" title=\"f\" "
         "class=\"file txt\">f</a></li></ul>",
         KPDLP_OK, KPDLP_SERVE, 1},
        {"a list with id files alone", "<ul id=\"files\"><li><a href=\"f\" title=\"f\" class=\"file\">f</a></li></ul>",
         KPDLP_E_NOTLISTING, 0, 0},
        {"Tomcat",
         "<title>Directory Listing For [&#47;d&#47;]</title><h1>Directory Listing For [&#47;d&#47;]</h1>"
         "<table><tbody><tr><td><a href=\"/d/f\"><tt>f</tt></a></td><td><tt>0.1 KiB</tt></td>"
         "<td><tt>Sun, 02 Feb 2020 02:02:02 GMT</tt></td></tr></tbody></table>",
         KPDLP_OK, KPDLP_TOMCAT, 1},
        {"Tomcat's page whose only row is refused: rows, none kept",
         "<title>Directory Listing For [&#47;d&#47;]</title><h1>Directory Listing For [&#47;d&#47;]</h1>"
         "<table><tbody><tr><td><a href=\"/\"><tt>..</tt></a></td></tr></tbody></table>",
         KPDLP_E_NOROWS, KPDLP_TOMCAT, 0},
        {"webfs",
         "<h1>listing: \n<a href=\"/\">/</a></h1><hr noshade size=1><pre>\n"
         "<b>access      user      group     date             size  name</b>\n\n"
         "-rw-r--r--  u  g  Feb 02  2020     1  B  <a href=\"f\">f</a>\n</pre>",
         KPDLP_OK, KPDLP_WEBFS, 1},
        {"mini_httpd",
         "<h4>Index of d/</h4>\n<pre>\n<a href=\"f\">f    </a>    02Feb2020 02:02      1\n</pre>\n"
         "<address><a href=\"http://www.acme.com/software/mini_httpd/\">mini_httpd/1.30</a></address>",
         KPDLP_OK, KPDLP_MINIHTTPD, 1},
        {"mini_httpd's heading without its address line",
         "<h4>Index of d/</h4>\n<pre>\n<a href=\"f\">f</a> 1\n</pre>\n", KPDLP_E_NOTLISTING, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Parsed p(r.page);
        // The checks go on after a failed parse on purpose: for NOROWS the dialect is part of the
        // expected result.
        EXPECT_EQ(p.rc, r.rc);
        EXPECT_EQ(p.l.dialect, r.dialect);
        EXPECT_EQ(p.l.count, r.count);
    }
}

/***  What each reader takes from a row  ***/

namespace {

// An expected entry. A size or time of -1 means that the page does not give it exactly, or not at
// all.
struct Want {
    const char *name;
    int is_dir;
    long long size, mtime_ms;
};

constexpr long long k_feb2 = 1580608922000LL; // 2020-02-02T02:02:02Z
// Midnight of the same day: k_feb2 less 7322 seconds, which are 2 h 2 min 2 s.
constexpr long long k_feb2_day = 1580601600000LL;
// k_feb2 without its two seconds, as a page with minute precision gives it.
constexpr long long k_feb2_min = 1580608920000LL;

// Parses the page under k_url and looks each wanted name up, in whatever order. As the counts must
// match too, a set of distinct wanted names leaves no room for extra entries. Parent links that a
// reader passes over do not count as rejected.
void expect_rows(const std::string &page, const std::vector<Want> &want, size_t rejected = 0)
{
    Parsed p(page);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.rejected, rejected);
    ASSERT_EQ(p.l.count, want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(want[i].name);
        const kpdlp_entry *e = p.find(want[i].name);
        // Stops here on a missing name, because the lines below read through the pointer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->is_dir, want[i].is_dir);
        EXPECT_EQ(e->size, want[i].size);
        EXPECT_EQ(e->mtime_ms, want[i].mtime_ms);
    }
}

// Wraps lines in the heading and column line of a webfs page. The closing tag follows directly, so
// the lines bring their own newlines.
std::string webfs_page(const std::string &lines)
{
    return "<h1>listing: \n</h1><pre>\n<b>access      user      group     date             size  name</b>\n\n" + lines +
           "</pre>";
}

// The address line at the end matters for recognition: ServerMarks shows that the heading and pre
// without it are no listing.
std::string mini_page(const std::string &lines)
{
    return "<h4>Index of d/</h4>\n<pre>\n" + lines +
           "</pre>\n<address><a href=\"http://www.acme.com/software/mini_httpd/\">mini_httpd/1.30</a></address>\n";
}

// The link text is a fixed "x", so a name that the tests expect, such as "a&b", can come only from
// the href, here "a%26b".
std::string twisted_row(const std::string &href, const std::string &size, const std::string &type)
{
    return "<tr class=\"odd\">\n<td><a href=\"" + href + "\">x</a></td>\n<td>" + size + "</td>\n<td>" + type +
           "</td>\n<td></td>\n</tr>\n";
}

std::string twisted_page(const std::string &rows)
{
    // Reuses python's heading, which both servers write, and drops the five characters of the
    // opening list tag so that a table follows in its place.
    return k_py_head.substr(0, k_py_head.size() - 5) +
           "<table>\n<thead><tr><th>Filename</th><th>Size</th><th>Content type</th><th>Content encoding</th></tr>"
           "</thead>\n<tbody>\n" +
           rows + "</tbody>\n</table>\n";
}

// name goes unchanged into both the href and the text, so callers pass it already escaped for
// HTML, with a trailing slash for a folder. The size is fixed at a rounded "0.1 KiB", hence the -1
// sizes expected of these rows.
std::string tomcat_row(const std::string &name, const std::string &date)
{
    return "<tr>\n<td align=\"left\">&nbsp;&nbsp;\n<a href=\"/d/" + name + "\"><tt>" + name +
           "</tt></a></td>\n<td align=\"right\"><tt>0.1 KiB</tt></td>\n<td align=\"right\"><tt>" + date +
           "</tt></td>\n</tr>\n";
}

// The "Up To" link sits in the heading, outside the table, and must not become an entry. The
// slashes of the path are written as references, so index_path has to be decoded to read "/d/".
std::string tomcat_page(const std::string &rows)
{
    return "<title>Directory Listing For [&#47;d&#47;]</title>\n<h1>Directory Listing For [&#47;d&#47;] - "
           "<a href=\"/\"><b>Up To [&#47;]</b></a></h1>\n<table>\n<thead><tr><th>Name</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table>\n";
}

// members starts with the quoted value of the name and carries on with further members. It is
// pasted in as it is, so callers do the JSON escaping.
std::string json_obj(const std::string &members) { return "{ \"name\":" + members + " }"; }

} // namespace

// Decoding the first href as HTML would wrongly give "<e>.txt"; decoding its text once gives
// "&lt;e&gt;.txt", the name on disk. A trailing slash marks the folder and is taken off the name.
TEST(ServerRows, GoNamesComeFromTheEscapedText)
{
    // The href is not escaped for HTML: "&lt;e&gt;.txt" in it is the name itself, as the text says.
    expect_rows(go_page("<a href=\"&lt;e&gt;.txt\">&amp;lt;e&amp;gt;.txt</a>\n"
                        "<a href=\"R&D%20%3Cx%3E.flac\">R&amp;D &lt;x&gt;.flac</a>\n"
                        "<a href=\"sub/\">sub/</a>\n<a href=\"it%27s\">it&#39;s</a>\n"),
                {{"&lt;e&gt;.txt", 0, -1, -1}, {"R&D <x>.flac", 0, -1, -1}, {"sub", 1, -1, -1}, {"it's", 0, -1, -1}});
}

// Numeric references such as "&#38;" and "&#47;" are decoded, while "&amp;" and "&lt;" are part of
// the name and stay as they are.
TEST(ServerRows, ServeDecodesOnlyItsOwnReferences)
{
    std::string page = "<title>Files within d&#47;</title><ul id=\"files\">"
                       "<li> <a href=\"&#47;\" title=\"&#47;\" class=\"directory \">..</a> </li>";
    // Each title is used in the href too. "100%" would be a broken percent escape and
    // "q?x=1#f.txt" would lose its tail if the name were read as a URL; both must arrive whole.
    for (const char *title : {"&#38;numeric.txt", "&amp;x.txt", "&lt;entity&gt;.txt", "lt&#60;&#62;&#34;&#39;.txt",
                              "sub&#47;", "100%&#47;", "q?x=1#f.txt"})
        page += std::string("<li> <a href=\"&#47;d&#47;") + title + "\" title=\"" + title + "\" class=\"" +
                (strstr(title, "&#47;") ? "folder " : "file txt") + "\">x</a> </li>";
    page += "</ul>";
    expect_rows(page, {{"&numeric.txt", 0, -1, -1},
                       {"&amp;x.txt", 0, -1, -1},
                       {"&lt;entity&gt;.txt", 0, -1, -1},
                       {"lt<>\"'.txt", 0, -1, -1},
                       {"sub", 1, -1, -1},
                       {"100%", 1, -1, -1},
                       {"q?x=1#f.txt", 0, -1, -1}});
    // Parsed again because expect_rows keeps its listing to itself and does not look at skipped.
    Parsed p(page);
    EXPECT_EQ(p.l.skipped, 1u); // the parent link
}

// webfs writes names without escaping, so "amp&amp.txt" must not be decoded and a file called
// "<a>" looks like a tag in the text. Six lines give five entries, as the parent link is dropped.
// "9 kB" is rounded and gives -1; "new" shows a time in place of the year, so its size is known
// and its date is not.
TEST(ServerRows, WebfsRawNamesExactBytesAndDays)
{
    expect_rows(
        webfs_page("drwxr-xr-x  root      root      Jun 07  2021    &lt;DIR&gt;  <a href=\"../\">..</a>\n"
                   "drwxr-xr-x  root      root      Feb 02  2020    &lt;DIR&gt;  <a href=\"sub/\">sub</a>\n"
                   "-rw-r--r--  root      root      Feb 02  2020  1023  B  <a href=\"amp&amp.txt\">amp&amp.txt</a>\n"
                   "-rw-r--r--  root      root      Feb 02  2020     9 kB  <a href=\"lt<.txt\">lt<.txt</a>\n"
                   "-rw-r--r--  root      root      Jan 19 03:14    25  B  <a href=\"new\">new</a>\n"
                   "-rw-r--r--  root      root      Feb 02  2020     1  B  <a href=\"%3Ca%3E\"><a></a>\n"),
        {{"sub", 1, -1, k_feb2_day},
         {"amp&amp.txt", 0, 1023, k_feb2_day},
         {"lt<.txt", 0, -1, k_feb2_day},
         {"new", 0, 25, -1},
         {"<a>", 0, 1, k_feb2_day}});
}

// Folders carry no slash here, so size and name decide. "dates" with 4096 and ".hidden-dir" with
// 12288, three times 4096, are folders. "v1.2" has 4096 too but a dot inside its name, "noext" has
// 100 bytes, and "zero" has 0: those stay files with exact sizes. The rows "." and ".." give no
// entry.
TEST(ServerRows, MiniHttpdFoldersByTheirBlockSize)
{
    expect_rows(mini_page("<a href=\".\">.    </a>    07Jun2021 08:09           4096\n"
                          "<a href=\"..\">..   </a>    07Jun2021 08:09           4096\n"
                          "<a href=\"dates\">dates   </a>    02Feb2020 02:02           4096\n"
                          "<a href=\".hidden-dir\">.hidden-dir</a>    02Feb2020 02:02          12288\n"
                          "<a href=\"v1.2\">v1.2    </a>    02Feb2020 02:02           4096\n"
                          "<a href=\"noext\">noext   </a>    02Feb2020 02:02            100\n"
                          "<a href=\"zero\">zero    </a>    02Feb2020 02:02              0\n"
                          "<a href=\"%26%3c%22x\">&<\"x      </a>    02Feb2020 02:02              7\n"),
                {{"dates", 1, -1, k_feb2_min},
                 {".hidden-dir", 1, -1, k_feb2_min},
                 {"v1.2", 0, 4096, k_feb2_min},
                 {"noext", 0, 100, k_feb2_min},
                 {"zero", 0, 0, k_feb2_min},
                 {"&<\"x", 0, 7, k_feb2_min}});
}

// "1023B" and "0B" are exact. "1K" and "12M" are rounded, so their size is -1 and not a guess of
// 1024 or more.
TEST(ServerRows, TwistedExactBelowOneKibibyte)
{
    expect_rows(twisted_page(twisted_row("sub/", "", "[Directory]") + twisted_row("a%26b", "1023B", "[text/plain]") +
                             twisted_row("k", "1K", "[text/plain]") + twisted_row("z", "0B", "[text/plain]") +
                             twisted_row("m", "12M", "[audio/mpeg]")),
                {{"sub", 1, -1, -1}, {"a&b", 0, 1023, -1}, {"k", 0, -1, -1}, {"z", 0, 0, -1}, {"m", 0, -1, -1}});
}

// An empty date cell costs the entry its time but not its place: "undated" is kept with -1.
TEST(ServerRows, TomcatNamesFromTheTextTimesToTheSecond)
{
    expect_rows(tomcat_page(tomcat_row("a&amp;b&lt;c.txt", "Sun, 02 Feb 2020 02:02:02 GMT") +
                            tomcat_row("sub/", "Sun, 02 Feb 2020 02:02:02 GMT") + tomcat_row("undated", "")),
                {{"a&b<c.txt", 0, -1, k_feb2}, {"sub", 1, -1, k_feb2}, {"undated", 0, -1, -1}});
}

// Six objects give four entries. A lone half of a surrogate pair and a NUL cannot stand in a name,
// so those two objects are counted as rejected.
TEST(ServerRows, NginxJsonStringsAndSizes)
{
    const std::string t = "\"mtime\":\"Sun, 02 Feb 2020 02:02:02 GMT\"";
    // After C++ unescaping the JSON holds q\"b\\s.txt, which decodes to q"b\s.txt. The size is 5
    // GiB plus one byte, so a reader that went through 32 bits or a rounded number would fail.
    std::string page = "[\r\n" + json_obj("\"q\\\"b\\\\s.txt\", \"type\":\"file\", " + t + ", \"size\":5368709121") +
                       ",\r\n" +
                       json_obj("\"\\u00e9t\\u00C9 \\ud83c\\udfb5\", \"type\":\"file\", " + t + ", \"size\":0") +
                       ",\r\n" + json_obj("\"sub\", \"type\":\"directory\", " + t) + ",\r\n" +
                       // members in another order, and one this reader does not know
                       "{ \"size\":7, \"extra\":null, \"name\":\"last\", \"type\":\"file\" },\r\n" +
                       json_obj("\"lone \\ud83c\", \"type\":\"file\", \"size\":1") + ",\r\n" +
                       json_obj("\"nul \\u0000\", \"type\":\"file\", \"size\":1") + "\r\n]";
    // The pair d83c dfb5 joins to U+1F3B5, the four bytes F0 9F 8E B5. "last" has no mtime member,
    // so its time is -1.
    expect_rows(page,
                {{"q\"b\\s.txt", 0, 5368709121LL, k_feb2},
                 {"\xC3\xA9t\xC3\x89 \xF0\x9F\x8E\xB5", 0, 0, k_feb2},
                 {"sub", 1, -1, k_feb2},
                 {"last", 0, 7, -1}},
                2);
}

TEST(ServerRows, NginxJsonThatBreaksOffIsCutAndABrokenRowIsRejected)
{
    const std::string whole = "[\r\n" + json_obj("\"a\", \"type\":\"file\", \"size\":1") + ",\r\n" +
                              json_obj("\"b\", \"type\":\"file\", \"size\":2") + "\r\n]";
    // Every cut after the first object, inside the second or before the closing bracket, is a document
    // cut off: its one row is no listing.
    size_t second = whole.find("{", 4);
    // The three characters before the second object are a comma and a line break, so the first cut
    // ends right after the first object. The last cut lacks just the closing bracket.
    for (size_t cut = second - 3; cut < whole.size(); cut++) {
        SCOPED_TRACE(cut);
        Parsed p(whole.substr(0, cut));
        ASSERT_EQ(p.rc, KPDLP_E_CUT);
        EXPECT_EQ(p.l.dialect, KPDLP_NGINX_JSON);
        // The first object was complete, yet it must not be handed out: a caller could take a
        // partial listing for the whole folder.
        EXPECT_EQ(p.l.count, 0u);
    }
    // A row that breaks off inside a document that does close keeps the rows before it.
    std::string broken = whole;
    // Takes away the closing quote of the second name. The text still ends with its bracket, so
    // this counts as one bad row and not as a document cut off.
    broken.replace(whole.find("\"b\""), 3, "\"b");
    Parsed p(broken);
    ASSERT_EQ(p.rc, KPDLP_OK);
    EXPECT_EQ(p.l.count, 1u);
    EXPECT_EQ(p.l.rejected, 1u);
}

// Unreadable attributes leave size and time at -1 and keep the entry, as "odd" shows. An entry
// without a name cannot be kept and is the one rejected.
TEST(ServerRows, NginxXmlNamesAndSizes)
{
    expect_rows(
        "<?xml version=\"1.0\"?>\r\n<list>\r\n<directory mtime=\"2020-02-02T02:02:02Z\">a &amp; b</directory>\r\n"
        "<file mtime=\"2020-02-02T02:02:02Z\" size=\"5368709121\">q&quot;&lt;&gt;.txt</file>\r\n"
        "<file mtime=\"bad\" size=\"x\">odd</file>\r\n<file size=\"1\"></file>\r\n</list>\r\n",
        {{"a & b", 1, -1, k_feb2}, {"q\"<>.txt", 0, 5368709121LL, k_feb2}, {"odd", 0, -1, -1}}, 1);
}

// index_path must be decoded and start from the root. Servers whose pages name no such path must
// leave it null, so that a relative title is not taken for an absolute one.
TEST(ServerRows, IndexPathsFromTheServersOwnTitles)
{
    const struct {
        std::string page;
        const char *path; // NULL: none
    } rows[] = {
        {k_py_head + "</ul>", "/d/"},
        {"<title>Directory listing for /a &amp; b/</title><h1>Directory listing for /a &amp; "
         "b/</h1>\n<hr>\n<ul>\n</ul>",
         "/a & b/"},
        {tomcat_page(tomcat_row("f", "")), "/d/"},
        // mini_httpd's title path is relative: it names no folder from the root
        {"<title>Index of d/</title>" + mini_page("<a href=\"f\">f</a>  02Feb2020 02:02  1\n"), nullptr},
        {go_page("<a href=\"f\">f</a>\n"), nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.page);
        Parsed p(r.page);
        // The two python pages hold no rows, and an empty folder must still parse and give its
        // path.
        ASSERT_EQ(p.rc, KPDLP_OK);
        if (r.path) {
            ASSERT_NE(p.l.index_path, nullptr);
            EXPECT_STREQ(p.l.index_path, r.path);
        } else
            EXPECT_EQ(p.l.index_path, nullptr);
    }
}

// Makes allocations fail in turn while a page is parsed. Each failing run must report OOM, hand
// back nothing and leak nothing; a run that no failure reaches must give the full listing.
TEST(ServerRows, EveryReaderUnderFailingAllocations)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    const std::string t = "\"mtime\":\"Sun, 02 Feb 2020 02:02:02 GMT\"";
    // One page for each server, holding one file and one folder; the count of 2 checked below
    // rests on that. The file names hold an "&", or a quote in the JSON page, so that name
    // decoding is covered as well.
    const std::string pages[] = {
        go_page("<a href=\"a\">a&amp;b</a>\n<a href=\"s/\">s/</a>\n"),
        "<title>Files within d&#47;</title><ul id=\"files\"><li><a href=\"x\" title=\"a&#38;b\" class=\"file\">x</a>"
        "</li><li><a href=\"y\" title=\"s&#47;\" class=\"folder\">y</a></li></ul>",
        webfs_page("-rw-r--r--  u  g  Feb 02  2020     1  B  <a href=\"a\">a&b</a>\n"
                   "drwxr-xr-x  u  g  Feb 02  2020    &lt;DIR&gt;  <a href=\"s/\">s</a>\n"),
        mini_page("<a href=\"a%26b\">a&b</a>  02Feb2020 02:02  1\n<a href=\"s\">s</a>  02Feb2020 02:02  4096\n"),
        twisted_page(twisted_row("a%26b", "1B", "[text/plain]") + twisted_row("s/", "", "[Directory]")),
        tomcat_page(tomcat_row("a&amp;b", "Sun, 02 Feb 2020 02:02:02 GMT") + tomcat_row("s/", "")),
        "[\r\n" + json_obj("\"a\\\"b\", \"type\":\"file\", " + t + ", \"size\":1") + ",\r\n" +
            json_obj("\"s\", \"type\":\"directory\", " + t) + "\r\n]",
        "<?xml version=\"1.0\"?>\r\n<list>\r\n<file mtime=\"2020-02-02T02:02:02Z\" size=\"1\">a&amp;b</file>\r\n"
        "<directory mtime=\"2020-02-02T02:02:02Z\">s</directory>\r\n</list>\r\n",
        k_py_head + "<li><a href=\"a%26b\">a&amp;b</a></li>\n<li><a href=\"s/\">s/</a></li>\n</ul>\n",
    };
    for (const std::string &page : pages) {
        SCOPED_TRACE(page);
        // Written by the first lambda and read by the second for the same run, so they have to
        // live outside both.
        int rc = 0;
        size_t count = 0;
        bool clean = true;
        long runs = kptest::each_alloc_failure(
            [&] {
                // Left uninitialised on purpose: kpdlp_parse has to set it on failure too, or the
                // checks and the free below would read garbage.
                kpdlp_listing l;
                rc = kpdlp_parse(page.data(), page.size(), k_url, nullptr, &l);
                count = l.count;
                // Read before kpdlp_free, which would hide whether the parse itself left pointers
                // behind.
                clean = l.entries == nullptr && l.index_path == nullptr;
                // Freed inside the measured run, so that whatever still counts as leaked was lost
                // by the parser.
                kpdlp_free(&l);
            },
            [&](long k, const kptest::AllocRun &run) {
                EXPECT_EQ(run.leaked, 0) << "k=" << k;
                // hit tells whether the planned failure took place in this run; the two branches
                // are the failing and the undisturbed parse.
                if (run.hit) {
                    EXPECT_EQ(rc, KPDLP_E_OOM) << "k=" << k;
                    EXPECT_TRUE(clean) << "k=" << k;
                } else {
                    EXPECT_EQ(rc, KPDLP_OK);
                    EXPECT_EQ(count, 2u);
                }
            });
        // Guards against a driver that made no run, in which case none of the checks above would
        // have happened.
        EXPECT_GT(runs, 0);
    }
}
