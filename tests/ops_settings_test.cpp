// Settings, listing-page retrieval and the page description, through the scripted transport.
#include "ops_common.h"

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

using namespace ops;

const char kMissing[] = "settings key URL is missing (the ASPNET source needs the directory URL)";
const char kNotObject[] = "settings are not a JSON object";

TEST(LoadCfg, Table)
{
    struct {
        const char *json;
        int rc;
        const char *err; // "" for success
        int has_id, hint;
        const char *base;
    } rows[] = {
        {"{\"URL\":\"http://h.test/m/\",\"DateOrder\":\"mdy\"}", 0, "", 0, KPDLP_DATE_MDY, "http://h.test/m/"},
        {"{\"URL\":\"http://h.test/m\",\"DateOrder\":\"dmy\",\"ID\":\"x\"}", 0, "", 1, KPDLP_DATE_DMY,
         "http://h.test/m/"},
        {"{\"URL\":\"http://h.test/\",\"ID\":\"\"}", 0, "", 0, 0, "http://h.test/"},
        {"{\"URL\":\"http://h.test/\",\"ID\":7}", 0, "", 0, 0, "http://h.test/"},
        {"{\"URL\":\"http://h.test/\",\"DateOrder\":\"DMY\"}", 0, "", 0, 0, "http://h.test/"},
        {"{\"URL\":\"http://h.test/\",\"DateOrder\":\"ymd\"}", 0, "", 0, 0, "http://h.test/"},
        {"{\"URL\":\"http://h.test/\",\"DateOrder\":2}", 0, "", 0, 0, "http://h.test/"},
        // The first of two equal keys counts; other keys are ignored.
        {"{\"URL\":\"http://a.test/\",\"URL\":\"ftp://b/\",\"x\":[1]}", 0, "", 0, 0, "http://a.test/"},
        {"  {\"URL\":\"http://h.test/\"}\n", 0, "", 0, 0, "http://h.test/"},
        {nullptr, KPRCH_E_CONFIG, "settings JSON is NULL", 0, 0, nullptr},
        {"[]", KPRCH_E_CONFIG, kNotObject, 0, 0, nullptr},
        {"\"x\"", KPRCH_E_CONFIG, kNotObject, 0, 0, nullptr},
        {"", KPRCH_E_CONFIG, kNotObject, 0, 0, nullptr},
        {"{\"URL\":\"http://h.test/\"} x", KPRCH_E_CONFIG, kNotObject, 0, 0, nullptr},
        {"{\"URL\":\"http://h.test/\",}", KPRCH_E_CONFIG, kNotObject, 0, 0, nullptr},
        {"{\"URL\":\"http://h.test/\"/*c*/}", KPRCH_E_CONFIG, kNotObject, 0, 0, nullptr},
        {"{\"url\":\"http://h.test/\"}", KPRCH_E_CONFIG, kMissing, 0, 0, nullptr},
        {"{\"URL\":5}", KPRCH_E_CONFIG, kMissing, 0, 0, nullptr},
        // Settings fields are read before the URL is judged.
        {"{\"URL\":null,\"ID\":\"x\",\"DateOrder\":\"dmy\"}", KPRCH_E_CONFIG, kMissing, 1, KPDLP_DATE_DMY, nullptr},
        {"{\"URL\":\"\"}", KPRCH_E_CONFIG, "settings key URL is empty", 0, 0, nullptr},
        {"{\"URL\":\"ftp://h/\"}", KPRCH_E_CONFIG, "URL must start with http:// or https://", 0, 0, nullptr},
        {"{\"URL\":\"http://h/?q=1\"}", KPRCH_E_CONFIG, "URL must not carry a query string", 0, 0, nullptr},
        // Read as a C string this URL would silently lose its tail: refused like any control byte.
        {"{\"URL\":\"http://h.test/a\\u0000/b/\"}", KPRCH_E_CONFIG, "URL contains a control character", 0, 0, nullptr},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.json ? r.json : "(null)");
        cfg c;
        memset(&c, 0x5a, sizeof c);
        EXPECT_EQ(load_cfg(r.json, &c), r.rc);
        EXPECT_STREQ(c.err, r.err);
        EXPECT_EQ(c.has_id, r.has_id);
        EXPECT_EQ(c.date_hint, r.hint);
        if (r.base) {
            EXPECT_STREQ(c.root.base, r.base);
        } else {
            EXPECT_EQ(c.root.base, nullptr);
        }
        kpaspnet_root_free(&c.root);
    }
}

TEST(LoadCfg, CredentialsAndTransportContext)
{
    cfg c;
    ASSERT_EQ(load_cfg("{\"URL\":\"http://al%40ce:p%3Ass@h.test/m/\"}", &c), 0);
    EXPECT_STREQ(c.root.user, "al@ce");
    EXPECT_STREQ(c.root.pass, "p:ss");
    kpaspnet_tx tx;
    mk_tx(&tx, kpaspnet_io_fake(), &c);
    EXPECT_EQ(tx.io, kpaspnet_io_fake());
    EXPECT_EQ(tx.http, kpaspnet_http_fake());
    EXPECT_EQ(tx.user, c.root.user);
    EXPECT_EQ(tx.pass, c.root.pass);
    korvalin_io host = {nullptr, kpaspnet_io_fake()->http_get, nullptr, nullptr};
    host.ctx = &host; // another pair: nothing bound to it
    mk_tx(&tx, &host, &c);
    EXPECT_EQ(tx.http, nullptr);
    kpaspnet_root_free(&c.root);
}

/***  get_page  ***/

const char kBase[] = "http://h.test/m/";

struct PageRun {
    int rc;
    std::string msg, dir;
};

PageRun page_of(const char *url, bool ext = true, int hint = 0)
{
    kpaspnet_tx tx = {kpaspnet_io_fake(), ext ? kpaspnet_http_fake() : nullptr, nullptr, nullptr};
    page p;
    char msg[512];
    strcpy(msg, "untouched");
    PageRun r;
    r.rc = get_page(&tx, url, hint, &p, msg, sizeof msg);
    r.msg = r.rc ? msg : "";
    r.dir = r.rc ? "" : p.dir;
    page_free(&p);
    return r;
}

TEST(GetPage, StatusAndParserFailures)
{
    const std::string listing = nginx_page("/m/", {file_row("a.mp3", "a.mp3", 3)});
    const std::string plain = "<html><head><title>Hello</title></head><body><p>no listing</p></body></html>";
    struct {
        int code;
        const char *headers;
        std::string body;
        int rc;
        std::string msg;
    } rows[] = {
        {404, nullptr, "gone", KPRCH_E_NOTFOUND, "GET http://h.test/m/: HTTP 404"},
        {410, nullptr, "gone", KPRCH_E_NOTFOUND, "GET http://h.test/m/: HTTP 410"},
        {401, nullptr, "who", KPRCH_E_AUTH, "GET http://h.test/m/: HTTP 401"},
        {503, nullptr, "busy", KPRCH_E_NETWORK, "GET http://h.test/m/: HTTP 503"},
        {429, nullptr, "slow", KPRCH_E_RATE, "GET http://h.test/m/: HTTP 429"},
        // A 3xx reaches the page step only without a usable Location.
        {302, nullptr, "moved", KPRCH_E_PROTOCOL, "GET http://h.test/m/: HTTP 302 redirect was not followed"},
        {301, "Location: ", "moved", KPRCH_E_PROTOCOL, "GET http://h.test/m/: HTTP 301 redirect was not followed"},
        {200, nullptr, plain, KPRCH_E_PROTOCOL,
         "GET http://h.test/m/: HTTP 200 but the page is not a directory index (no ASP.NET, nginx or Apache "
         "listing markup)"},
        {204, nullptr, "", KPRCH_E_PROTOCOL,
         "GET http://h.test/m/: HTTP 204 but the page is not a directory index (no ASP.NET, nginx or Apache "
         "listing markup)"},
        {200, "Server: lighttpd/9", plain, KPRCH_E_PROTOCOL,
         "GET http://h.test/m/: HTTP 200 but the page is not a directory index (no ASP.NET, nginx or Apache "
         "listing markup; Server: lighttpd/9)"},
        // Rows that no reader keeps are no empty folder.
        {200, "Server: Odd\x01Server", "<table><tr class=\"file\"><td>x</td></tr></table>", KPRCH_E_PROTOCOL,
         "GET http://h.test/m/: HTTP 200 but no entry of the page could be read (aspnet table rows: 1 refused; "
         "Server: Odd?Server)"},
        // A script that opens its folders by query says so.
        {200, nullptr,
         "<ul><li><a href=\"?dir=a\">a</a></li><li><a href=\"?dir=b\">b</a></li><li><a href=\"?dir=c\">c</a></li></ul>",
         KPRCH_E_PROTOCOL,
         "GET http://h.test/m/: HTTP 200 but no entry of the page could be read (general list rows: 3 refused, 3 "
         "opened by a script's query (?dir=))"},
        {200, nullptr, listing, 0, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " " + r.body.substr(0, 20));
        fake_fresh();
        ASSERT_EQ(kpaspnet_fake_set(kBase, r.code, r.headers, r.body.c_str()), 0);
        PageRun p = page_of(kBase);
        EXPECT_EQ(p.rc, r.rc);
        EXPECT_EQ(p.msg, r.msg);
        EXPECT_EQ(kpaspnet_fake_calls(kBase), 1);
    }
}

TEST(GetPage, FetchFailures)
{
    fake_fresh();
    ASSERT_EQ(kpaspnet_fake_fail(kBase, "connection refused"), 0);
    PageRun p = page_of(kBase);
    EXPECT_EQ(p.rc, KPRCH_E_NETWORK);
    EXPECT_EQ(p.msg, "GET http://h.test/m/: connection refused");

    // The fetch cuts a long message by bytes, here inside an "é": only whole characters are kept.
    std::string reason = "xy";
    for (int i = 0; i < 150; i++)
        reason += "\xC3\xA9";
    ASSERT_EQ(kpaspnet_fake_fail(kBase, reason.c_str()), 0);
    p = page_of(kBase);
    EXPECT_EQ(p.rc, KPRCH_E_NETWORK);
    EXPECT_EQ(p.msg, ("GET http://h.test/m/: " + reason).substr(0, 254));

    // A redirect loop: the fetch refuses the sixth hop.
    fake_fresh();
    route(kBase, 302, "Location: /m/", "");
    p = page_of(kBase);
    EXPECT_EQ(p.rc, KPRCH_E_PROTOCOL);
    EXPECT_EQ(p.msg, "GET http://h.test/m/: more than 5 redirects");
    route(kBase, 301, "Location: ftp://h.test/m/", "");
    p = page_of(kBase);
    EXPECT_EQ(p.rc, KPRCH_E_PROTOCOL);
    EXPECT_EQ(p.msg, "GET http://h.test/m/: redirect to a URL that is not http(s)");
}

TEST(GetPage, RedactsUrlsInMessages)
{
    fake_fresh();
    const char url[] = "http://h.test/m/x?secret=1";
    route(url, 404, "", "gone");
    PageRun p = page_of(url);
    EXPECT_EQ(p.rc, KPRCH_E_NOTFOUND);
    EXPECT_EQ(p.msg, "GET http://h.test/m/x?<redacted>: HTTP 404");
}

TEST(GetPage, SizeAndEntryLimits)
{
    fake_fresh();
    std::string big(16777217, ' ');
    route(kBase, 200, "", big);
    PageRun p = page_of(kBase);
    EXPECT_EQ(p.rc, KPRCH_E_PROTOCOL);
    EXPECT_EQ(p.msg, "GET http://h.test/m/: the page is larger than 16 MiB");

    // 100000 entries are accepted, one more is refused.
    std::vector<Row> rows;
    for (int i = 0; i < 100000; i++)
        rows.push_back(file_row(std::to_string(i), std::to_string(i), 1));
    route(kBase, 200, "", nginx_page("/m/", rows));
    p = page_of(kBase);
    EXPECT_EQ(p.rc, 0) << p.msg;
    rows.push_back(file_row("last", "last", 1));
    route(kBase, 200, "", nginx_page("/m/", rows));
    p = page_of(kBase);
    EXPECT_EQ(p.rc, KPRCH_E_PROTOCOL);
    EXPECT_EQ(p.msg, "GET http://h.test/m/: listing rejected (more than 100000 entries)");
}

TEST(GetPage, DirectoryUrlOfTheFinalUrl)
{
    const std::string listing = nginx_page("/a/b/", {file_row("x", "x", 1)});
    struct {
        const char *location, *final_url, *dir;
    } rows[] = {
        {"/a/b/?C=M;O=A", "http://h.test/a/b/?C=M;O=A", "http://h.test/a/b/"},
        {"/a/b/?p=/x/y/", "http://h.test/a/b/?p=/x/y/", "http://h.test/a/b/"},
        {"/a/b/index.html", "http://h.test/a/b/index.html", "http://h.test/a/b/"},
        {"/a/b/#frag/x/", "http://h.test/a/b/", "http://h.test/a/b/"},
        {"https://h.test:8443/a/b/", "https://h.test:8443/a/b/", "https://h.test:8443/a/b/"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.location);
        fake_fresh();
        route(kBase, 301, std::string("Location: ") + r.location, "");
        route(r.final_url, 200, "", listing);
        PageRun p = page_of(kBase);
        EXPECT_EQ(p.rc, 0) << p.msg;
        EXPECT_EQ(p.dir, r.dir);
    }
}

TEST(GetPage, V1TransportFollowsRedirectsUnseen)
{
    fake_fresh();
    route(kBase, 301, "Location: /new/", "");
    route("http://h.test/new/", 200, "", nginx_page("/new/", {file_row("x", "x", 1)}));
    kpaspnet_tx tx = {kpaspnet_io_fake(), nullptr, nullptr, nullptr};
    page p;
    char msg[512];
    ASSERT_EQ(get_page(&tx, kBase, 0, &p, msg, sizeof msg), 0) << msg;
    // The v1 path reports neither the hop nor the final URL: the directory is the requested one.
    EXPECT_EQ(p.resp.redirects, -1);
    EXPECT_STREQ(p.dir, kBase);
    EXPECT_EQ(p.L.count, 1u);
    page_free(&p);
    page_free(nullptr);
}

/***  add_page_meta  ***/

std::string meta_json(const page *p, int via_ext)
{
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, o);
    add_page_meta(d, o, p, via_ext);
    char *t = yyjson_mut_write(d, 0, nullptr);
    std::string s = t ? t : "(null)";
    free(t);
    yyjson_mut_doc_free(d);
    return s;
}

TEST(PageMeta, MembersInOrder)
{
    page p;
    memset(&p, 0, sizeof p);
    char url[] = "http://u:pw@h.test/a/?q=1";
    p.resp.final_url = url;
    p.resp.redirects = 2;
    p.L.dialect = KPDLP_APACHE;
    p.L.variant = KPDLP_V_TABLE;
    p.L.date_order = KPDLP_DATE_DMY;
    p.L.date_hinted = 1;
    p.L.count = 3;
    p.L.rejected = 4;
    p.L.skipped = 5;
    EXPECT_EQ(meta_json(&p, 1), "{\"dialect\":\"apache\",\"variant\":\"table\",\"date_order\":\"dmy\",\"date_hinted\":"
                                "true,\"final_url\":\"http://h.test/a/?<redacted>\",\"redirects\":2,\"transport\":"
                                "\"korvalin_http\",\"count\":3,\"rejected\":4,\"skipped\":5}");
    char ip[] = "/a/";
    p.L.index_path = ip;
    p.resp.redirects = -1;
    p.L.dialect = KPDLP_UNKNOWN;
    p.L.variant = KPDLP_V_NONE;
    p.L.date_order = KPDLP_DATE_AMBIGUOUS;
    p.L.date_hinted = 0;
    EXPECT_EQ(meta_json(&p, 0), "{\"dialect\":\"unknown\",\"variant\":\"none\",\"date_order\":\"ambiguous\","
                                "\"date_hinted\":false,\"final_url\":\"http://h.test/a/?<redacted>\",\"redirects\":-1,"
                                "\"transport\":\"korvalin_io\",\"count\":3,\"rejected\":4,\"skipped\":5,\"index_of\":"
                                "\"/a/\"}");
    // Nothing happens without a document or an object.
    add_page_meta(nullptr, nullptr, &p, 0);
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = yyjson_mut_arr(d);
    add_page_meta(d, arr, &p, 0);
    EXPECT_EQ(yyjson_mut_arr_size(arr), 0u);
    yyjson_mut_doc_free(d);
}

TEST(PageMeta, LongFinalUrlIsCutOnACharacterBoundary)
{
    // 510 ASCII bytes and then "é" (2 bytes) straddling the 511-byte cut of the redacted URL.
    std::string url = "http://h.test/" + std::string(496, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9/";
    page p;
    memset(&p, 0, sizeof p);
    p.resp.final_url = url.data();
    std::string j = meta_json(&p, 1);
    ASSERT_NE(j, "(null)");
    char red[512];
    kpaspnet_redact(url.c_str(), red, sizeof red);
    ASSERT_EQ(strlen(red), 511u); // the plain cut splits the third "é"
    EXPECT_NE(j.find("\"final_url\":\"" + std::string(red, 510) + "\""), std::string::npos);
}

} // namespace
