// Validate through the scripted transport: probe verdicts, the probe file, the URL rewrite rule, the
// generated ID and the date order to store.
#include "ops_common.h"

#include <set>

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

using namespace ops;

// The ID is present, so validation has none to generate and the answer is the fixed text
// {"RuntimeType":"ASPNET"}; FreshIdWhenTheSettingsHaveNone covers settings without one.
const char kWithId[] = "{\"URL\":\"http://h.test/m/\",\"ID\":\"src-1\"}";
const char kBase[] = "http://h.test/m/";
const char kFile[] = "http://h.test/m/a%20b.mp3";

Res validate(const char *settings = kWithId, int cap = 1 << 20)
{
    return call([&](char *out, int n) { return kpaspnet_validate(settings, out, n); }, cap);
}

std::string root_page()
{
    // The folder and the zero-byte file come before the real candidate, so tests on this page also
    // need the probe choice to step over both rows and land on "a b.mp3".
    return nginx_page(
        "/m/", {dir_row("d/", "d/"), file_row("empty.bin", "empty.bin", 0), file_row("a%20b.mp3", "a b.mp3", 4321)});
}

Meta root_meta()
{
    Meta m;
    m.final_url = kBase;
    m.count = 3;
    m.index_of = "/m/";
    return m;
}

std::string report(const Meta &m, bool rewritten, const std::string &range, const std::string &settings)
{
    // Compared as exact text, so member order matters. range and settings are pasted in raw and
    // must already be complete JSON objects; settings is the same text the caller receives as its
    // answer.
    return "{\"op\":\"validate\",\"code\":0," + m.json() + ",\"url_rewritten\":" + (rewritten ? "true" : "false") +
           ",\"range\":" + range + ",\"settings\":" + settings + "}";
}

TEST(Validate, ProbeVerdicts)
{
    const std::string ignored = "the server ignores Range: seeking will re-download from byte 0";
    const std::string bad206 = "206 without a usable Content-Range";
    struct {
        int code;
        const char *headers;
        // True makes the transfer itself fail, so code and headers go unread and the report shows
        // http 0.
        bool fail;
        std::string range;
    } rows[] = {
        {206, "Content-Range: bytes 0-0/1234", false,
         "{\"verdict\":\"verified\",\"file\":\"a b.mp3\",\"http\":206,\"size\":1234}"},
        {206, "Content-Range: bytes 0-0/*", false,
         "{\"verdict\":\"verified\",\"file\":\"a b.mp3\",\"http\":206,\"size\":-1}"},
        // Accept-Ranges plays no part.
        {206, "Content-Range: bytes 0-0/9\nAccept-Ranges: none", false,
         "{\"verdict\":\"verified\",\"file\":\"a b.mp3\",\"http\":206,\"size\":9}"},
        {206, nullptr, false,
         "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":206,\"size\":-1,\"note\":\"" + bad206 + "\"}"},
        {206, "Content-Range: bytes 5-5/1234", false,
         "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":206,\"size\":-1,\"note\":\"" + bad206 + "\"}"},
        {206, "Content-Range: bytes 0-/1234", false,
         "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":206,\"size\":-1,\"note\":\"" + bad206 + "\"}"},
        {200, "Content-Length: 1234\nAccept-Ranges: bytes", false,
         "{\"verdict\":\"ignored\",\"file\":\"a b.mp3\",\"http\":200,\"size\":1234,\"note\":\"" + ignored + "\"}"},
        {200, nullptr, false,
         "{\"verdict\":\"ignored\",\"file\":\"a b.mp3\",\"http\":200,\"size\":-1,\"note\":\"" + ignored + "\"}"},
        {416, nullptr, false,
         "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":416,\"size\":-1,\"note\":\"HTTP 416\"}"},
        {404, nullptr, false,
         "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":404,\"size\":-1,\"note\":\"HTTP 404\"}"},
        {0, nullptr, true,
         "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":0,\"size\":-1,\"note\":\"GET "
         "http://h.test/m/a%20b.mp3: connection reset\"}"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.range);
        fake_fresh();
        route(kBase, 200, "", root_page());
        if (r.fail)
            ASSERT_EQ(kpaspnet_fake_fail(kFile, "connection reset"), 0);
        else
            ASSERT_EQ(kpaspnet_fake_set(kFile, r.code, r.headers, "x"), 0);
        Res res = validate();
        // A failed or ignored probe is no validation error: the status stays 0 and the verdict
        // shows only in the report, while the answer to store is the same for each row.
        ASSERT_EQ(res.rc, 0) << res.err;
        EXPECT_EQ(res.out, "{\"RuntimeType\":\"ASPNET\"}");
        EXPECT_EQ(res.full, report(root_meta(), false, r.range, "{\"RuntimeType\":\"ASPNET\"}"));
        EXPECT_STREQ(kpaspnet_fake_last_request(kFile), "{\"calls\":1,\"range\":\"bytes=0-0\",\"auth\":false}");
    }
}

TEST(Validate, LongProbeFailureIsStillReported)
{
    // The fetch cuts its message by bytes, here inside an "é": the note keeps the whole characters, so
    // the report stays writable and the status stays 0.
    std::string reason = "x";
    // The text before the first "é" is 32 bytes: 31 for "GET", the URL and the colon with its
    // spaces, then the "x". Each "é" takes two bytes, so they start at even offsets and an odd cut
    // splits one; without the "x" that cut would fall between characters.
    for (int i = 0; i < 150; i++)
        reason += "\xC3\xA9";
    fake_fresh();
    route(kBase, 200, "", root_page());
    ASSERT_EQ(kpaspnet_fake_fail(kFile, reason.c_str()), 0);
    Res r = validate();
    ASSERT_EQ(r.rc, 0) << r.err;
    // 254 bytes are 32 bytes of ASCII and 111 whole "é" (32 + 222), so the expected text is valid
    // UTF-8.
    std::string note = ("GET http://h.test/m/a%20b.mp3: " + reason).substr(0, 254);
    EXPECT_EQ(r.full,
              report(root_meta(), false,
                     "{\"verdict\":\"failed\",\"file\":\"a b.mp3\",\"http\":0,\"size\":-1,\"note\":\"" + note + "\"}",
                     "{\"RuntimeType\":\"ASPNET\"}"));
}

TEST(Validate, ProbeFileChoice)
{
    fake_fresh();
    // Folders and empty files are passed over; a file of unknown size qualifies; the name is encoded
    // in the probe URL and shown as it is in the report.
    route(kBase, 200, "",
          nginx_page("/m/", {dir_row("d/", "d/"),
                             file_row("e", "e", 0),
                             {"%C3%A9%20x.mp3", "\xC3\xA9 x.mp3", "-"},
                             file_row("z", "z", 5)}));
    // The listing shows "-" for this file's size, so the 77 in the report can only come from the
    // probe's Content-Range.
    route("http://h.test/m/%C3%A9%20x.mp3", 206, "Content-Range: bytes 0-0/77", "x");
    Res r = validate();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(
        r.full.find(",\"range\":{\"verdict\":\"verified\",\"file\":\"\xC3\xA9 x.mp3\",\"http\":206,\"size\":77},"),
        std::string::npos)
        << r.full;
    EXPECT_EQ(kpaspnet_fake_calls("http://h.test/m/z"), 0);

    // Only folders and empty files: no probe at all.
    fake_fresh();
    route(kBase, 200, "", nginx_page("/m/", {dir_row("d/", "d/"), file_row("e", "e", 0)}));
    r = validate();
    ASSERT_EQ(r.rc, 0) << r.err;
    Meta m = root_meta();
    m.count = 2;
    // With nothing to probe, the range object has no "file" member, and http 0 and size -1 stand
    // for no reply. Validation still succeeds.
    EXPECT_EQ(r.full, report(m, false,
                             "{\"verdict\":\"no-file\",\"http\":0,\"size\":-1,\"note\":\"the root lists no file to "
                             "probe\"}",
                             "{\"RuntimeType\":\"ASPNET\"}"));
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 1);
}

TEST(Validate, V1TransportCannotProbe)
{
    fake_fresh();
    route(kBase, 200, "", root_page());
    korvalin_io v1 = *kpaspnet_io_fake();
    v1.ctx = &v1; // not the built-in pair, nothing bound
    char out[1024];
    // The transport is passed in through the handler table here, which kpaspnet_validate has no
    // parameter for, so the result is checked through out and kpaspnet_result_json() instead of a
    // Res.
    ASSERT_EQ(kprch_get()->validate(&v1, kWithId, out, sizeof out), 0);
    EXPECT_STREQ(out, "{\"RuntimeType\":\"ASPNET\"}");
    Meta m = root_meta();
    m.redirects = -1;
    m.transport = "korvalin_io";
    // The probe file is still chosen and named, but the verdict is unverified, not failed, and no
    // request is spent on it.
    EXPECT_EQ(std::string(kpaspnet_result_json()),
              report(m, false,
                     "{\"verdict\":\"unverified\",\"file\":\"a b.mp3\",\"http\":0,\"size\":-1,\"note\":\"korvalin_io "
                     "v1 carries no Range header\"}",
                     "{\"RuntimeType\":\"ASPNET\"}"));
    EXPECT_EQ(kpaspnet_fake_calls(kFile), 0);
}

TEST(Validate, UrlRewriteRule)
{
    struct Hop {
        std::string url;
        int code;
        std::string location;
    };
    // A rewrite needs 301 or 308 at each hop, the same host with no new explicit port, a different
    // directory and no credentials in the URL. Going from http to https on the same host is
    // allowed. One temporary hop is enough to block it: 301 then 302 leaves the URL alone.
    struct {
        const char *name;
        std::string settings;
        std::vector<Hop> hops; // the last URL answers with the listing
        std::string final_dir;
        bool rewrite;
    } rows[] = {
        {"301 same host", kWithId, {{kBase, 301, "/n/"}, {"http://h.test/n/", 0, ""}}, "http://h.test/n/", true},
        {"308 same host", kWithId, {{kBase, 308, "/n/"}, {"http://h.test/n/", 0, ""}}, "http://h.test/n/", true},
        {"301 then 308",
         kWithId,
         {{kBase, 301, "/k/"}, {"http://h.test/k/", 308, "/n/"}, {"http://h.test/n/", 0, ""}},
         "http://h.test/n/",
         true},
        {"https upgrade",
         kWithId,
         {{kBase, 301, "https://h.test/n/"}, {"https://h.test/n/", 0, ""}},
         "https://h.test/n/",
         true},
        {"302", kWithId, {{kBase, 302, "/n/"}, {"http://h.test/n/", 0, ""}}, "http://h.test/n/", false},
        {"307", kWithId, {{kBase, 307, "/n/"}, {"http://h.test/n/", 0, ""}}, "http://h.test/n/", false},
        {"301 then 302",
         kWithId,
         {{kBase, 301, "/k/"}, {"http://h.test/k/", 302, "/n/"}, {"http://h.test/n/", 0, ""}},
         "http://h.test/n/",
         false},
        {"other host",
         kWithId,
         {{kBase, 301, "http://o.test/n/"}, {"http://o.test/n/", 0, ""}},
         "http://o.test/n/",
         false},
        {"other port",
         kWithId,
         {{kBase, 301, "http://h.test:81/n/"}, {"http://h.test:81/n/", 0, ""}},
         "http://h.test:81/n/",
         false},
        {"same directory", kWithId, {{kBase, 301, "/m/?sort=1"}, {"http://h.test/m/?sort=1", 0, ""}}, kBase, false},
        {"credentials",
         "{\"URL\":\"http://u:p@h.test/m/\",\"ID\":\"src-1\"}",
         {{kBase, 301, "/n/"}, {"http://h.test/n/", 0, ""}},
         "http://h.test/n/",
         false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        fake_fresh();
        // The listing has one folder and no file, so no probe follows and the scripted chain is
        // the whole traffic. Its heading says "/m/" wherever it is served, which is why index_of
        // below stays "/m/" for a final URL in "/n/".
        for (const Hop &h : r.hops)
            if (h.code)
                route(h.url, h.code, "Location: " + h.location, "");
            else
                route(h.url, 200, "", nginx_page("/m/", {dir_row("d/", "d/")}));
        // In the credentials row the request still matches kBase, so the user and password are not
        // part of the URL that the fake looks up.
        Res res = validate(r.settings.c_str());
        ASSERT_EQ(res.rc, 0) << res.err;
        std::string answer =
            r.rewrite ? "{\"RuntimeType\":\"ASPNET\",\"URL\":\"" + r.final_dir + "\"}" : "{\"RuntimeType\":\"ASPNET\"}";
        EXPECT_EQ(res.out, answer);
        Meta m;
        m.final_url = r.hops.back().url;
        // The report hides the content of a query: for "/m/?sort=1" the text after the "?" is
        // replaced, and the expected URL has to follow.
        if (size_t q = m.final_url.find('?'); q != std::string::npos)
            m.final_url = m.final_url.substr(0, q) + "?<redacted>";
        // hops counts URLs, not redirects: the three entries of "301 then 308" mean two redirects.
        m.redirects = (int)r.hops.size() - 1;
        m.count = 1;
        m.date_order = "ymd";
        m.index_of = "/m/";
        EXPECT_EQ(
            res.full,
            report(m, r.rewrite,
                   "{\"verdict\":\"no-file\",\"http\":0,\"size\":-1,\"note\":\"the root lists no file to probe\"}",
                   answer));
    }
}

TEST(Validate, FreshIdWhenTheSettingsHaveNone)
{
    std::set<std::string> seen;
    // The first and last settings are identical, yet four distinct IDs are required below, so an
    // ID must be drawn per call and not derived from the settings. An ID that is no string, such
    // as 3, is replaced like a missing one.
    for (const char *settings : {"{\"URL\":\"http://h.test/m/\"}", "{\"URL\":\"http://h.test/m/\",\"ID\":\"\"}",
                                 "{\"URL\":\"http://h.test/m/\",\"ID\":3}", "{\"URL\":\"http://h.test/m/\"}"}) {
        SCOPED_TRACE(settings);
        fake_fresh();
        route(kBase, 200, "", nginx_page("/m/", {}));
        Res r = validate(settings);
        ASSERT_EQ(r.rc, 0) << r.err;
        std::string id = answer_id(r.out);
        EXPECT_TRUE(is_uuid4(id)) << r.out;
        seen.insert(id);
        // The report must repeat the ID handed out in the answer; a second one generated for the
        // report would fail here.
        EXPECT_NE(r.full.find(",\"settings\":" + r.out + "}"), std::string::npos);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Validate, DateOrderToStore)
{
    // ASP.NET pages with numeric day/month dates.
    const std::string dmy = aspnet_page("/m/", {{"a.mp3", "1", "29/02/2024 00:00:00"}});
    // 13 cannot be a month, so this date reads only as month first, just as 29/02 above reads only
    // as day first. On the next page 04/07 fits both orders and settles nothing.
    const std::string mdy = aspnet_page("/m/", {{"a.mp3", "1", "07/13/2024 00:00:00"}});
    const std::string open = aspnet_page("/m/", {{"a.mp3", "1", "04/07/2024 12:00:00"}});
    struct {
        const char *settings;
        const std::string *page;
        const char *answer, *order;
        // Tells an order taken from the settings hint from one the page proved; a hint that the
        // page overrules is reported as false.
        bool hinted;
    } rows[] = {
        {kWithId, &dmy, "{\"RuntimeType\":\"ASPNET\",\"DateOrder\":\"dmy\"}", "dmy", false},
        {kWithId, &mdy, "{\"RuntimeType\":\"ASPNET\",\"DateOrder\":\"mdy\"}", "mdy", false},
        {kWithId, &open, "{\"RuntimeType\":\"ASPNET\"}", "ambiguous", false},
        // The hint settled the order: nothing new to store.
        {"{\"URL\":\"http://h.test/m/\",\"ID\":\"src-1\",\"DateOrder\":\"dmy\"}", &open, "{\"RuntimeType\":\"ASPNET\"}",
         "dmy", true},
        // The page's own evidence wins over a hint and is stored.
        {"{\"URL\":\"http://h.test/m/\",\"ID\":\"src-1\",\"DateOrder\":\"mdy\"}", &dmy,
         "{\"RuntimeType\":\"ASPNET\",\"DateOrder\":\"dmy\"}", "dmy", false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.settings) + " " + r.order);
        fake_fresh();
        route(kBase, 200, "", *r.page);
        route("http://h.test/m/a.mp3", 206, "Content-Range: bytes 0-0/1", "x");
        Res res = validate(r.settings);
        ASSERT_EQ(res.rc, 0) << res.err;
        EXPECT_EQ(res.out, r.answer);
        std::string expect = std::string("\"dialect\":\"aspnet\",\"variant\":\"table\",\"date_order\":\"") + r.order +
                             "\",\"date_hinted\":" + (r.hinted ? "true" : "false") + ",";
        EXPECT_NE(res.full.find(expect), std::string::npos) << res.full;
    }
}

TEST(Validate, Failures)
{
    fake_fresh();
    Res r = validate("{\"URL\":\"gopher://h/\"}");
    EXPECT_EQ(r.rc, KPRCH_E_CONFIG);
    // On failure the caller's buffer gets the error document in place of the settings, and its
    // code repeats the returned status.
    EXPECT_EQ(r.out, error_doc("URL must start with http:// or https://", -8));
    char out[256];
    // A null transport cannot be passed to kpaspnet_validate, so the handler is called directly.
    // The error document reaches the caller's buffer on this path too.
    EXPECT_EQ(kpabi::h_validate(nullptr, kWithId, out, sizeof out), KPRCH_E_CONFIG);
    EXPECT_STREQ(out, error_doc("no korvalin_io transport", -8).c_str());
    route(kBase, 401, "", "no");
    r = validate();
    EXPECT_EQ(r.rc, KPRCH_E_AUTH);
    EXPECT_EQ(r.out, error_doc("GET http://h.test/m/: HTTP 401", -1));
    EXPECT_EQ(r.full, r.out);
}

TEST(Validate, BufferTooSmallKeepsTheReport)
{
    fake_fresh();
    route(kBase, 200, "", root_page());
    route(kFile, 206, "Content-Range: bytes 0-0/4321", "x");
    Res whole = validate();
    ASSERT_EQ(whole.rc, 0);
    Res r = validate(kWithId, 0);
    EXPECT_EQ(r.rc, KPRCH_E_BUFFER);
    // {"RuntimeType":"ASPNET"} has 24 characters and the terminating NUL makes 25. The size asked
    // for is that of the answer, not of the longer report.
    EXPECT_EQ(r.err, "output buffer too small: 25 bytes needed");
    EXPECT_EQ(r.full, whole.full);
    EXPECT_EQ(r.full,
              report(root_meta(), false, "{\"verdict\":\"verified\",\"file\":\"a b.mp3\",\"http\":206,\"size\":4321}",
                     "{\"RuntimeType\":\"ASPNET\"}"));
}

} // namespace
