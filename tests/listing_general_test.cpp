// The general reader on small pages that each show one of its rules: which links are entries, which
// texts are sizes and dates, when a page is an empty folder and when it is refused.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "listing_parse.h"
#include "text_util.h"

namespace {

// Owns one parse from start to end: the constructor runs kpdlp_parse over the whole string and
// keeps its return code and listing, rows() turns the entries into text that one comparison can
// check, and the destructor releases the listing. Tests build a document by hand, pass it in and
// then look at rc, the dialect, the variant, the counters and rows(). Tests that need limits or
// failing allocations call kpdlp_parse and kpdlp_free directly, because this type passes null
// limits and ties the release to its own scope.
struct P {
    int rc = 0;
    // Zeroed before the parse, since the destructor hands it to kpdlp_free whatever rc says, and
    // the checks read its counters even when a case expects a refusal.
    kpdlp_listing l{};
    explicit P(const std::string &html, const char *url = "http://h/d/")
    {
        // The null argument stands where limits would go, so no charset from an answer reaches the
        // parser here. The Latin-1 test sets one and therefore can't use this type.
        rc = kpdlp_parse(html.data(), html.size(), url, nullptr, &l);
    }
    ~P() { kpdlp_free(&l); }
    // A copy would hold the same entries pointer, and both destructors would then free it, so
    // copying and assignment are ruled out.
    P(const P &) = delete;
    P &operator=(const P &) = delete;
    // "name/ size mtime_s" per entry, one line each ("/" marks a folder)
    std::string rows() const
    {
        std::string s;
        // Entries are written in listing order, so comparing the text checks their order and
        // number along with their values.
        for (size_t i = 0; i < l.count; i++) {
            const kpdlp_entry &e = l.entries[i];
            // An unknown size is stored as -1 and printed as it is. A negative time is turned into
            // -1 before the division, because -1 / 1000 is 0 in C++ and would look like the start
            // of 1970. The division also drops fractions, so 10:30:00.250 prints the same second
            // as 10:30:00.
            s += std::string(e.name) + (e.is_dir ? "/" : "") + " " + std::to_string(e.size) + " " +
                 std::to_string(e.mtime_ms < 0 ? -1 : e.mtime_ms / 1000) + "\n";
        }
        return s;
    }
};

// Adds html and body but no head. Cases about a title, a document cut short or a page that is
// nothing but a pre therefore spell out their whole text, as the wrapper would change what they
// test.
std::string page(const std::string &body) { return "<html><body>" + body + "</body></html>"; }

// Runs one table of pages through the same checks. A new rule of the reader needs only a new case,
// and a changed rule shows up as a failure under the case's own description. Pages that look alike
// but must end differently stand in the same table, so loosening a rule for one of them tends to
// break its counterpart.
TEST(General, LayoutsAndTheirValues)
{
    // Nearly every dated row uses this instant, 1705314600 in seconds. Dates without a time are
    // expected at midnight, which is jan15 - 37800 (10 hours 30 minutes), and 10:30 at offset
    // +02:00 is expected two hours earlier, at jan15 - 7200.
    const long long jan15 = kptest::ms(2024, 1, 15, 10, 30) / 1000;
    // The hard line is between an empty folder and a refusal. A titled page whose only row is
    // "./../" gives KPDLP_OK with no rows, yet the same page with "./../e/" is KPDLP_E_NOTLISTING,
    // as that link enters another folder. A listing's title over a bare ul is an empty folder, but
    // over a paragraph saying "Forbidden" it is not. Two rows that both lead to ?dir= queries give
    // KPDLP_E_NOROWS, so a caller can't mistake a listing it can't follow for an empty folder.
    const struct {
        const char *what;
        std::string html;
        // The variant counts only where rc is KPDLP_OK; the loop leaves it alone for refused
        // pages.
        int rc, variant;
        // Sizes appear only when exact: "1,234" gives 1234, "1.2 KiB" gives -1, and "4.8 MB"
        // beside "(4,789,380 bytes)" gives 4789380. A column reading 1, 2, 3 next to 2048, 130, 7
        // is taken as row numbers, while two rows of 11 and 12 are sizes. Offsets are applied to
        // times: 12:30:00+02:00 and 05:30-05:00 both land on 10:30 UTC, which is jan15.
        std::string rows;
    } cases[] = {
        {"a table: size and date columns told by their cells over the page",
         page("<table><tr><th>File</th><th>When</th><th>Bytes</th></tr>"
              "<tr><td><a href=\"../\">Up</a></td><td></td><td></td></tr>"
              "<tr><td><a href=\"a.mp3\">a.mp3</a></td><td>2024-01-15 10:30</td><td>1,234</td></tr>"
              "<tr><td><a href=\"s/\">s</a></td><td>2024-01-15 10:30</td><td>-</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a.mp3 1234 " + std::to_string(jan15) + "\ns/ -1 " + std::to_string(jan15) + "\n"},
        {"rounded sizes are -1; an exact count in data-size wins over the text",
         page("<table><tr><td><a href=\"a\">a</a></td><td>1.2 KiB</td></tr>"
              "<tr><td><a href=\"b\">b</a></td><td data-size=\"1234\">1.2 KiB</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a -1 -1\nb 1234 -1\n"},
        {"IIS order in a pre: date and size before the link, <dir> for folders, br rows",
         page("<pre><A HREF=\"/\">[To Parent Directory]</A><br><br> 1/15/2024 10:30 AM        1234 "
              "<A HREF=\"/d/a.txt\">a.txt</A><br> 1/15/2024 10:30 AM        &lt;dir&gt; <A "
              "HREF=\"/d/s/\">s</A><br></pre>"),
         KPDLP_OK, KPDLP_V_PRE, "a.txt 1234 " + std::to_string(jan15) + "\ns/ -1 " + std::to_string(jan15) + "\n"},
        {"a pre with the values after the link; a bare size is no offset of the date",
         page("<pre><a href=\"../\">../</a>\n<a href=\"x\">x</a>   2024-01-15 10:30    5\n"
              "<a href=\"y\">y</a>   2024-01-15 10:30   4.2M\n</pre>"),
         KPDLP_OK, KPDLP_V_PRE, "x 5 " + std::to_string(jan15) + "\ny -1 " + std::to_string(jan15) + "\n"},
        {"list items; breadcrumbs in the heading and links to other hosts are no entries",
         page("<h1><a href=\"/\">home</a> / <a href=\"/d/\">d</a></h1><ul><li><a href=\"x.txt\">x.txt</a></li>"
              "<li><a href=\"f/\">f/</a></li></ul><p><a href=\"http://other/\">elsewhere</a></p>"),
         KPDLP_OK, KPDLP_V_LIST, "x.txt -1 -1\nf/ -1 -1\n"},
        {"a grid of spans: each link starts a row, an icon link to the same child is one row",
         page("<main><a href=\"a\"><img src=\"i.png\"></a><a href=\"a\">a</a><span>10 B</span>"
              "<a href=\"b/\">b/</a><span>-</span></main>"),
         KPDLP_OK, KPDLP_V_GRID, "a 10 -1\nb/ -1 -1\n"},
        {"a flat grid under a heading, each row's kind marked before its link",
         page("<main><b>Type</b><b>Name</b><b>Modified</b><b>Size</b><span class=\"file\"></span><a href=\"/d/a\">a</a>"
              "<span>2024-01-15 10:30:00</span><span>792 B</span><span class=\"dir\">&#128448;</span>"
              "<a href=\"/d/m/\">m</a><span>2024-01-15 10:30:00</span><span>-</span><span class=\"file\"></span>"
              "<a href=\"/d/b\">b</a><span>2024-01-15 10:30:00</span><span>5.94 KiB</span></main>"),
         KPDLP_OK, KPDLP_V_GRID,
         "a 792 " + std::to_string(jan15) + "\nm/ -1 " + std::to_string(jan15) + "\nb -1 " + std::to_string(jan15) +
             "\n"},
        {"a folder told by its icon alone, without a trailing slash",
         page("<table><tr><td><img src=\"/icons/folder.gif\"></td><td><a href=\"s\">s</a></td></tr>"
              "<tr><td><img src=\"/icons/file.gif\"></td><td><a href=\"f\">f</a></td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "s/ -1 -1\nf -1 -1\n"},
        {"an href left raw: the text names the entry",
         page("<pre><a href=\"q?x=1.txt\">q?x=1.txt</a>\n<a href=\"&lt;b&gt;.txt\">&amp;lt;b&amp;gt;.txt</a>\n</pre>"),
         KPDLP_OK, KPDLP_V_PRE, "q?x=1.txt -1 -1\n&lt;b&gt;.txt -1 -1\n"},
        {"hrefs left raw in the folder's own path: a fragment, an escaped %, a scheme-like colon, an entity",
         page("<ul><li><a href=\"/d/hash#frag.txt\">hash#frag.txt</a></li><li><a href=\"&#47;d&#47;pct%41.txt\">"
              "pct%41.txt</a></li><li><a href=\"/d/&lt;b&gt;.txt\">&amp;lt;b&amp;gt;.txt</a></li>"
              "<li><a href=\"colon:name.txt\">colon:name.txt</a></li></ul>"),
         KPDLP_OK, KPDLP_V_LIST, "hash#frag.txt -1 -1\npct%41.txt -1 -1\n&lt;b&gt;.txt -1 -1\ncolon:name.txt -1 -1\n"},
        {"a text one byte past its href's name is not the name: the href names the folder",
         page("<ul><li><a href=\"&#47;d&#47;a b&#47;\">a b&#23;</a></li><li><a "
              "href=\"&#47;d&#47;c&#47;\">c&#47;</a></li></ul>"),
         KPDLP_OK, KPDLP_V_LIST, "a b/ -1 -1\nc/ -1 -1\n"},
        {"a line showing the size of the \".\" and \"..\" lines may be a folder without its slash: no size said",
         page("<pre><a href=\".\">.</a>    4096\n<a href=\"..\">..</a>    4096\n<a href=\"d\">d</a>    4096\n"
              "<a href=\"f\">f</a>    12\n</pre>"),
         KPDLP_OK, KPDLP_V_PRE, "d -1 -1\nf 12 -1\n"},
        {"a column of row numbers is no size column; the rounded one beside it gives -1",
         page("<table><tr><td>1</td><td><a href=\"a\">a</a></td><td>2k</td></tr>"
              "<tr><td>2</td><td><a href=\"b\">b</a></td><td>130k</td></tr>"
              "<tr><td>3</td><td><a href=\"c\">c</a></td><td>1k</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a -1 -1\nb -1 -1\nc -1 -1\n"},
        {"an icon's file names its kind over an alt text written on every icon; dot segments resolve",
         page("<table><tr><td><img src=\"/i/directory.png\" alt=\"Directory\"><a href=\"/e/../d/./s/\">s</a></td></tr>"
              "<tr><td><img src=\"/i/text.png\" alt=\"Directory\"><a href=\"./t.pdf\">t.pdf</a></td></tr>"
              "<tr><td><img src=\"/i/text.png\" alt=\"Directory\"><a href=\"./u.pdf\">u.pdf</a></td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "s/ -1 -1\nt.pdf -1 -1\nu.pdf -1 -1\n"},
        {"ls-style lines: the mode's d is a folder, the link count after it no size; a / after the link",
         page("<pre>-rw-   1  525508520  Dec 28 14:11:45  <A HREF=\"/d/a.exe\">a.exe</A>\n"
              "drwx   1         0  Dec 28 14:40:51  <A HREF=\"/d/c\">c</A>\n<a href=\"e\">e</a>/\n</pre>"),
         KPDLP_OK, KPDLP_V_PRE, "a.exe 525508520 -1\nc/ -1 -1\ne/ -1 -1\n"},
        {"a date of a month name and two numbers; the size and its unit as two words after it",
         page("<pre>-rw-r--r--  root   root   Jan 15  2024   100  B  <a href=\"r.txt\">r.txt</a>\n"
              "-rw-r--r--  root   root   Jan 15  2024  4321  B  <a href=\"a.mp3\">a.mp3</a>\n</pre>"),
         KPDLP_OK, KPDLP_V_PRE,
         "r.txt 100 " + std::to_string(jan15 - 37800) + "\na.mp3 4321 " + std::to_string(jan15 - 37800) + "\n"},
        {"an empty folder: only navigation, and the page's own heading",
         "<html><head><title>Index of /d/</title></head><body><pre><a href=\"../\">../</a>\n</pre></body></html>",
         KPDLP_OK, KPDLP_V_NONE, ""},
        {"a folder linked by its own index page; a rounded size with the exact count in brackets",
         page("<table><tr><td><i class=\"bi bi-folder\"></i><a href=\"bin/index.shtml\">bin</a></td><td></td></tr>"
              "<tr><td><a href=\"a.zip\">a.zip</a></td><td>4.8 MB<br><small>(4,789,380 bytes)</small></td></tr>"
              "</table>"),
         KPDLP_OK, KPDLP_V_TABLE, "bin/ -1 -1\na.zip 4789380 -1\n"},
        {"an empty folder titled as a directory listing, its only link the way up",
         "<html><head><title>Directory Listing For /d/</title></head><body><h1>Directory Listing For /d/ - <a "
         "href=\"/\">Up</a></h1><table><tr><td>Filename</td><td>Size</td></tr></table></body></html>",
         KPDLP_OK, KPDLP_V_NONE, ""},
        {"an empty folder below a site's header of links into other folders",
         "<html><head><title>Index of /d/</title></head><body><div><a class=\"dl\" href=\"/t/10mb.bin\">10MB</a>"
         "<a class=\"dl\" href=\"/t/100mb.bin\">100MB</a></div><table><tr><td><a href=\"../\">Parent</a></td></tr>"
         "</table></body></html>",
         KPDLP_OK, KPDLP_V_NONE, ""},
        {"a link in a paragraph of its cell stays in its row; a date cell with a relative time beside it",
         page("<table><tr><td><p><a href=\"/d/s/\">s/</a></p></td><td data-size=\"-\"></td><td><span>2024-01-15 "
              "10:30:00 +02:00 </span><span>3 months ago</span></td></tr><tr><td><p><a href=\"/d/a\">a</a><span>886 "
              "B</span></p></td><td>886 B</td><td><span>2024-01-15 10:30:00 +02:00 </span><span>3 months ago</span>"
              "</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE,
         "s/ -1 " + std::to_string(jan15 - 7200) + "\na 886 " + std::to_string(jan15 - 7200) + "\n"},
        {"rows and cells whose end tags are left out; a column of hits on folders too is no size",
         page("<table><tr><td><a href=\"A/\">A</a><td>&nbsp;<td>15.01.2024 10:30:00<td>12917"
              "<tr><td><a href=\"B/\">B</a><td>&nbsp;<td>15.01.2024 10:30:00<td>5372"
              "<tr><td><a href=\"r.pls\">r.pls</a><td>3.2 K<td>15.01.2024 10:30:00<td>100</table>"),
         KPDLP_OK, KPDLP_V_TABLE,
         "A/ -1 " + std::to_string(jan15) + "\nB/ -1 " + std::to_string(jan15) + "\nr.pls -1 " + std::to_string(jan15) +
             "\n"},
        {"every cell of a row a link to the entry; the exact count in a sort key beside a rounded text",
         page("<table><tr><td><a href='./a.exe'>a.exe</a></td><td sorttable_customkey='181486'><a href='./a.exe'>177.2 "
              "KB</a></td><td><a href='./a.exe'>15 Jan 2024 10:30 AM</a></td></tr><tr><td><a href='./b'>b</a></td>"
              "<td sorttable_customkey='12'><a href='./b'>12 B</a></td><td><a href='./b'>15 Jan 2024 10:30 AM</a></td>"
              "</tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a.exe 181486 " + std::to_string(jan15) + "\nb 12 " + std::to_string(jan15) + "\n"},
        {"row numbers before the size column: each row's size is its own size cell's",
         page("<table><tr><td>1</td><td><a href=\"a\">a</a></td><td>2048</td></tr>"
              "<tr><td>2</td><td><a href=\"b\">b</a></td><td>130</td></tr>"
              "<tr><td>3</td><td><a href=\"c\">c</a></td><td>7</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a 2048 -1\nb 130 -1\nc 7 -1\n"},
        {"two sizes one apart are sizes, not row numbers",
         page("<table><tr><td><a href=\"a\">a</a></td><td>11</td></tr><tr><td><a href=\"b\">b</a></td><td>12</td></tr>"
              "</table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a 11 -1\nb 12 -1\n"},
        {"a folder of one entry under a listing's own title",
         "<html><head><title>Directory listing for /d/</title></head><body><ul><li><a href=\"x.txt\">x.txt</a></li>"
         "</ul></body></html>",
         KPDLP_OK, KPDLP_V_LIST, "x.txt -1 -1\n"},
        {"folders linked by data-href alone, which the page's own code follows",
         page("<div id=\"l\"><div class=\"r\"><a data-href=\"../\">..</a></div><div class=\"r\"><a "
              "data-href=\"s%20t/\" folder>s t</a></div><div class=\"r\"><a href=\"f.zip\">f.zip</a><span>12 "
              "B</span></div></div>"),
         KPDLP_OK, KPDLP_V_GRID, "s t/ -1 -1\nf.zip 12 -1\n"},
        {"subfolders in a nav's list beside a table of files, in page order; the way up is none",
         "<html><head><title>Index of /d/</title></head><body><h1>Index of /d/</h1><nav><ul><li><a href=\"../\">"
         "Parent directory</a></li><li><a href=\"s/\">s</a></li><li><a href=\"t/\">t</a></li></ul></nav><table>"
         "<tr><td><a href=\"a\">a</a></td><td>12 B</td></tr><tr><td><a href=\"b\">b</a></td><td>3 B</td></tr>"
         "</table></body></html>",
         KPDLP_OK, KPDLP_V_TABLE, "s/ -1 -1\nt/ -1 -1\na 12 -1\nb 3 -1\n"},
        {"a menu holding a file beside the folders is no block of folders",
         page("<ul><li><a href=\"s/\">s</a></li><li><a href=\"r.txt\">r</a></li></ul><table><tr><td><a "
              "href=\"a\">a</a></td><td>12 B</td></tr><tr><td><a href=\"b\">b</a></td><td>3 B</td></tr><tr><td><a "
              "href=\"c\">c</a></td><td>4 B</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "a 12 -1\nb 3 -1\nc 4 -1\n"},
        {"a folder of one entry under a table's own heading",
         page("<table><thead><tr><th colspan=\"3\">Index of /d</th></thead><tr><td><a href=\"x.pdf\"/>x.pdf</p>"
              "</td><td>22 B</td></tr></table>"),
         KPDLP_OK, KPDLP_V_TABLE, "x.pdf 22 -1\n"},
        {"a time element's datetime with its offset glued to the time, as HTML writes it",
         page("<table><tr><td><a href=\"a\">a</a></td><td><time datetime=\"2024-01-15T12:30:00&#43;02:00\">x</time>"
              "</td></tr><tr><td><a href=\"b\">b</a></td><td><time datetime=\"2024-01-15T05:30-05:00\">x</time></td>"
              "</tr><tr><td><a href=\"c\">c</a></td><td><time datetime=\"2024-01-15 12:30:00+0200\">x</time></td></tr>"
              "</table>"),
         KPDLP_OK, KPDLP_V_TABLE,
         "a -1 " + std::to_string(jan15) + "\nb -1 " + std::to_string(jan15) + "\nc -1 " + std::to_string(jan15) +
             "\n"},
        {"an href of backslashes is a path below the folder, as browsers read it, unless its text writes it alike",
         page("<ul><li><a href=\"s\\a.mp3\">a.mp3</a></li><li><a href=\"s\\b.mp3\">b.mp3</a></li><li><a "
              "href=\"c\\d\">c\\d</a></li></ul>"),
         KPDLP_OK, KPDLP_V_LIST, "c\\d -1 -1\n"},
        {"one link alone is no listing", page("<p>see <a href=\"x\">x</a></p>"), KPDLP_E_NOTLISTING, KPDLP_V_NONE, ""},
        {"a page that is only a pre of link lines is a listing even of one link",
         "<pre><a href=\"x.txt\">x.txt</a>\n</pre>", KPDLP_OK, KPDLP_V_PRE, "x.txt -1 -1\n"},
        {"a page that is only an empty pre is an empty folder", "<pre></pre>\n", KPDLP_OK, KPDLP_V_NONE, ""},
        {"a pre alone with prose beside its one link is no listing", "<pre>see <a href=\"x\">x</a>\n</pre>",
         KPDLP_E_NOTLISTING, KPDLP_V_NONE, ""},
        {"an empty folder: a listing's title over its list element left bare",
         "<html><head><title>Directory listing for /d/</title></head><body><ul>\n</ul></body></html>", KPDLP_OK,
         KPDLP_V_NONE, ""},
        {"a listing's title over no listing element is no empty folder",
         "<html><head><title>Index of /d/</title></head><body><p>Forbidden</p></body></html>", KPDLP_E_NOTLISTING,
         KPDLP_V_NONE, ""},
        {"an empty folder whose one row is the way up written as ./../",
         "<html><head><title>Index of /d/</title></head><body><table><tr><td><a href=\"./../\">../</a></td></tr>"
         "</table></body></html>",
         KPDLP_OK, KPDLP_V_NONE, ""},
        {"an empty folder whose one item is the way up written with an encoded slash",
         "<html><head><title>Index of /d/</title></head><body><ul><li><a href=\"&#47;\">..</a></li></ul></body>"
         "</html>",
         KPDLP_OK, KPDLP_V_NONE, ""},
        {"one row linking into another folder under a listing's title is no empty folder",
         "<html><head><title>Index of /d/</title></head><body><table><tr><td><a href=\"./../e/\">e</a></td></tr>"
         "</table></body></html>",
         KPDLP_E_NOTLISTING, KPDLP_V_NONE, ""},
        {"no links and no heading is no listing", page("<p>hello</p>"), KPDLP_E_NOTLISTING, KPDLP_V_NONE, ""},
        {"rows whose links lead into a script's queries are refused, not an empty folder",
         page("<table><tr><td><a href=\"?dir=a\">a</a></td></tr><tr><td><a href=\"?dir=b\">b</a></td></tr></table>"),
         KPDLP_E_NOROWS, KPDLP_V_TABLE, ""},
        {"rows whose links all name other folders are refused",
         page("<ul><li><a href=\"/e/a\">a</a></li><li><a href=\"/e/b\">b</a></li></ul>"), KPDLP_E_NOROWS, KPDLP_V_LIST,
         ""},
        {"a page cut inside its table is no listing of fewer rows",
         "<table><tr><td><a href=\"a\">a</a></td></tr><tr><td><a href=\"b\">b</a></td></tr><tr><td><a hr", KPDLP_E_CUT,
         KPDLP_V_NONE, ""},
    };
    for (const auto &c : cases) {
        // The cases share the same few checks below, so without the description in the trace a
        // failure would not tell which page caused it.
        SCOPED_TRACE(c.what);
        P p(c.html);
        EXPECT_EQ(p.rc, c.rc);
        // A KPDLP_E_NOROWS answer still carries details: which reader recognised the layout and
        // how many rows it turned down. Both such cases have two rows, and both must be counted as
        // rejected, which is what sets this answer apart from a page with no rows at all.
        if (c.rc == KPDLP_E_NOROWS) {
            EXPECT_EQ(p.l.dialect, KPDLP_GENERAL);
            EXPECT_GE(p.l.rejected, 2u);
        }
        // The layout is compared only for accepted pages, including empty folders, which must
        // report KPDLP_V_NONE.
        if (c.rc == KPDLP_OK) {
            EXPECT_EQ(p.l.variant, c.variant);
        }
        if (c.rc == KPDLP_OK) {
            // The page with "[To Parent Directory]" is claimed by the IIS record instead of the
            // plain general reader, so both dialects are accepted here. The test named
            // NamedForWhatItIs pins down which of the two applies.
            EXPECT_TRUE(p.l.dialect == KPDLP_GENERAL || p.l.dialect == KPDLP_IIS) << p.l.dialect;
            EXPECT_EQ(p.rows(), c.rows);
        }
    }
}

// Checks the counters that go with a mixed page. Rejected means a row that is an entry but can't
// be listed, skipped means a link that is no entry, and a caller can tell from the first that the
// listing is incomplete.
TEST(General, AScriptsQueryRowsAreEntriesItCannotList)
{
    // Folders opened by the script's query, files by their path: the files are read, and the folders are
    // counted as refused rather than passed over as links elsewhere. The sort links are neither.
    const std::string rows = "<table><tr><th><a href=\"/d/?sort=name\">Name</a></th></tr>"
                             "<tr><td><a href=\"/d/index.php\">[ back ]</a></td><td>&lt;DIR&gt;</td></tr>"
                             "<tr><td><a href=\"/d/index.php?path=s%2F\">s</a></td><td>&lt;DIR&gt;</td></tr>"
                             "<tr><td><a href=\"?dir=t\">t</a></td><td>&lt;DIR&gt;</td></tr>"
                             "<tr><td><a href=\"a.pdf\">a.pdf</a></td><td>12 B</td></tr>"
                             "<tr><td><a href=\"b.pdf\">b.pdf</a></td><td>3 B</td></tr></table>";
    // The same rows are parsed under two URLs, because the meaning of the index.php link depends
    // on whether the page itself came from a query.
    P p(page(rows), "http://h/d/");
    // An assertion, not an expectation: with a failed parse the rows and counters below would only
    // add noise.
    ASSERT_EQ(p.rc, KPDLP_OK);
    // On the folder's own URL, index.php is a file of it like any other.
    EXPECT_EQ(p.rows(), "index.php/ -1 -1\na.pdf 12 -1\nb.pdf 3 -1\n");
    // The two are "index.php?path=s%2F" and "?dir=t", both marked as folders but reachable only
    // through a query.
    EXPECT_EQ(p.l.rejected, 2u);
    // This is the "?sort=name" link in the header cell, which reorders the page and names no
    // child.
    EXPECT_EQ(p.l.skipped, 1u);
    // On the script's page (a URL with a query), a link to the script itself is the way to its start.
    P q(page(rows), "http://h/d/index.php?path=u%2F");
    ASSERT_EQ(q.rc, KPDLP_OK);
    // Compared with the first parse only "index.php/" is gone. The two files keep their places and
    // sizes, and the two query folders are still counted as rejected below.
    EXPECT_EQ(q.rows(), "a.pdf 12 -1\nb.pdf 3 -1\n");
    EXPECT_EQ(q.l.rejected, 2u);
    P r(page("<ul><li><a href=\"index.php\">up</a></li><li><a href=\"http://h/d/index.php\">home</a></li><li><a "
             "href=\"x\">x</a></li><li><a href=\"y\">y</a></li></ul>"),
        "http://h/d/index.php?p=1");
    EXPECT_EQ(r.rows(), "x -1 -1\ny -1 -1\n");
}

TEST(General, AFoldersPathWrittenWithAnAmpersandForItsEscape)
{
    // The page's own URL escapes the "&" its links write raw: one folder all the same.
    P p(page("<ul><li><a href=\"/a&b/x\">x</a></li><li><a href=\"/a&b/y%3F\">y?</a></li></ul>"), "http://h/a%26b/");
    EXPECT_EQ(p.rc, KPDLP_OK);
    // Both links lie in the folder only if "/a&b/" and "/a%26b/" compare as equal. The escape in
    // the last part is decoded as well: "y%3F" comes out as the name "y?", and its escaped
    // question mark does not start a query.
    EXPECT_EQ(p.rows(), "x -1 -1\ny? -1 -1\n");
}

// Covers the printable names and the choice of dialect. The dialect matters beyond its label,
// since the reading of open dates in the next test depends on it.
TEST(General, NamedForWhatItIs)
{
    EXPECT_STREQ(kpdlp_dialect_name(KPDLP_GENERAL), "general");
    EXPECT_STREQ(kpdlp_dialect_name(KPDLP_IIS), "iis");
    EXPECT_STREQ(kpdlp_variant_name(KPDLP_V_GRID), "grid");
    // The IIS record claims its own markup; the same rows without it are the general reader's.
    std::string rows = " 1/15/2024 10:30 AM        1234 <A HREF=\"/d/a.txt\">a.txt</A><br>"
                       " 1/15/2024 10:30 AM        1 <A HREF=\"/d/b.txt\">b.txt</A><br>";
    // The parent link at the head of the pre is the only difference between this page and the one
    // below, so it alone decides the dialect.
    P iis(page("<pre><A HREF=\"/\">[To Parent Directory]</A><br><br>" + rows + "</pre>"));
    EXPECT_EQ(iis.l.dialect, KPDLP_IIS);
    P other(page("<pre>" + rows + "</pre>"));
    EXPECT_EQ(other.l.dialect, KPDLP_GENERAL);
    // Losing the IIS dialect must not lose the rows: the general reader still finds both files.
    EXPECT_EQ(other.l.count, 2u);
}

// IIS writes dates in the server's culture. Dates that leave day and month open are read month first
// only where nothing is padded (en-US, IIS's own default, writes "5/7/2020"); padded ones stay unread,
// and the same rows on another server's page stay unread too.
TEST(General, IisDatesThatLeaveTheOrderOpen)
{
    // The expected time is midnight of 7 May 2020, as the rows give a date without a time.
    const long long may7 = kptest::ms(2020, 5, 7) / 1000;
    // Builds two file rows that share one date, so nothing within them can settle which number is
    // the month. Only a further row, such as the one with 13/7/2020, can do that.
    auto rows = [](const char *date) {
        return std::string(" ") + date + "   3 <A HREF=\"/d/a.rar\">a.rar</A><br> " + date +
               "   4 <A HREF=\"/d/b.rar\">b.rar</A><br>";
    };
    // Put in front of the rows, this link makes the page an IIS one. The last case leaves it out
    // to get the same rows from another server.
    const std::string parent = "<A HREF=\"/\">[To Parent Directory]</A><br><br>";
    // With "5/7/2020" on an IIS page the month comes first, giving 7 May. Adding a row of
    // "13/7/2020" turns that round: 13 can't be a month, so the page writes the day first and
    // "5/7/2020" becomes 5 July. The padded "07/05/2020" has no number above 12 and gives -1, as
    // does "5/7/2020" on a page that is not IIS's.
    const struct {
        const char *what;
        std::string html;
        int dialect;
        // In whole seconds, with -1 for a date that must stay unread. An unread date does not cost
        // the row: the entry is still listed.
        long long mtime;
    } cases[] = {
        {"IIS, unpadded", page("<pre>" + parent + rows("5/7/2020") + "</pre>"), KPDLP_IIS, may7},
        {"IIS, padded", page("<pre>" + parent + rows("07/05/2020") + "</pre>"), KPDLP_IIS, -1},
        {"IIS, the page settles it",
         page("<pre>" + parent + rows("5/7/2020") + " 13/7/2020   5 <A HREF=\"/d/c\">c</A><br></pre>"), KPDLP_IIS,
         kptest::ms(2020, 7, 5) / 1000},
        {"another server", page("<pre>" + rows("5/7/2020") + "</pre>"), KPDLP_GENERAL, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        P p(k.html);
        ASSERT_EQ(p.rc, KPDLP_OK);
        EXPECT_EQ(p.l.dialect, k.dialect);
        // Guards the access to the first entry below. It is a minimum because the case that
        // settles the order by itself has a third row.
        ASSERT_GE(p.l.count, 2u);
        // The first row always carries the date under test. The time is folded to seconds the same
        // way as in rows(), with negative values kept at -1.
        EXPECT_EQ(p.l.entries[0].mtime_ms < 0 ? -1 : p.l.entries[0].mtime_ms / 1000, k.mtime);
    }
}

// A data document (JSON or XML) and what the general reader makes of it.
struct doc_case {
    const char *what;
    std::string doc;
    // For anything but KPDLP_OK this is the only value compared, so refused cases leave rows
    // empty.
    int rc;
    std::string rows;
};

// Shared by the JSON and XML tests. The array is taken by reference so its length N is deduced and
// the range loop covers each case. One variant serves the whole table, because a format reports
// the same variant for filled and empty folders alike, unlike HTML, where an empty folder is
// KPDLP_V_NONE.
template <size_t N> void expect_documents(const doc_case (&cases)[N], int variant)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Parsed under the default URL, although the names in these documents are plain names and
        // not links.
        P p(c.doc);
        EXPECT_EQ(p.rc, c.rc);
        if (c.rc == KPDLP_OK) {
            EXPECT_EQ(p.l.dialect, KPDLP_GENERAL);
            EXPECT_EQ(p.l.variant, variant);
            EXPECT_EQ(p.rows(), c.rows);
        }
    }
}

TEST(General, JsonListingsOfAnyShape)
{
    const long long t = kptest::ms(2024, 1, 15, 10, 30) / 1000;
    // Kept as text because the expected rows are built by joining strings.
    const std::string ts = std::to_string(t);
    const doc_case cases[] = {
        {"an array of entries: type words, a string size, an ISO time with its fraction of a second",
         R"([{"name":"a.txt","size":"1234","modified":"2024-01-15T10:30:00.250Z","type":"file"},)"
         R"({"type":"directory","name":"sub","mtime":1705314600}])",
         KPDLP_OK, "a.txt 1234 " + ts + "\nsub/ -1 " + ts + "\n"},
        {"an object of arrays: the folders' array named so, times in milliseconds, booleans",
         R"({"path":"/d/","dirs":[{"name":"s"}],"files":[{"file_name":"b \u00e9","file_size":7,)"
         R"("last_modified":1705314600000,"is_dir":false,"meta":{"x":[1,2]}}]})",
         KPDLP_OK, "s/ -1 -1\nb \xC3\xA9 7 " + ts + "\n"},
        {"a date text with a weekday in front",
         R"([{"name":"n","mtime":"Mon, 15 Jan 2024 10:30:00 GMT"},{"name":"m"}])", KPDLP_OK,
         "n -1 " + ts + "\nm -1 -1\n"},
        {"a rounded size is -1, a trailing / a folder", R"({"entries":[{"name":"x/"},{"name":"y","size":"1.2 KB"}]})",
         KPDLP_OK, "x/ -1 -1\ny -1 -1\n"},
        {"an empty array under a key that names a listing is an empty folder", R"({"path":"/d/","files":[]})", KPDLP_OK,
         ""},
        {"an array of other values is no listing", R"({"files":[1,2]})", KPDLP_E_NOTLISTING, ""},
        {"an empty array under another key is no listing", R"({"path":"/d/","tags":[]})", KPDLP_E_NOTLISTING, ""},
        {"objects without a name-like member are no listing", R"({"status":"ok","items":[{"id":1},{"id":2}]})",
         KPDLP_E_NOTLISTING, ""},
        {"an entry with an empty name is refused, the others stand",
         R"([{"name":"","size":""},{"name":"a","size":""}])", KPDLP_OK, "a -1 -1\n"},
        {"a document that breaks off inside its array is cut", R"([{"name":"a"},{"name":"b"},{"na)", KPDLP_E_CUT, ""},
    };
    // The empty array under "files" is checked against this variant too, so an empty JSON folder
    // still reports its format.
    expect_documents(cases, KPDLP_V_JSON);
}

TEST(General, XmlListingsOfAnyShape)
{
    const long long t = kptest::ms(2024, 1, 15, 10, 30) / 1000;
    const std::string ts = std::to_string(t);
    // Also put before the XHTML page at the end, which shows that this declaration alone must not
    // send a document to the XML reader.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    // A folder can be told by its element (directory) or by a type attribute. Spaces need care:
    // the line breaks and indentation around "x.txt" are dropped, while the single space in "
    // lead.txt" belongs to the name and shows as a leading space in the expected row. Nested
    // entries are left out, so the file "inner" inside the directory "s" does not appear beside
    // it.
    const doc_case cases[] = {
        {"an entry's own text is its name, its element's name tells a folder, attributes its values",
         decl + "<list>\n<directory mtime=\"2024-01-15T10:30:00Z\">sub</directory>\n"
                "<file mtime=\"2024-01-15T10:30:00Z\" size=\"137\">a &amp; b.txt</file>\n</list>\n",
         KPDLP_OK, "sub/ -1 " + ts + "\na & b.txt 137 " + ts + "\n"},
        {"entries of attributes alone: a name attribute, a type member",
         decl +
             "<files><entry name=\"a.txt\" size=\"12\" type=\"file\"/><entry name=\"s\" type=\"directory\"/></files>",
         KPDLP_OK, "a.txt 12 -1\ns/ -1 -1\n"},
        {"child elements as members under a namespace prefix; a rounded size is -1, a weekday dropped",
         decl + "<d:listing xmlns:d=\"urn:x\">\n <d:item>\n  <d:name>b c.txt</d:name>\n  <d:size>1.2 KB</d:size>\n"
                "  <d:modified>Mon, 15 Jan 2024 10:30:00 GMT</d:modified>\n </d:item>\n</d:listing>",
         KPDLP_OK, "b c.txt -1 " + ts + "\n"},
        {"indentation around an own text is dropped, a name's own spaces kept",
         decl + "<list>\n <file>\n  x.txt\n </file>\n <file> lead.txt</file>\n</list>", KPDLP_OK,
         "x.txt -1 -1\n lead.txt -1 -1\n"},
        {"an entry with no text of its own has no name",
         decl + "<list><file size=\"1\"></file><file size=\"2\">b</file></list>", KPDLP_OK, "b 2 -1\n"},
        {"an entry inside an entry belongs to a subfolder",
         decl + "<list><directory name=\"s\"><file name=\"inner\"/></directory></list>", KPDLP_OK, "s/ -1 -1\n"},
        {"a root named as a listing that holds nothing is an empty folder", decl + "<files>\n</files>\n", KPDLP_OK, ""},
        {"an empty root of another name is no listing", decl + "<status></status>", KPDLP_E_NOTLISTING, ""},
        {"a feed's items are no entries", decl + "<rss><channel><item name=\"x\">x</item></channel></rss>",
         KPDLP_E_NOTLISTING, ""},
        {"a document that breaks off inside its root is cut", decl + "<list><file>a</file><file>b</fi", KPDLP_E_CUT,
         ""},
    };
    expect_documents(cases, KPDLP_V_XML);
    // XHTML is read as HTML.
    P x(decl + "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><table><tr><td><a href=\"a\">a</a></td></tr>"
               "<tr><td><a href=\"b\">b</a></td></tr></table></body></html>");
    EXPECT_EQ(x.rc, KPDLP_OK);
    // The table variant is the proof that the page took the HTML path in spite of its XML
    // declaration.
    EXPECT_EQ(x.l.variant, KPDLP_V_TABLE);
    EXPECT_EQ(x.rows(), "a -1 -1\nb -1 -1\n");
}

TEST(General, CaddysNewerTemplateGivesItsExactSizes)
{
    // From 2.7 on the bytes stand in a size cell's data-size, its text rounded; the page stays Caddy's.
    auto row = [](const char *name, const char *size_attr) {
        // Each row shows the same rounded text, "199 KiB", whatever its real size. A correct
        // number can therefore come only from the attribute given in size_attr.
        return std::string("<tr class=\"file\"><td></td><td><a href=\"./") + name + "\"><span class=\"name\">" + name +
               "</span></a></td><td class=\"size\"" + size_attr +
               "><div>199 KiB</div></td><td class=\"timestamp\">"
               "<time datetime=\"2024-01-15T10:30:00Z\">01/15/2024 10:30:00 AM +00:00</time></td></tr>";
    };
    // Adds what surrounds Caddy's rows: a header cell with a sort link and the footer linking to
    // its site. Neither link may turn up among the entries.
    auto caddy = [](const std::string &rows) {
        return page("<table><thead><tr><th><a href=\"?sort=namedirfirst&order=desc\">Name</a></th></tr></thead>"
                    "<tbody>" +
                    rows + "</tbody></table><footer><a href=\"https://caddyserver.com\">Caddy</a></footer>");
    };
    const long long t = kptest::ms(2024, 1, 15, 10, 30) / 1000;
    P p(caddy(row("a.deb", " data-size=\"203786\"") + row("b.deb", " data-size=\"1200\"")));
    EXPECT_EQ(p.rc, KPDLP_OK);
    // The exact sizes must be found without the page falling through to the general reader.
    EXPECT_EQ(p.l.dialect, KPDLP_CADDY);
    // Reading the text would give at best 199 * 1024 = 203776 for the first file, ten bytes short
    // of its 203786, and would be far off for the second file's 1200.
    EXPECT_EQ(p.rows(), "a.deb 203786 " + std::to_string(t) + "\nb.deb 1200 " + std::to_string(t) + "\n");
}

TEST(General, HfsPagesAndItsEmptyFolder)
{
    EXPECT_STREQ(kpdlp_dialect_name(KPDLP_HFS), "hfs");
    // Both pages below start with this title, and both are expected to be recognised as HFS, with
    // rows or without.
    const std::string head = "<html><head><title>HFS /d/</title></head><body>";
    P rows(head +
           "<table><tr><td><a href=\"a.txt\">a.txt</a><td>12<tr><td><a href=\"b/\">b</a><td></table></body></html>");
    EXPECT_EQ(rows.rc, KPDLP_OK);
    EXPECT_EQ(rows.l.dialect, KPDLP_HFS);
    // The cells and rows leave out their end tags, so "12" must end where the next tr begins. The
    // empty cell after b/ gives no size, hence -1.
    EXPECT_EQ(rows.rows(), "a.txt 12 -1\nb/ -1 -1\n");
    // This page has neither a table nor a link, only a button and a notice, and would otherwise
    // look like a page that lists nothing.
    P empty(head + "<div id='folder-path'><button onclick=\"location.href='/'\">/</button></div>"
                   "<div id='nothing'>No files in this folder</div></body></html>");
    EXPECT_EQ(empty.rc, KPDLP_OK);
    EXPECT_EQ(empty.l.dialect, KPDLP_HFS);
    // Zero entries together with KPDLP_OK says that the folder is empty, which a caller must be
    // able to tell from a refusal.
    EXPECT_EQ(empty.l.count, 0u);
}

TEST(General, AnEmptyAnswerOfAServersReaderGetsASecondLook)
{
    // Apache's marks claim the page and its pre holds only navigation, but the rows stand in a site's own
    // grid below it: the general reader reads them.
    P p(page("<h1>Index of /d</h1><pre><img alt=\"[ICO]\"> <a href=\"?C=N;O=D\">Name</a><hr>"
             "<a href=\"/\">Parent Directory</a>\n</pre><div><div><a href=\"a.txt\">a.txt</a> 12</div>"
             "<div><a href=\"b.txt\">b.txt</a> 13</div></div>"));
    EXPECT_EQ(p.rc, KPDLP_OK);
    // The dialect changes along with the rows: the result is reported under the reader that found
    // them, not under the one that first claimed the page.
    EXPECT_EQ(p.l.dialect, KPDLP_GENERAL);
    EXPECT_EQ(p.l.count, 2u);
    // A truly empty folder of Apache's stays Apache's empty answer.
    P empty(page("<h1>Index of /d</h1><pre><img alt=\"[ICO]\"> <a href=\"?C=N;O=D\">Name</a><hr>"
                 "<a href=\"/\">Parent Directory</a>\n</pre>"));
    EXPECT_EQ(empty.rc, KPDLP_OK);
    EXPECT_EQ(empty.l.dialect, KPDLP_APACHE);
    // The second look must not turn a real empty folder into a refusal. With no grid below the
    // pre, the first answer stands.
    EXPECT_EQ(empty.l.count, 0u);
}

// A name that is not valid UTF-8 is converted only when a charset is stated, and the answer's
// statement goes before the page's. Names that already are UTF-8 are kept whatever is stated, and
// the other rules for names still hold after the conversion.
TEST(General, LatinOneNamesByTheAnswersCharsetOrThePages)
{
    const std::string meta = "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">"
                             "</head>",
                      meta8 = "<head><meta charset=\"utf-8\"></head>";
    // The link to the parent folder is neither an entry nor a rejected row, so it does not disturb
    // the counts checked below.
    auto rows_of = [](const std::string &links) {
        return "<table><tr><td><a href=\"../\">Parent</a></td><td></td></tr>" + links + "</table>";
    };
    // The text of each link is a plain "x", so it can't supply or confirm the name; what comes out
    // is decoded from the href alone.
    auto row = [](const std::string &href) { return "<tr><td><a href=\"" + href + "\">x</a></td><td>5</td></tr>"; };
    // Byte E9 is U+00E9 in Latin-1 and becomes C3 A9 in UTF-8. Bytes 80 to 9F follow windows-1252:
    // 80 becomes the euro sign (E2 82 AC) and 99 the trade mark sign (E2 84 A2), while 8D has no
    // character there and passes as U+008D (C2 8D). Raw and escaped bytes are treated alike. An
    // escaped control byte or slash gets the row refused even under a stated Latin-1.
    const struct {
        const char *what;
        int charset; // the answer's
        std::string head, href;
        // The URL changes only for folders whose own name holds Latin-1 bytes. There a raw E9 in
        // the href has to match %E9 in the URL, so the path is compared by its bytes and only the
        // entry's name is converted.
        const char *url, *name; // NULL: the row is refused
    } cases[] = {
        {"raw bytes, the answer says Latin-1", KPDLP_CHARSET_LATIN1, "", "caf\xE9.txt", "http://h/d/",
         "caf\xC3\xA9.txt"},
        {"raw bytes, only the page says Latin-1", KPDLP_CHARSET_NONE, meta, "caf\xE9.txt", "http://h/d/",
         "caf\xC3\xA9.txt"},
        {"raw bytes, nothing says Latin-1", KPDLP_CHARSET_NONE, "", "caf\xE9.txt", "http://h/d/", nullptr},
        {"the answer's UTF-8 outweighs the page's Latin-1", KPDLP_CHARSET_UTF8, meta, "caf\xE9.txt", "http://h/d/",
         nullptr},
        {"the answer's Latin-1 outweighs the page's UTF-8", KPDLP_CHARSET_LATIN1, meta8, "caf\xE9.txt", "http://h/d/",
         "caf\xC3\xA9.txt"},
        {"an escaped byte", KPDLP_CHARSET_LATIN1, "", "caf%E9.txt", "http://h/d/", "caf\xC3\xA9.txt"},
        {"bytes 0x80 to 0x9F as windows-1252, as browsers read Latin-1 pages", KPDLP_CHARSET_LATIN1, "",
         "\x80 %99 \x8D.txt", "http://h/d/", "\xE2\x82\xAC \xE2\x84\xA2 \xC2\x8D.txt"},
        {"an escaped byte under the page's meta", KPDLP_CHARSET_NONE, meta, "caf%e9.txt", "http://h/d/",
         "caf\xC3\xA9.txt"},
        {"an escaped folder", KPDLP_CHARSET_LATIN1, "", "caf%E9/", "http://h/d/", "caf\xC3\xA9/"},
        {"UTF-8 bytes stay UTF-8", KPDLP_CHARSET_LATIN1, meta, "caf\xC3\xA9.txt", "http://h/d/", "caf\xC3\xA9.txt"},
        {"escaped UTF-8 stays UTF-8", KPDLP_CHARSET_LATIN1, meta, "caf%C3%A9.txt", "http://h/d/", "caf\xC3\xA9.txt"},
        {"a folder of Latin-1 name keeps its bytes in the path", KPDLP_CHARSET_LATIN1, "", "/d/\xE9t\xE9/caf\xE9.txt",
         "http://h/d/%E9t%E9/", "caf\xC3\xA9.txt"},
        {"an escaped folder path and name", KPDLP_CHARSET_LATIN1, "", "/d/%E9t%E9/caf%E9.txt", "http://h/d/%E9t%E9/",
         "caf\xC3\xA9.txt"},
        {"a control byte stays refused", KPDLP_CHARSET_LATIN1, "", "caf%E9%01.txt", "http://h/d/", nullptr},
        {"an escaped slash stays refused", KPDLP_CHARSET_LATIN1, "", "caf%E9%2Fx.txt", "http://h/d/", nullptr},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        // The row for a.txt comes first in each page, so the parse succeeds even when the row
        // under test is refused, and that refusal shows in the counters instead of in the return
        // code.
        std::string html = "<html>" + t.head + "<body>" + rows_of(row("a.txt") + row(t.href)) + "</body></html>";
        kpdlp_limits lim{};
        // Only the charset is set; the other limits stay at zero.
        lim.charset = t.charset;
        kpdlp_listing l{};
        // This loop uses expectations, not assertions, so that a failure still reaches the
        // kpdlp_free at its end.
        EXPECT_EQ(kpdlp_parse(html.data(), html.size(), t.url, &lim, &l), KPDLP_OK);
        EXPECT_EQ(l.dialect, KPDLP_GENERAL);
        EXPECT_EQ(l.count, t.name ? 2u : 1u);
        // A refused name has to be counted, not dropped silently, so count and rejected add up to
        // 2 in each case.
        EXPECT_EQ(l.rejected, t.name ? 0u : 1u);
        // The count is checked again because an expectation does not stop the test, and entry 1
        // may only be read if it exists.
        if (t.name && l.count == 2) {
            EXPECT_EQ(std::string(l.entries[1].name) + (l.entries[1].is_dir ? "/" : ""), t.name);
        }
        kpdlp_free(&l);
    }
}

// Labels match without regard to case but only as a whole. "iso-8859-15" begins with the accepted
// "ISO-8859-1" and is still unknown, and so is "utf-8 " with its trailing space, so a caller has
// to trim a label first. "us-ascii" counts as Latin-1, which agrees with it on all ASCII bytes.
TEST(General, CharsetLabels)
{
    const struct {
        const char *label;
        int cs;
    } cases[] = {
        {"ISO-8859-1", KPDLP_CHARSET_LATIN1},
        {"windows-1252", KPDLP_CHARSET_LATIN1},
        {"Latin1", KPDLP_CHARSET_LATIN1},
        {"us-ascii", KPDLP_CHARSET_LATIN1},
        {"UTF-8", KPDLP_CHARSET_UTF8},
        {"utf8", KPDLP_CHARSET_UTF8},
        {"iso-8859-15", KPDLP_CHARSET_NONE},
        {"%s", KPDLP_CHARSET_NONE},
        {"", KPDLP_CHARSET_NONE},
        {"utf-8 ", KPDLP_CHARSET_NONE},
    };
    for (const auto &t : cases)
        EXPECT_EQ(kpdlp_charset_label(t.label, strlen(t.label)), t.cs) << t.label;
    // A missing label, given as null with length 0, has the same result as an empty one.
    EXPECT_EQ(kpdlp_charset_label(nullptr, 0), KPDLP_CHARSET_NONE);
}

// Repeats whole parses under failing allocations. Each run must end either in KPDLP_E_OOM or in
// the complete result, and must leave nothing allocated.
TEST(General, EveryAllocationFailureEndsCleanly)
{
    // Without the hook no allocation could be made to fail, so the test is skipped instead of
    // passing without having tested anything.
    if (!kptest::alloc_hook_available())
        GTEST_SKIP() << "the sanitizer owns malloc";
    // The pages are chosen to go different ways through the parser: a table with escaped names,
    // JSON with an escape, XML with entities (1&#50; reads as 12), an empty folder and names
    // converted from Latin-1.
    const struct {
        std::string html;
        // The number of entries an undisturbed parse gives; 0 for the empty folder.
        size_t count;
    } pages[] = {
        {page("<table><tr><td><a href=\"a%20b\">a b</a></td><td>2024-01-15 10:30</td><td>&nbsp;12</td>"
              "</tr><tr><td><a href=\"q?x\">q?x</a></td><td>2024-01-15 10:30</td><td>1.2K</td></tr>"
              "</table>"),
         2},
        {R"({"files":[{"name":"a \u00e9","size":"12","mtime":1705314600},{"name":"b","modified":"2024-01-15"}]})", 2},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><list><file size=\"1&#50;\" mtime=\"2024-01-15T10:30:00Z\">a "
         "&amp; b</file><entry><name>c</name><size>3</size></entry></list>",
         2},
        {"<html><head><title>Index of /d/</title></head><body><ul><li><a href=\"&#47;\">..</a></li></ul></body>"
         "</html>",
         0},
        {"<html><head><meta charset=\"latin1\"></head><body><ul><li><a href=\"caf%E9\">caf</a></li><li><a "
         "href=\"b\xE9/\">b</a></li></ul></body></html>",
         2},
    };
    for (const auto &[html, want] : pages) {
        // Declared outside the two lambdas because the first one sets them and the second one
        // judges them after the run.
        int rc = 0;
        size_t count = 0;
        long runs = kptest::each_alloc_failure(
            [&] {
                // A fresh listing for each run, so that nothing left by a failed parse reaches the
                // next one.
                kpdlp_listing l{};
                rc = kpdlp_parse(html.data(), html.size(), "http://h/d/", nullptr, &l);
                // Copied before the release, since the listing must not be read after kpdlp_free.
                count = l.count;
                // Called even when the parse has failed. The leak count then covers the parse and
                // its release together, and a partly built listing has to be released as well.
                kpdlp_free(&l);
            },
            [&](long k, const kptest::AllocRun &run) {
                EXPECT_EQ(run.leaked, 0) << "k=" << k;
                // Success under a failed allocation is accepted only with the full count. KPDLP_OK
                // with fewer entries would mean that a row was lost without a word to the caller.
                EXPECT_TRUE(rc == KPDLP_E_OOM || (rc == KPDLP_OK && count == want)) << "k=" << k << " rc " << rc;
            });
        // Guards against an empty pass: if hardly any runs took place, the checks above would have
        // proved nothing.
        EXPECT_GT(runs, 3) << html;
    }
}

} // namespace
