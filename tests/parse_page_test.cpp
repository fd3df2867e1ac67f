// Parse page: a page the caller holds becomes the parse answer, through the exported kpaspnet_parse.
#include <gtest/gtest.h>

#include <string.h>

#include <yyjson.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "files.h"
#include "kpaspnet.h"
#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

// msg goes in unescaped, so it must not hold quotes or backslashes. code is the returned status,
// which kpaspnet_parse repeats in its error document.
std::string err_doc(const char *msg, int code)
{
    return std::string("{\"error\":\"") + msg + "\",\"code\":" + std::to_string(code) + "}";
}

const char *const k_nginx = "<html><head><title>Index of /d/</title></head><body><h1>Index of /d/</h1><hr><pre>"
                            "<a href=\"../\">../</a>\r\n"
                            "<a href=\"sub/\">sub/</a>         07-Jun-2021 08:09       -\r\n"
                            "<a href=\"a%20b.txt\">a b.txt</a>      15-Jan-2024 10:30    1234\r\n"
                            "</pre><hr></body></html>";

// An nginx page of n files; len_to pads it with trailing text to exactly that many bytes.
std::string nginx_page(size_t n, size_t len_to = 0)
{
    std::string s = "<h1>Index of /d/</h1><pre>";
    s.reserve(n * 64 + 64);
    char line[128];
    // The index serves as name and as size, so a single item shows which row it came from: row
    // 99999 is "f099999" with size 99999.
    for (size_t i = 0; i < n; i++) {
        snprintf(line, sizeof line, "<a href=\"f%06zu\">f%06zu</a> 15-Jan-2024 10:30 %zu\n", i, i, i);
        s += line;
    }
    s += "</pre>";
    if (len_to > s.size())
        s.append(len_to - s.size(), ' ');
    return s;
}

} // namespace

TEST(ParsePage, AnswerDocument)
{
    char out[1024];
    // The "../" row is the one skipped. Folders lose the trailing slash and get size -1,
    // "a%20b.txt" becomes "a b.txt", and listed times are read as UTC: 15-Jan-2024 10:30 gives
    // 1705314600000.
    const std::string want = "{\"op\":\"parse\",\"dialect\":\"nginx\",\"variant\":\"pre\",\"date_order\":\"ymd\","
                             "\"count\":2,\"rejected\":0,\"skipped\":1,\"items\":["
                             "{\"name\":\"sub\",\"folder\":true,\"size\":-1,\"mtime_ms\":1623053340000},"
                             "{\"name\":\"a b.txt\",\"folder\":false,\"size\":1234,\"mtime_ms\":1705314600000}]}";
    ASSERT_EQ(kpaspnet_parse(k_nginx, "http://h/d/", out, sizeof out), KPRCH_OK);
    EXPECT_EQ(std::string(out), want);
    EXPECT_EQ(std::string(kpaspnet_result_json()), want);
    EXPECT_STREQ(kpaspnet_last_error(), "");

    // the answer is delivered whole or not at all
    EXPECT_EQ(kpaspnet_parse(k_nginx, "http://h/d/", out, (int)want.size()), KPRCH_E_BUFFER);
    // out held the complete answer from the call before, so the empty string shows that the
    // failing call cleared it.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(std::string(kpaspnet_result_json()), want);
    // One byte more than the text, for the terminating NUL, is the smallest buffer that works.
    EXPECT_EQ(kpaspnet_parse(k_nginx, "http://h/d/", out, (int)want.size() + 1), KPRCH_OK);
}

TEST(ParsePage, EveryDialectAndDateOrderIsNamed)
{
    // The date order is decided for the page, not the row: 1/13/2024 can only be month first, so
    // 3/4/2024 on the same page becomes 4 March (1709510400000). Alone, 3/4/2024 fits both orders,
    // so the order is "ambiguous" and the time is -1 rather than a guess. A missing size cell
    // gives -1 too, and "1,234" is read as 1234.
    const struct {
        const char *html, *want;
    } rows[] = {
        {"<table><tr class=\"file\"><td class=\"name\"><a>x.mp3</a></td><td class=\"length\">1,234</td>"
         "<td class=\"modified\">15.01.2024 10:30:00</td></tr></table>",
         "{\"op\":\"parse\",\"dialect\":\"aspnet\",\"variant\":\"table\",\"date_order\":\"dmy\",\"count\":1,"
         "\"rejected\":0,\"skipped\":0,\"items\":[{\"name\":\"x.mp3\",\"folder\":false,\"size\":1234,"
         "\"mtime_ms\":1705314600000}]}"},
        {"<h1>Index of /d</h1><ul><li><a href=\"/\"> Parent Directory</a></li></ul>",
         "{\"op\":\"parse\",\"dialect\":\"apache\",\"variant\":\"list\",\"date_order\":\"none\",\"count\":0,"
         "\"rejected\":0,\"skipped\":1,\"items\":[]}"},
        {"<table><tr class=\"file\"><td class=\"name\"><a>y</a></td><td class=\"modified\">1/13/2024</td></tr>"
         "<tr class=\"file\"><td class=\"name\"><a>z</a></td><td class=\"modified\">3/4/2024</td></tr></table>",
         "{\"op\":\"parse\",\"dialect\":\"aspnet\",\"variant\":\"table\",\"date_order\":\"mdy\",\"count\":2,"
         "\"rejected\":0,\"skipped\":0,\"items\":[{\"name\":\"y\",\"folder\":false,\"size\":-1,"
         "\"mtime_ms\":1705104000000},{\"name\":\"z\",\"folder\":false,\"size\":-1,\"mtime_ms\":1709510400000}]}"},
        {"<table><tr class=\"file\"><td class=\"name\"><a>y</a></td><td class=\"modified\">3/4/2024</td></tr>"
         "</table>",
         "{\"op\":\"parse\",\"dialect\":\"aspnet\",\"variant\":\"table\",\"date_order\":\"ambiguous\",\"count\":1,"
         "\"rejected\":0,\"skipped\":0,\"items\":[{\"name\":\"y\",\"folder\":false,\"size\":-1,\"mtime_ms\":-1}]}"},
    };
    char out[1024];
    for (const auto &r : rows) {
        EXPECT_EQ(kpaspnet_parse(r.html, "http://h/d/", out, sizeof out), KPRCH_OK) << r.html;
        EXPECT_EQ(std::string(out), r.want);
    }
    EXPECT_STREQ(order_name(0), "none");
    EXPECT_STREQ(order_name(5), "none");
    EXPECT_STREQ(order_name(-1), "none");
}

TEST(ParsePage, Failures)
{
    // A link to a music file is not enough: this page has neither an index heading nor listing
    // rows, and must be refused instead of read as a listing.
    const std::string ordinary = "<html><head><title>Welcome</title></head><body><h1>Hello</h1>"
                                 "<p><a href=\"a.mp3\">a.mp3</a></p></body></html>";
    // A relative path, another scheme and a URL without a host are refused even though the page
    // passed with them is valid, so a bad page_url is an error of its own.
    const struct {
        const char *html, *url;
        int status;
        const char *msg;
    } rows[] = {
        {nullptr, "http://h/d/", KPRCH_E_CONFIG, "html and page_url are required"},
        {k_nginx, nullptr, KPRCH_E_CONFIG, "html and page_url are required"},
        {nullptr, nullptr, KPRCH_E_CONFIG, "html and page_url are required"},
        {k_nginx, "/music/", KPRCH_E_CONFIG, "page_url is not an absolute http(s) URL"},
        {k_nginx, "ftp://h/d/", KPRCH_E_CONFIG, "page_url is not an absolute http(s) URL"},
        {k_nginx, "http://", KPRCH_E_CONFIG, "page_url is not an absolute http(s) URL"},
        {ordinary.c_str(), "http://h/d/", KPRCH_E_PROTOCOL, "not a directory index"},
        {"", "http://h/d/", KPRCH_E_PROTOCOL, "not a directory index"},
        // rows that every reader refuses are no empty listing
        {"<table><tr class=\"file\"><td>x</td></tr></table>", "http://h/d/", KPRCH_E_PROTOCOL,
         "not a directory index: no row of the page could be read"},
    };
    char out[512];
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url ? r.url : "NULL url");
        // Filled without a terminator, so the text compared below has to be written and ended by
        // this very call.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kpaspnet_parse(r.html, r.url, out, sizeof out), r.status);
        EXPECT_EQ(std::string(out), err_doc(r.msg, r.status));
        EXPECT_STREQ(kpaspnet_last_error(), r.msg);
    }
    // a failure whose document does not fit keeps its own status
    EXPECT_EQ(kpaspnet_parse(ordinary.c_str(), "http://h/d/", out, 1), KPRCH_E_PROTOCOL);
    // One byte holds only the terminator. Unlike a good answer that does not fit, the status is
    // still the parse error and not KPRCH_E_BUFFER.
    EXPECT_STREQ(out, "");
}

TEST(ParsePage, PageSizeLimit)
{
    // 16 MiB, or 16 * 1024 * 1024 bytes, and inclusive: a page of exactly this length parses, and
    // one more byte is refused.
    const size_t limit = 16777216;
    std::string page = nginx_page(3, limit);
    ASSERT_EQ(page.size(), limit);
    std::vector<char> out(4096);
    EXPECT_EQ(kpaspnet_parse(page.c_str(), "http://h/d/", out.data(), (int)out.size()), KPRCH_OK);
    EXPECT_NE(std::string(out.data()).find("\"count\":3"), std::string::npos);
    page += ' ';
    EXPECT_EQ(kpaspnet_parse(page.c_str(), "http://h/d/", out.data(), (int)out.size()), KPRCH_E_PROTOCOL);
    EXPECT_EQ(std::string(out.data()), err_doc("page too large", -5));
    EXPECT_STREQ(kpaspnet_last_error(), "page too large");
}

TEST(ParsePage, EntryLimit)
{
    std::vector<char> out(16 << 20);
    std::string page = nginx_page(100000);
    ASSERT_EQ(kpaspnet_parse(page.c_str(), "http://h/d/", out.data(), (int)out.size()), KPRCH_OK);
    std::string doc(out.data());
    EXPECT_NE(doc.find("\"count\":100000,"), std::string::npos);
    // Matching up to the closing brackets shows that the last row is also the last item, so the
    // list was not cut short.
    EXPECT_NE(doc.find("{\"name\":\"f099999\",\"folder\":false,\"size\":99999,\"mtime_ms\":1705314600000}]}"),
              std::string::npos);

    // At about 5.4 MB the page is well below the length limit, so the refusal comes from the one
    // extra row.
    page = nginx_page(100001);
    EXPECT_EQ(kpaspnet_parse(page.c_str(), "http://h/d/", out.data(), (int)out.size()), KPRCH_E_PROTOCOL);
    EXPECT_EQ(std::string(out.data()), err_doc("more than 100000 entries", -5));
}

namespace {

using kptest::read_file;

// The members both answers share: the page's metadata and every item's name, folder flag, size and time.
std::string shared_view(const std::string &doc)
{
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    if (!d)
        return "unreadable: " + doc;
    yyjson_val *root = yyjson_doc_get_root(d);
    std::string v;
    for (const char *k : {"dialect", "variant", "date_order"}) {
        // A name missing from both documents would otherwise compare as equal, so it leaves a mark
        // that the test looks for in the listing's view.
        const char *s = yyjson_get_str(yyjson_obj_get(root, k));
        v += k;
        v += '=';
        v += s ? s : "\x01"; // no name holds a control byte
        v += ' ';
    }
    for (const char *k : {"count", "rejected", "skipped"}) {
        v += k;
        v += '=';
        v += std::to_string(yyjson_get_sint(yyjson_obj_get(root, k)));
        v += ' ';
    }
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(yyjson_obj_get(root, "items"), i, n, it)
    {
        // The line break comes before each item, so a view holds one only if the document had
        // items; the test uses that to rule out comparing two empty lists.
        v += '\n';
        v += yyjson_get_str(yyjson_obj_get(it, "name"));
        v += yyjson_get_bool(yyjson_obj_get(it, "folder")) ? " dir " : " file ";
        v += std::to_string(yyjson_get_sint(yyjson_obj_get(it, "size")));
        v += ' ';
        v += std::to_string(yyjson_get_sint(yyjson_obj_get(it, "mtime_ms")));
    }
    // The strings yyjson returns belong to d, so it is freed only after they have been copied into
    // v.
    yyjson_doc_free(d);
    return v;
}

} // namespace

TEST(ParsePage, SameEntriesAsTheFolderListing)
{
    const std::string fix = KPTEST_FIXTURES;
    // One saved page for each of the nginx, Apache and ASP.NET layouts. The URL is the key under
    // which the page is scripted in the fake; nothing is fetched from these addresses.
    const struct {
        const char *file, *url;
    } pages[] = {
        {"/pages/nginx-default/tricky.html", "http://127.0.0.1:18080/tricky/"},
        {"/pages/apache-table/dates.html", "http://127.0.0.1:18090/dates/"},
        {"/pages/apache-pre/sizes.html", "http://127.0.0.1:18091/sizes/"},
        {"/pages/apache-list/root.html", "http://127.0.0.1:18092/"},
        {"/aspnet/aspnet-en-GB.html", "http://127.0.0.1:5000/media/%C3%9Cn%C3%AF%20%26%20co/"},
    };
    ASSERT_EQ(kpaspnet_use_fake(), KPRCH_OK);
    std::vector<char> out(1 << 20);
    for (const auto &pg : pages) {
        SCOPED_TRACE(pg.file);
        std::string body = read_file(fix + pg.file);
        kpaspnet_fake_reset();
        ASSERT_EQ(kpaspnet_fake_set(pg.url, 200, "Content-Type: text/html", body.c_str()), KPRCH_OK);
        std::string settings = std::string("{\"URL\":\"") + pg.url + "\"}";
        ASSERT_EQ(kpaspnet_list(settings.c_str(), "", out.data(), (int)out.size()), KPRCH_OK) << out.data();
        // Copied at once, because the parse that follows puts its own document in the place
        // kpaspnet_result_json() reads.
        std::string listed = kpaspnet_result_json();
        ASSERT_EQ(kpaspnet_parse(body.c_str(), pg.url, out.data(), (int)out.size()), KPRCH_OK);
        std::string want = shared_view(listed);
        EXPECT_EQ(want.find('\x01'), std::string::npos) << want; // the listing carries every member
        EXPECT_NE(want.find('\n'), std::string::npos) << want;
        EXPECT_EQ(shared_view(out.data()), want);
    }
    kpaspnet_fake_reset();
    // The transport choice outlives the test, so curl is put back for those that run later in the
    // process.
    kpaspnet_use_curl();
}

TEST(ParsePage, EveryAllocationFailureEndsCleanly)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // One page for each layout: nginx, ASP.NET table, and Apache table, pre and list, so that the
    // failures reach the allocations of each reader. The ASP.NET page also holds character
    // references, which adds their decoding to the paths covered.
    const char *const pages[] = {
        k_nginx,
        "<section id=\"main\"><table id=\"index\"><tr class=\"directory\"><td class=\"name\"><a>A &amp; B/</a>"
        "</td><td></td><td class=\"modified\">1/15/2024 10:30:00&#x202F;AM &#x2B;00:00</td></tr>"
        "<tr class=\"file\"><td class=\"name\"><a>x.mp3</a></td><td class=\"length\">1,234</td>"
        "<td class=\"modified\">1/15/2024 10:30:00&#x202F;AM &#x2B;00:00</td></tr></table></section>",
        "<title>Index of /d</title><table><tr><th><img alt=\"[ICO]\"></th><th><a href=\"?C=N;O=D\">Name</a></th>"
        "<th><a href=\"?C=M;O=A\">Last modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th></tr>"
        "<tr><td><img alt=\"[DIR]\"></td><td><a href=\"/\">Parent Directory</a></td><td></td><td>-</td></tr>"
        "<tr><td></td><td><a href=\"a%20b.mp3\">a b.mp3</a></td><td>2020-02-02 02:02</td><td>100</td></tr></table>",
        "<title>Index of /d</title><pre><img alt=\"Icon \"> <a href=\"?C=N;O=D\">Name</a> "
        "<a href=\"?C=M;O=A\">Last modified</a> <a href=\"?C=S;O=A\">Size</a><hr>"
        "<a href=\"f.txt\">f.txt</a>  2020-02-02 02:02  100\n</pre>",
        "<h1>Index of /d</h1><ul><li><a href=\"/\"> Parent Directory</a></li><li><a href=\"e%C3%A9\"> e</a></li>"
        "</ul>",
    };
    (void)kpaspnet_last_error(); // the per-thread record is made on first use, outside the window
    static char out[4096];
    static char want[4096];
    for (const char *html : pages) {
        SCOPED_TRACE(html);
        ASSERT_EQ(kpaspnet_parse(html, "http://h/d/", want, sizeof want), KPRCH_OK);
        kpaspnet_channel_drop();
        int status = 0;
        // Running out of memory is reported under the protocol status, hence -5 here and
        // KPRCH_E_PROTOCOL in the check below.
        const std::string oom = err_doc("out of memory", -5);
        // The first function is run again and again with the k-th allocation made to fail; the
        // second judges that run through status and out, which both capture by reference.
        long runs = kptest::each_alloc_failure(
            [&] {
                status = kpaspnet_parse_page(html, "http://h/d/", out, sizeof out);
                // The kept answer has to be released inside the measured run, or it would be
                // counted as leaked.
                kpaspnet_channel_drop();
            },
            [&](long k, const kptest::AllocRun &run) {
                EXPECT_EQ(run.leaked, 0) << "k=" << k;
                if (status == KPRCH_OK)
                    EXPECT_STREQ(out, want) << "k=" << k; // never a document with parts left out
                else {
                    EXPECT_EQ(status, KPRCH_E_PROTOCOL) << "k=" << k;
                    // Memory can also run out for the error document itself; out must then be an
                    // empty string, not half of a document.
                    EXPECT_TRUE(out == oom || out[0] == '\0') << "k=" << k << ": " << out;
                }
            });
        // Without a minimum number of runs, the checks above would pass even if no allocation had
        // been made to fail.
        EXPECT_GT(runs, 5);
    }
}
