// Throughput of kpdlp_parse on large generated listing pages, one per layout: nginx pre, Apache table,
// Apache pre and ASP.NET table, and one per server with a reader of its own (Python, Go, serve, webfs,
// mini_httpd, Twisted, Tomcat, nginx JSON and XML). The rows copy the markup of pages saved from the real servers byte
// for byte (padding, icons, CRLF line ends where the server writes them); the folder is the one the test tree's big
// folders hold: file_000000.mp3 ... with sizes i % 5000 and times 2010-01-01 + 61 s per file.
//
// Each layout runs at 10 000 and 100 000 entries; "ns_per_entry" shows whether the cost grows linearly.
#include <benchmark/benchmark.h>

#include "listing_parse.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Picks the generator in page() and serves as half of its cache key. The enum is unscoped so that
// a value converts to int inside that key without a cast. A new value needs a case in page(), or
// its page stays empty and BM_parse stops with an error.
enum Layout {
    NGINX_PRE,
    APACHE_TABLE,
    APACHE_PRE,
    ASPNET_TABLE,
    PYTHON,
    GO,
    SERVE,
    WEBFS,
    MINIHTTPD,
    TWISTED,
    TOMCAT,
    NGINX_JSON,
    NGINX_XML
};

// Kept as long long so that adding i * 61 in row() is done in 64 bits before the cast to time_t.
constexpr long long kBase = 1262304000; // 2010-01-01T00:00:00Z

// One file of the generated folder, in raw form. The page functions format size and tm in their
// own server's style, so the layouts describe the same files and their timings can be compared.
struct Row {
    char name[32];
    long long size;
    struct tm tm;
};

// Must give the same name as row() for the same i. real_page() uses it where only the name is
// needed and no size or time.
std::string row_name(int i)
{
    char b[32];
    snprintf(b, sizeof b, "file_%06d.mp3", i);
    return b;
}

// Derives everything from i, so a page is the same on each run. For i = 1 the size is 1 and the
// time 2010-01-01 00:01:01; for i = 99999 the size is 4999 and the date has reached 12 March 2010,
// so a large page covers morning and afternoon hours and more than one month.
Row row(int i)
{
    Row r;
    snprintf(r.name, sizeof r.name, "file_%06d.mp3", i);
    r.size = i % 5000;
    time_t t = (time_t)(kBase + (long long)i * 61);
    // UTC, not local time, keeps the pages independent of the machine's time zone and matches the
    // GMT, Z and +00:00 marks some layouts print.
    gmtime_r(&t, &r.tm);
    return r;
}

// Declared apart from the definition to carry the format attribute, with which the compiler checks
// the arguments against the format string. The value 1, 2 means that the format is the first
// parameter and the values start at the second.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // A formatted row has to fit here with its terminator, because vsnprintf returns the length
    // the whole text needs and that length sizes the string. The longest row templates use a few
    // hundred bytes.
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    // A negative result means a formatting error and becomes an empty string.
    return std::string(buf, n < 0 ? 0 : (size_t)n);
}

// Apache's four-character size column: "  0 ", "972 ", "1.0K", " 10K".
std::string apache_size(long long size)
{
    // Below 973 the plain number fits three digits, and the trailing blank stands where larger
    // sizes have their unit letter.
    if (size < 973)
        return fmt("%3d ", (int)size);
    // Points at the unit of the value after the next division by 1024; it moves on only when that
    // value is still too large to print.
    const char *unit = "KMGTPE";
    for (;;) {
        // The part lost by the shift, in 1024ths of the new unit. It has to be taken before size
        // is shifted, since the rounding below depends on it.
        int remain = (int)(size & 1023);
        size >>= 10;
        // Still too wide for this unit, so go one up. 1000000 becomes 976 with K, then 0 with
        // remainder 976 under M, which rounds to "1.0M".
        if (size >= 973) {
            unit++;
            continue;
        }
        // Below ten units one decimal is shown. At 9 the remainder must be under 973, because from
        // there it rounds to ten tenths and would give 10.0, one character too many; such a value
        // falls through and prints as " 10K".
        if (size < 9 || (size == 9 && remain < 973)) {
            // Turns 1024ths into tenths, rounded to nearest. 4999 is 4 K with remainder 903: (903
            // * 5 + 256) / 512 = 9, so "4.9K". 973 is 0 K with remainder 973, which gives 10
            // tenths and carries into "1.0K".
            if ((remain = (remain * 5 + 256) / 512) >= 10)
                size++, remain = 0;
            return fmt("%d.%d%c", (int)size, remain, *unit);
        }
        // From ten units up there is no decimal, so half a unit or more rounds up.
        if (remain >= 512)
            size++;
        return fmt("%3d%c", (int)size, *unit);
    }
}

std::string ymd_hm(const struct tm &tm)
{
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return b;
}

// Names go into the markup unescaped here and in the other generators, which is correct only
// because they consist of letters, digits, an underscore and a dot.
std::string nginx_page(int n)
{
    std::string p = "<html>\r\n<head><title>Index of /big/</title></head>\r\n<body>\r\n"
                    "<h1>Index of /big/</h1><hr><pre><a href=\"../\">../</a>\r\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        char date[32];
        strftime(date, sizeof date, "%d-%b-%Y %H:%M", &r.tm);
        // The padding is counted from the name's length so that the date starts in the same
        // column: a name of 15 characters gets 35 blanks.
        p +=
            fmt("<a href=\"%s\">%s</a>%*s %s %19lld\r\n", r.name, r.name, (int)(50 - strlen(r.name)), "", date, r.size);
    }
    return p + "</pre><hr></body>\r\n</html>\r\n";
}

// Besides the files, the page holds four column-sorting links and a parent row. BM_parse expects
// exactly n entries, so the parser has to leave those five links out of its count.
std::string apache_table_page(int n)
{
    std::string p =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n<html>\n"
        " <head>\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
        "  <title>Index of /big</title>\n </head>\n <body>\n<h1>Index of /big</h1>\n  <table>\n"
        "   <tr><th valign=\"top\"><img src=\"/icons/blank.gif\" alt=\"[ICO]\"></th><th><a href=\"?C=N;O=D\">Name</a>"
        "</th><th><a href=\"?C=M;O=A\">Last modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th>"
        "<th><a href=\"?C=D;O=A\">Description</a></th></tr>\n"
        "   <tr><th colspan=\"5\"><hr></th></tr>\n"
        "<tr><td valign=\"top\"><img src=\"/icons/back.gif\" alt=\"[PARENTDIR]\"></td><td><a href=\"/\">Parent "
        "Directory</a></td><td>&nbsp;</td><td align=\"right\">  - </td><td>&nbsp;</td></tr>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        p += fmt("<tr><td valign=\"top\"><img src=\"/icons/sound2.gif\" alt=\"[SND]\"></td><td><a href=\"%s\">%s</a>"
                 "</td><td align=\"right\">%s  </td><td align=\"right\">%s</td><td>&nbsp;</td></tr>\n",
                 r.name, r.name, ymd_hm(r.tm).c_str(), apache_size(r.size).c_str());
    }
    return p + "   <tr><th colspan=\"5\"><hr></th></tr>\n</table>\n</body></html>\n";
}

// The same files and cell texts as the Apache table page, but laid out by blanks inside a pre
// block, so dates and sizes have to be found by position or pattern instead of by cells.
std::string apache_pre_page(int n)
{
    std::string p =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n<html>\n"
        " <head>\n  <title>Index of /big</title>\n </head>\n <body>\n<h1>Index of /big</h1>\n"
        "<pre><img src=\"/icons/blank.gif\" alt=\"Icon \"> <a href=\"?C=N;O=D\">Name</a>                    "
        "<a href=\"?C=M;O=A\">Last modified</a>      <a href=\"?C=S;O=A\">Size</a>  <a href=\"?C=D;O=A\">Description"
        "</a><hr><img src=\"/icons/back.gif\" alt=\"[PARENTDIR]\"> <a href=\"/\">Parent Directory</a>"
        "                             -   \n";
    for (int i = 0; i < n; i++) {
        Row r = row(i); // names of 15 characters fit the 23-character name column uncut
        p += fmt("<img src=\"/icons/sound2.gif\" alt=\"[SND]\"> <a href=\"%s\">%s</a>%*s %s  %s  \n", r.name, r.name,
                 (int)(23 - strlen(r.name)), "", ymd_hm(r.tm).c_str(), apache_size(r.size).c_str());
    }
    return p + "<hr></pre>\n</body></html>\n";
}

// Puts a comma before each group of three digits counted from the right: 4999 becomes "4,999".
std::string grouped(long long v)
{
    std::string d = std::to_string(v), g;
    for (size_t i = 0; i < d.size(); i++) {
        // The test on i keeps a comma from coming first when the digit count is itself a multiple
        // of three, as in 972.
        if (i && (d.size() - i) % 3 == 0)
            g += ',';
        g += d[i];
    }
    return g;
}

// The raw string has bare LF line ends; aspnet_page() passes it through crlf() with the rest of
// the head. It puts a sizeable block of text without links ahead of the rows, which the parser has
// to get past.
const char kAspnetStyle[] = R"(<style>
    body {
        font-family: "Segoe UI", "Segoe WP", "Helvetica Neue", 'RobotoRegular', sans-serif;
        font-size: 14px;}
    header h1 {
        font-family: "Segoe UI Light", "Helvetica Neue", 'RobotoLight', "Segoe UI", "Segoe WP", sans-serif;
        font-size: 28px;
        font-weight: 100;
        margin-top: 5px;
        margin-bottom: 0px;}
    #index {
        border-collapse: separate;
        border-spacing: 0;
        margin: 0 0 20px; }
    #index th {
        vertical-align: bottom;
        padding: 10px 5px 5px 5px;
        font-weight: 400;
        color: #a0a0a0;
        text-align: center; }
    #index td { padding: 3px 10px; }
    #index th, #index td {
        border-right: 1px #ddd solid;
        border-bottom: 1px #ddd solid;
        border-left: 1px transparent solid;
        border-top: 1px transparent solid;
        box-sizing: border-box; }
    #index th:last-child, #index td:last-child {
        border-right: 1px transparent solid; }
    #index td.length, td.modified { text-align:right; }
    a { color:#1ba1e2;text-decoration:none; }
    a:hover { color:#13709e;text-decoration:underline; }
  </style>)";

// Puts a CR before each LF without looking at what precedes it, so text that already has CRLF
// would end up with two CRs. That is why the rows in aspnet_page(), written with CRLF, are
// appended without it.
std::string crlf(const std::string &s)
{
    std::string o;
    for (char ch : s) {
        if (ch == '\n')
            o += '\r';
        o += ch;
    }
    return o;
}

std::string aspnet_page(int n)
{
    std::string p = crlf(
        std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <title>Index of /big/</title>\n  ") + kAspnetStyle +
        "\n</head>\n<body>\n  <section id=\"main\">\n"
        "    <header><h1>Index of <a href=\"/\">/</a><a href=\"/big/\">big/</a></h1></header>\n"
        "    <table id=\"index\" summary=\"The list of files in the given directory.  Column headers "
        "are listed in the first row.\">\n    <thead>\n"
        "      <tr><th abbr=\"Name\">Name</th><th abbr=\"Size\">Size</th><th abbr=\"Modified\">Last "
        "Modified</th></tr>\n    </thead>\n    <tbody>\n");
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        // Hours on a 12-hour clock, where both 0 and 12 show as 12: hour 0 gives 12 AM, hour 12
        // gives 12 PM and hour 13 gives 1 PM.
        int h12 = r.tm.tm_hour % 12 ? r.tm.tm_hour % 12 : 12;
        // The time cell has character references for a narrow no-break space before AM or PM and
        // for the plus sign of the offset, so the parser must decode the text before it can read
        // the time. Row 0 reads 1/1/2010 12:00:00 AM +00:00 once decoded.
        p += fmt("      <tr class=\"file\">\r\n        <td class=\"name\"><a href=\"./%s\">%s</a></td>\r\n"
                 "        <td class=\"length\">%s</td>\r\n"
                 "        <td class=\"modified\">%d/%d/%d %d:%02d:%02d&#x202F;%s &#x2B;00:00</td>\r\n      </tr>\r\n",
                 r.name, r.name, grouped(r.size).c_str(), r.tm.tm_mon + 1, r.tm.tm_mday, r.tm.tm_year + 1900, h12,
                 r.tm.tm_min, r.tm.tm_sec, r.tm.tm_hour < 12 ? "AM" : "PM");
    }
    return p + crlf("    </tbody>\n    </table>\n  </section>\n</body>\n</html>");
}

// The result must fit 64 bytes, since strftime leaves the buffer's contents unspecified when it
// does not. The longest format used here, a weekday date ending in GMT, takes 29 characters.
std::string strf(const struct tm &tm, const char *f)
{
    char b[64];
    strftime(b, sizeof b, f, &tm);
    return b;
}

// These rows have a name and a link but no size or time, so this page measures little more than
// link handling.
std::string python_page(int n)
{
    std::string p = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<title>Directory listing for /big/</title>\n</head>\n<body>\n"
                    "<h1>Directory listing for /big/</h1>\n<hr>\n<ul>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        p += fmt("<li><a href=\"%s\">%s</a></li>\n", r.name, r.name);
    }
    return p + "</ul>\n<hr>\n</body>\n</html>\n";
}

// The barest layout: a pre block with one link per line and no title, heading or parent link, so
// little but the shape of the lines is there to recognise it by.
std::string go_page(int n)
{
    std::string p = "<pre>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        p += fmt("<a href=\"%s\">%s</a>\n", r.name, r.name);
    }
    return p + "</pre>\n";
}

// Slashes in the links are written as &#47;, so an href has to be decoded before it is resolved
// against the folder's address. The first list item links to the parent and must not count as an
// entry.
std::string serve_page(int n)
{
    std::string p = "<!DOCTYPE html><html lang=\"en\"> <head> <meta charset=\"utf-8\"> <meta name=\"viewport\" "
                    "content=\"width=device-width, initial-scale=1\"> <title>Files within root&#47;big&#47;</title> "
                    "<style>body { margin: 0; padding: 30px; background: #fff; }</style> </head> <body> <main> "
                    "<header> <h1> <i>Index of&nbsp;</i>  <a href=\"/\">root&#47;</a>  <a href=\"/big&#47;\">big&#47;"
                    "</a>  </h1> </header> <ul id=\"files\">  <li> <a href=\"&#47;\" title=\"&#47;\" "
                    "class=\"directory \">..</a> </li>  ";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        p += fmt("<li> <a href=\"&#47;big&#47;%s\" title=\"%s\" class=\"file mp3\">%s</a> </li>  ", r.name, r.name,
                 r.name);
    }
    return p + "</ul></main> </body></html>";
}

// Here the date and size stand before the link, so a reader has to keep what it saw ahead of the
// name. The dates carry no time of day. The ".." row and the link in the foot are not entries.
std::string webfs_page(int n)
{
    std::string p = "<head><title>127.0.0.1:8080/big/</title></head>\n<body bgcolor=white text=black link=darkblue "
                    "vlink=firebrick alink=red>\n<h1>listing: \n<a href=\"/\">/</a><a href=\"/big/\">big/</a></h1>"
                    "<hr noshade size=1><pre>\n<b>access      user      group     date             size  name</b>\n\n"
                    "drwxr-xr-x  root      root      Jun 07  2021    &lt;DIR&gt;  <a href=\"../\">..</a>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        p += fmt("-rw-r--r--  root      root      %s  %4lld  B  <a href=\"%s\">%s</a>\n",
                 strf(r.tm, "%b %d  %Y").c_str(), r.size, r.name, r.name);
    }
    return p + "</pre><hr noshade size=1>\n<small><a href=\"http://bytesex.org/webfs.html\">webfs/1.21</a> &nbsp; "
               "24/Dec/2026 21:35:55 GMT</small>\n";
}

std::string minihttpd_page(int n)
{
    std::string p =
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n\n<html>\n\n  <head>\n    <meta http-equiv=\"Content-type\" "
        "content=\"text/html;charset=UTF-8\">\n    <title>Index of big/</title>\n  </head>\n\n"
        "  <body bgcolor=\"#99cc99\" text=\"#000000\" link=\"#2020ff\" vlink=\"#4040cc\">\n"
        "    <h4>Index of big/</h4>\n    <pre>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        // The link text is padded to 32 characters and would be cut there if longer, so the full
        // name can be relied on only in the href. The names used here have 15 characters and stay
        // whole.
        p += fmt("<a href=\"%s\">%-32.32s</a>    %-14s %14lld\n", r.name, r.name, strf(r.tm, "%d%b%Y %H:%M").c_str(),
                 r.size);
    }
    return p + "    </pre>\n\n    <hr>\n\n    <address><a href=\"http://www.acme.com/software/mini_httpd/\">"
               "mini_httpd/1.30 26Oct2018</a></address>\n  \n  </body>\n\n</html>\n";
}

std::string twisted_page(int n)
{
    std::string p =
        "<html>\n<head>\n<title>Directory listing for /big/</title>\n<style>\n.even { background-color: "
        "#eee }\n</style>\n</head>\n\n<body>\n<h1>Directory listing for /big/</h1>\n\n<table>\n    <thead>\n"
        "        <tr>\n            <th>Filename</th>\n            <th>Size</th>\n            <th>Content "
        "type</th>\n            <th>Content encoding</th>\n        </tr>\n    </thead>\n    <tbody>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        // Whole units only, with the rest cut off: 972 gives "972B" and 4999 gives "4K".
        std::string size = r.size < 1024 ? fmt("%lldB", r.size) : fmt("%lldK", r.size / 1024);
        p += fmt("<tr class=\"%s\">\n    <td><a href=\"%s\">%s</a></td>\n    <td>%s</td>\n    <td>[audio/mpeg]</td>\n"
                 "    <td></td>\n</tr>\n",
                 i % 2 ? "even" : "odd", r.name, r.name, size.c_str());
    }
    return p + "    </tbody>\n</table>\n\n</body>\n</html>\n";
}

std::string tomcat_page(int n)
{
    std::string p =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<title>Directory Listing For [&#47;big&#47;]</title>\n"
        "</head>\n<body>\n<h1>Directory Listing For [&#47;big&#47;] &#8211; <a href=\"/\"><b>Up To [&#47;]"
        "</b></a></h1>\n<hr class=\"line\">\n<table width=\"100%\" cellspacing=\"0\" cellpadding=\"5\" "
        "align=\"center\">\n<thead>\n<tr>\n<th align=\"left\"><font size=\"+1\"><strong>Name</strong></font>"
        "</th>\n</tr>\n</thead>\n<tbody>\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        // The decimal comes from dividing the remainder by 103, which keeps it to one digit: the
        // largest remainder, 1023, gives 9, where 102 would give 10. 4999 prints as 4.8 KiB, as
        // 903 / 103 is 8. Odd rows carry a bgcolor attribute, so the row tag comes in two forms.
        p += fmt("<tr%s>\n<td align=\"left\">&nbsp;&nbsp;\n<a href=\"/big/%s\"><tt>%s</tt></a></td>\n"
                 "<td align=\"right\"><tt>%lld.%lld KiB</tt></td>\n<td align=\"right\"><tt>%s</tt></td>\n</tr>\n",
                 i % 2 ? " bgcolor=\"#eeeeee\"" : "", r.name, r.name, r.size / 1024, r.size % 1024 / 103,
                 strf(r.tm, "%a, %d %b %Y %H:%M:%S GMT").c_str());
    }
    return p + "</tbody>\n</table>\n<hr class=\"line\"><h3>Apache Tomcat/10.1.34</h3></body>\n</html>\n";
}

std::string nginx_json_page(int n)
{
    std::string p = "[\r\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        // The separator is written before a row, not after it, and left out for the first, since
        // JSON allows no comma after the last element.
        p += fmt("%s{ \"name\":\"%s\", \"type\":\"file\", \"mtime\":\"%s\", \"size\":%lld }", i ? ",\r\n" : "", r.name,
                 strf(r.tm, "%a, %d %b %Y %H:%M:%S GMT").c_str(), r.size);
    }
    return p + "\r\n]\r\n";
}

std::string nginx_xml_page(int n)
{
    std::string p = "<?xml version=\"1.0\"?>\r\n<list>\r\n";
    for (int i = 0; i < n; i++) {
        Row r = row(i);
        // The name is element text and the rest are attributes; there is no link at all.
        p += fmt("<file mtime=\"%s\" size=\"%lld\">%s</file>\r\n", strf(r.tm, "%Y-%m-%dT%H:%M:%SZ").c_str(), r.size,
                 r.name);
    }
    return p + "</list>\r\n";
}

// Builds a page on first use and keeps it, because the benchmark library may call a benchmark
// function several times while it settles the iteration count, and a page of 100 000 rows is
// costly to make. The reference stays valid as later pages are added, since std::map does not move
// its elements.
const std::string &page(Layout l, int n)
{
    static std::map<std::pair<int, int>, std::string> cache;
    std::string &p = cache[{l, n}];
    // An empty string marks a page not built yet. The generators write a head even for n = 0, so a
    // finished page is not empty.
    if (p.empty()) {
        switch (l) {
        case NGINX_PRE: p = nginx_page(n); break;
        case APACHE_TABLE: p = apache_table_page(n); break;
        case APACHE_PRE: p = apache_pre_page(n); break;
        case ASPNET_TABLE: p = aspnet_page(n); break;
        case PYTHON: p = python_page(n); break;
        case GO: p = go_page(n); break;
        case SERVE: p = serve_page(n); break;
        case WEBFS: p = webfs_page(n); break;
        case MINIHTTPD: p = minihttpd_page(n); break;
        case TWISTED: p = twisted_page(n); break;
        case TOMCAT: p = tomcat_page(n); break;
        case NGINX_JSON: p = nginx_json_page(n); break;
        case NGINX_XML: p = nginx_xml_page(n); break;
        }
    }
    return p;
}

// Times kpdlp_parse together with kpdlp_free on one generated page. The page is fetched before the
// loop and so stays out of the timing.
void BM_parse(benchmark::State &state, Layout layout, int expect_dialect)
{
    const int n = (int)state.range(0);
    const std::string &html = page(layout, n);
    const char *url = "http://127.0.0.1:8080/big/";
    kpdlp_limits lim{};
    lim.max_bytes = html.size(); // an Apache table of 100 000 rows is above the default 16 MiB
    for (auto _ : state) {
        kpdlp_listing l;
        int rc = kpdlp_parse(html.data(), html.size(), url, &lim, &l);
        // Checked in each iteration, so a parser that drops rows, counts a parent link or picks
        // another dialect reports an error instead of a misleadingly good time.
        if (rc != KPDLP_OK || l.count != (size_t)n || l.dialect != expect_dialect) {
            state.SkipWithError("page did not parse to its entries");
            kpdlp_free(&l);
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(l.entries);
        kpdlp_free(&l);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)html.size());
    state.SetItemsProcessed((int64_t)state.iterations() * n);
    state.counters["page_MB"] = (double)html.size() / 1e6;
    // Rate divides the entries handled by the elapsed time and invert turns that into seconds per
    // entry, shown with an SI suffix. Ten iterations over 100 000 entries in 0.05 s are 20 million
    // per second, hence 50n.
    state.counters["ns_per_entry"] =
        benchmark::Counter((double)state.iterations() * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/***  The readers of more servers  ***/

// A 10 000-entry page of a server's own markup: its saved root page (tests/fixtures/pages/<variant>)
// with the README.txt row repeated, the name changed to file_000000.mp3 ... in every place the row
// writes it; the rest of the saved page (head, folder rows, foot) is kept as it is.
struct RealPage {
    // Stays empty when the page could not be built; error then says why.
    std::string html;
    size_t entries = 0; // entries the page lists
    std::string error;
};

// Binary mode keeps the line ends as saved. A file that cannot be opened gives an empty string,
// which real_page() then reports as a page without a README.txt row.
std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or the loop would not end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Cuts the README.txt row out of the saved page, counts what is left by parsing it, then puts n
// renamed copies in the row's place. Only the name changes; the copies share the row's size and
// date.
RealPage real_page(const char *variant, int n)
{
    RealPage p;
    std::string page = read_all(std::string(KPBENCH_FIXTURES) + "/pages/" + variant + "/root.html");
    size_t name = page.find("README.txt");
    // A failed search hands npos on to the next step, so the single test of stop covers a missing
    // name, a missing row start and a missing row end.
    size_t start = name == std::string::npos ? name : page.rfind("<tr", name);
    size_t stop = start == std::string::npos ? start : page.find("</tr>", name);
    if (stop == std::string::npos) {
        p.error = std::string("no README.txt row in the saved page of ") + variant;
        return p;
    }
    // Steps over the five characters of "</tr>"; the loop then takes in the line break, so that
    // the copies are separated as the rows of the saved page are.
    stop += 5;
    while (stop < page.size() && (page[stop] == '\n' || page[stop] == '\r'))
        stop++;
    std::string row = page.substr(start, stop - start);
    std::string rest = page.substr(0, start) + page.substr(stop);
    kpdlp_listing l;
    // The folder rows that remain are counted by the parser itself, so the expected total needs no
    // number per server. This requires the page to be recognised as a listing without its file row
    // too.
    if (kpdlp_parse(rest.data(), rest.size(), "http://127.0.0.1:8080/", nullptr, &l) != KPDLP_OK) {
        p.error = std::string("the saved page of ") + variant + " does not parse";
        return p;
    }
    p.entries = l.count + (size_t)n;
    kpdlp_free(&l);
    p.html = page.substr(0, start);
    for (int i = 0; i < n; i++)
        p.html += replace_all(row, "README.txt", row_name(i));
    p.html += page.substr(stop);
    return p;
}

// The counterpart of BM_parse for saved markup. The page is built once per variant and kept with
// its error, so a fixture that failed is not read again on a later call.
void BM_reader(benchmark::State &state, const char *variant, int expect_dialect)
{
    static std::map<std::string, RealPage> cache;
    RealPage &page = cache[variant];
    if (page.html.empty() && page.error.empty())
        page = real_page(variant, 10000);
    if (!page.error.empty()) {
        state.SkipWithError(page.error.c_str());
        return;
    }
    // The root address, because the saved pages are of the server's root folder, while the
    // generated ones are of /big/.
    const char *url = "http://127.0.0.1:8080/";
    for (auto _ : state) {
        kpdlp_listing l;
        int rc = kpdlp_parse(page.html.data(), page.html.size(), url, nullptr, &l);
        if (rc != KPDLP_OK || l.count != page.entries || l.dialect != expect_dialect) {
            state.SkipWithError("page did not parse to its entries");
            kpdlp_free(&l);
            break;
        }
        benchmark::DoNotOptimize(l.entries);
        kpdlp_free(&l);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)page.html.size());
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)page.entries);
    state.counters["page_MB"] = (double)page.html.size() / 1e6;
}

} // namespace

// The second argument names the fixture folder and the third the dialect the parser must report.
// These take no Arg, as BM_reader fixes the number of copies itself.
BENCHMARK_CAPTURE(BM_reader, lighttpd, "lighttpd-default", KPDLP_LIGHTTPD)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_reader, caddy, "caddy", KPDLP_CADDY)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_reader, rclone, "rclone", KPDLP_RCLONE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_reader, node, "node", KPDLP_NODE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_reader, fancyindex, "nginx-fancy", KPDLP_FANCYINDEX)->Unit(benchmark::kMillisecond);
// A second fixture for the same dialect: both fancyindex pages must be reported as
// KPDLP_FANCYINDEX.
BENCHMARK_CAPTURE(BM_reader, fancyindex_noexact, "nginx-fancy-noexact", KPDLP_FANCYINDEX)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_reader, apache_xhtml, "apache-xhtml", KPDLP_APACHE)->Unit(benchmark::kMillisecond);

// Arg sets state.range(0), the number of rows. With two sizes ten times apart, linear parsing
// shows as about the same ns_per_entry for both.
BENCHMARK_CAPTURE(BM_parse, nginx_pre, NGINX_PRE, KPDLP_NGINX)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, apache_table, APACHE_TABLE, KPDLP_APACHE)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, apache_pre, APACHE_PRE, KPDLP_APACHE)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, aspnet_table, ASPNET_TABLE, KPDLP_ASPNET)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
// The servers with readers of their own, on a page of 10 000 entries of their real markup.
BENCHMARK_CAPTURE(BM_parse, python, PYTHON, KPDLP_PYTHON)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, go, GO, KPDLP_GO)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, serve, SERVE, KPDLP_SERVE)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, webfs, WEBFS, KPDLP_WEBFS)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, minihttpd, MINIHTTPD, KPDLP_MINIHTTPD)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, twisted, TWISTED, KPDLP_TWISTED)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, tomcat, TOMCAT, KPDLP_TOMCAT)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, nginx_json, NGINX_JSON, KPDLP_NGINX_JSON)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_parse, nginx_xml, NGINX_XML, KPDLP_NGINX_XML)->Arg(10000)->Unit(benchmark::kMillisecond);
