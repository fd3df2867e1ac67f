// The fetch engine over a scripted test transport: request headers, redirects, credentials across
// origins, body caps, range and length headers, messages, and every allocation failing in turn.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "fetch_script.h"
#include "kpabi.h"
#include "listing_parse.h"

using namespace kpbase;
using namespace kpops;

using fscript::Hdr;
using fscript::Route;

namespace {

// Result of one fetch, kept after the engine's buffers are gone. Take the body and the final URL
// from the two strings, because r.body and r.final_url have already been released; the numbers,
// err and charset are still read from r.
struct Fetched {
    int rc;
    kpaspnet_resp r;
    std::string body, final_url;
};

// Runs one fetch, copies what the caller needs and releases the record before returning, so a test
// never frees anything itself. The default max is 16 MiB (16777216 bytes), the page limit; probe
// tests pass 64 instead.
Fetched fetch(const kpaspnet_tx &tx, const char *url, int probe = 0, size_t max = 16777216)
{
    Fetched f;
    // Filling the record with 0x5A first means a field the engine forgets to set shows up as a
    // wild number or pointer. Zeroed memory would let a forgotten redirects or truncated pass as
    // 0.
    memset(&f.r, 0x5A, sizeof f.r);
    f.rc = kpaspnet_fetch(&tx, url, probe, max, &f.r);
    // The length comes from r.len and not from a NUL, so a body with embedded zero bytes would be
    // copied whole. With a NULL body the string stays empty.
    if (f.r.body)
        f.body.assign(f.r.body, f.r.len);
    if (f.r.final_url)
        f.final_url = f.r.final_url;
    // Checked for every fetch that goes through here: a failed one hands out neither a body nor a
    // final URL, whatever the reason.
    if (f.rc != 0) {
        EXPECT_EQ(f.r.body, nullptr);
        EXPECT_EQ(f.r.final_url, nullptr);
    }
    kpaspnet_resp_free(&f.r);
    return f;
}

// Route that answers with a Location header. It stores the pointers it is given, so both strings
// must outlive the fetches that use it. The "moved" body must never reach the result of a redirect
// that is followed.
Route redirect(const char *from, long status, const char *to)
{
    Route r{from, status};
    r.hdr[0] = Hdr{"Location", to};
    r.body = "moved";
    return r;
}

// Route whose exchange fails with rc, before any header or body is delivered. A NULL err stands
// for a transport that fails without giving a reason.
Route failing(const char *url, int rc, const char *err)
{
    Route r{url, 0};
    r.rc = rc;
    r.err = err;
    return r;
}

} // namespace

// Four different gaps give the same message: no record at all, both tables NULL, a v1 table
// without its GET function, and a NULL URL. The record must be filled in each time, as r is never
// initialised here.
TEST(Fetch, NoTransportAndV1Probe)
{
    fscript::reset(nullptr, 0);
    kpaspnet_resp r;
    EXPECT_EQ(kpaspnet_fetch(nullptr, "http://h/", 0, 100, &r), -1);
    EXPECT_STREQ(r.err, "no transport installed");
    kpaspnet_tx none{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(kpaspnet_fetch(&none, "http://h/", 0, 100, &r), -1);
    EXPECT_STREQ(r.err, "no transport installed");
    // The extension table alone is not enough: with the v1 GET function missing, the fetch is
    // refused even though fscript::http could have served it.
    korvalin_io noget{nullptr, nullptr, nullptr, nullptr};
    kpaspnet_tx t2{&noget, &fscript::http, nullptr, nullptr};
    EXPECT_EQ(kpaspnet_fetch(&t2, "http://h/", 0, 100, &r), -1);
    EXPECT_STREQ(r.err, "no transport installed");
    kpaspnet_tx ext = fscript::ext_tx();
    EXPECT_EQ(kpaspnet_fetch(&ext, nullptr, 0, 100, &r), -1);
    EXPECT_STREQ(r.err, "no transport installed");
    // A refusal still leaves defined values: a NULL body, and -1 for a range position that was not
    // received.
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(r.cr_start, -1);

    // A probe needs a Range header, which the v1 table cannot carry. The fetch gives up with -2
    // instead of downloading the whole file, and nseen at 0 shows that nothing was sent.
    kpaspnet_tx v1 = fscript::v1_tx();
    EXPECT_EQ(kpaspnet_fetch(&v1, "http://h/f", 1, 64, &r), -2);
    EXPECT_STREQ(r.err, "the transport has no request headers (korvalin_io v1): Range cannot be sent");
    EXPECT_EQ(fscript::g.nseen, 0);
    // Releasing the record of a failed fetch must work, and so must releasing NULL.
    kpaspnet_resp_free(&r);
    kpaspnet_resp_free(nullptr);
}

// Runs the same URL as a page fetch and as a probe. The two requests may differ only in the added
// Range header, which asks for a single byte.
TEST(Fetch, ExtensionRequestRecord)
{
    static const Route routes[] = {{"http://h/d/", 200, {}, "<html>"}};
    for (int probe = 0; probe < 2; probe++) {
        fscript::reset(routes);
        Fetched f = fetch(fscript::ext_tx("user", nullptr), "http://h/d/", probe, probe ? 64 : 16777216);
        ASSERT_EQ(f.rc, 0);
        EXPECT_STREQ(f.r.err, "");
        ASSERT_EQ(fscript::g.nseen, 1);
        const fscript::Seen &s = fscript::g.seen[0];
        // The struct_size the engine announces to the transport, pinned so that a change to the
        // request record does not go unnoticed.
        EXPECT_EQ(s.size, 104u);
        EXPECT_STREQ(s.method, "GET");
        EXPECT_STREQ(s.url, "http://h/d/");
        EXPECT_EQ(s.timeout, 120000);
        ASSERT_EQ(s.nhdr, probe ? 3u : 2u);
        EXPECT_STREQ(s.hdr[0], "Accept: text/html,application/xhtml+xml,*/*;q=0.8");
        EXPECT_STREQ(s.hdr[1], "User-Agent: korvalin-aspnet/1.0.0");
        if (probe) {
            EXPECT_STREQ(s.hdr[2], "Range: bytes=0-0");
        }
        EXPECT_EQ(s.has_user, 1);
        EXPECT_STREQ(s.user, "user");
        EXPECT_STREQ(s.pass, ""); // NULL password goes out as ""
        EXPECT_EQ(f.body, "<html>");
        EXPECT_EQ(f.final_url, "http://h/d/");
        EXPECT_EQ(f.r.code, 200);
        EXPECT_EQ(f.r.redirects, 0);
        EXPECT_EQ(f.r.permanent, 0);
        EXPECT_EQ(f.r.truncated, 0);
    }
    // With no user name the request must carry a NULL username, not an empty one, which is what
    // has_user tells apart.
    fscript::reset(routes);
    Fetched anon = fetch(fscript::ext_tx(), "http://h/d/");
    EXPECT_EQ(fscript::g.seen[0].has_user, 0);
}

namespace {

// One redirect scenario and its expected outcome. code and final_url are compared only when rc is
// 0, err only when it is not, so refusal rows leave the first two at 0 and NULL. requests counts
// the exchanges including the first: a chain that succeeds after five redirects makes 6.
struct ChainCase {
    const char *name;
    std::vector<Route> routes;
    const char *start;
    int rc;
    long code;
    const char *final_url;
    int redirects;
    int permanent;
    const char *err;
    int requests;
};

// Runs a case over the extension path without credentials. The script keeps a pointer into
// c.routes, so the case must stay alive until the fetch returns.
void run_chain(const ChainCase &c)
{
    SCOPED_TRACE(c.name);
    fscript::reset(c.routes.data(), c.routes.size());
    Fetched f = fetch(fscript::ext_tx(), c.start);
    EXPECT_EQ(f.rc, c.rc);
    EXPECT_EQ(fscript::g.nseen, c.requests);
    EXPECT_EQ(f.r.redirects, c.redirects);
    EXPECT_EQ(f.r.permanent, c.permanent);
    // final_url may be NULL in a refusal row, and comparing a std::string with a NULL pointer is
    // undefined, so that comparison has to stay inside this branch.
    if (c.rc == 0) {
        EXPECT_EQ(f.r.code, c.code);
        EXPECT_EQ(f.final_url, c.final_url);
        EXPECT_STREQ(f.r.err, "");
    } else {
        EXPECT_STREQ(f.r.err, c.err);
    }
}

std::vector<Route> chain(std::vector<long> statuses, const char *last_body = "end")
{
    std::vector<Route> rs;
    // Static because the routes keep pointers into it after the return. Each call rewrites the
    // same text in each slot, so chains built earlier stay valid. Eight slots allow at most seven
    // statuses.
    static char urls[8][32];
    for (size_t i = 0; i <= statuses.size(); i++)
        snprintf(urls[i], sizeof urls[i], "http://h/%zu", i);
    for (size_t i = 0; i < statuses.size(); i++)
        rs.push_back(redirect(urls[i], statuses[i], urls[i + 1]));
    rs.push_back(Route{urls[statuses.size()], 200, {}, last_body});
    return rs;
}

} // namespace

TEST(Fetch, RedirectChains)
{
    std::vector<Route> six = chain({301, 301, 301, 301, 301, 301});
    six[0].url = "http://h/0?token=t"; // the first URL is named, its query redacted
    // permanent is 1 only if at least one redirect was followed and all of them were 301 or 308; a
    // single 302 among them clears it. In the last row the sixth redirect arrives but is not
    // followed, so redirects stays at 5 while six requests were made.
    ChainCase rows[] = {
        {"none", chain({}), "http://h/0", 0, 200, "http://h/0", 0, 0, "", 1},
        {"five permanent", chain({301, 308, 301, 308, 301}), "http://h/0", 0, 200, "http://h/5", 5, 1, "", 6},
        {"one 302 among them", chain({301, 302, 308}), "http://h/0", 0, 200, "http://h/3", 3, 0, "", 4},
        {"303 and 307", chain({303, 307}), "http://h/0", 0, 200, "http://h/2", 2, 0, "", 3},
        {"sixth refused", six, "http://h/0?token=t", -2, 0, nullptr, 5, 1,
         "GET http://h/0?<redacted>: more than 5 redirects", 6},
    };
    for (const ChainCase &c : rows)
        run_chain(c);
}

// A 3xx without a usable target, and a Location on a status that is not a redirect, both end the
// chain normally: rc is 0 and the answer is handed over with its own status and URL.
TEST(Fetch, RedirectsNotFollowed)
{
    Route empty{"http://h/e", 302, {{"Location", ""}}, "empty"};
    Route missing{"http://h/m", 302, {}, "none"};
    Route notmoved{"http://h/n", 304, {{"Location", "http://h/x"}}, ""};
    Route created{"http://h/c", 201, {{"Location", "http://h/x"}}, "made"};
    ChainCase rows[] = {
        {"302 with empty Location", {empty}, "http://h/e", 0, 302, "http://h/e", 0, 0, "", 1},
        {"302 without Location", {missing}, "http://h/m", 0, 302, "http://h/m", 0, 0, "", 1},
        {"304 is not a redirect", {notmoved}, "http://h/n", 0, 304, "http://h/n", 0, 0, "", 1},
        {"201 is not a redirect", {created}, "http://h/c", 0, 201, "http://h/c", 0, 0, "", 1},
    };
    for (const ChainCase &c : rows)
        run_chain(c);
    // run_chain does not look at the body, so this extra fetch shows that a redirect that cannot
    // be followed keeps its body.
    fscript::reset(&missing, 1);
    EXPECT_EQ(fetch(fscript::ext_tx(), "http://h/m").body, "none");
}

TEST(Fetch, LocationResolution)
{
    Route rel = redirect("http://h/a/b/c", 302, "../x?q=1#frag");
    // Two Location headers in different letter case. The second one wins, so the next request goes
    // to /last and not to /a/first.
    Route caps{"http://h/a/x?q=1", 301, {{"LOCATION", "first"}, {"location", "/last#f2"}}};
    Route last{"http://h/last", 200, {}, "ok"};
    // Without a scheme of its own the target takes that of the current URL, here http, while host
    // and port come from the Location.
    Route scheme_rel = redirect("http://h/s", 301, "//other:8080/p#x");
    Route other{"http://other:8080/p", 200, {}, "there"};
    ChainCase rows[] = {
        {"relative, fragment dropped, repeated Location takes the last",
         {rel, caps, last},
         "http://h/a/b/c",
         0,
         200,
         "http://h/last",
         2,
         0,
         "",
         3},
        {"scheme-relative", {scheme_rel, other}, "http://h/s", 0, 200, "http://other:8080/p", 1, 1, "", 2},
    };
    for (const ChainCase &c : rows)
        run_chain(c);
}

TEST(Fetch, RedirectRefusals)
{
    std::string huge = "http://h/" + std::string(8200, 'a');
    Route to_http = redirect("https://h/a?k=v", 301, "http://h/a");
    Route to_ftp = redirect("http://h/f", 302, "ftp://h/f");
    Route to_mail = redirect("http://h/m", 302, "mailto:x@h");
    Route to_huge = redirect("http://h/l", 302, huge.c_str());
    Route to_nohost = redirect("http://h/n", 302, "http://:80/");
    // Together with the next route this goes from http up to https and then back down. The
    // downgrade is judged against the hop that sent the Location, not against the start URL, which
    // was http already.
    Route then_http = redirect("https://h/2", 302, "http://h/3");
    Route up = redirect("http://h/1", 302, "https://h/2");
    // A refusal comes before the target is contacted, so the request count stops at the hop that
    // sent the Location. That hop is named in the message, unlike the limit on redirects, which
    // names the first URL. The refused hop is not counted either: the first row is a 301, yet
    // redirects and permanent stay at 0.
    ChainCase rows[] = {
        {"https to http, same host",
         {to_http},
         "https://h/a?k=v",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET https://h/a?<redacted>: redirect from https to http refused",
         1},
        {"https to http after an upgrade",
         {up, then_http},
         "http://h/1",
         -2,
         0,
         nullptr,
         1,
         0,
         "GET https://h/2: redirect from https to http refused",
         2},
        {"ftp",
         {to_ftp},
         "http://h/f",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET http://h/f: redirect to a URL that is not http(s)",
         1},
        {"mailto",
         {to_mail},
         "http://h/m",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET http://h/m: redirect to a URL that is not http(s)",
         1},
        {"over 8192 bytes",
         {to_huge},
         "http://h/l",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET http://h/l: redirect to a URL that is not http(s)",
         1},
        {"no host",
         {to_nohost},
         "http://h/n",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET http://h/n: redirect to a URL that is not http(s)",
         1},
    };
    for (const ChainCase &c : rows)
        run_chain(c);
}

// A Location that is not UTF-8 is requested with its bytes of 0x80 and above as %XX; valid UTF-8 is sent
// as written. A route answers only at the exact URL, so reaching the 200 shows what the hop requested.
TEST(Fetch, NonUtf8LocationIsPercentEncoded)
{
    // Encoding is all or nothing: one invalid byte causes even the valid C3 A9 elsewhere in the
    // target to be written as %C3%A9. ASCII bytes are left alone, including a stray %. The last
    // row shows that the fragment is gone before the bytes are judged.
    struct Row {
        const char *name, *location, *sent;
    } rows[] = {
        {"raw Latin-1 byte", "/caf\xE9/", "http://h/caf%E9/"},
        {"valid UTF-8 kept byte for byte", "/caf\xC3\xA9/", "http://h/caf\xC3\xA9/"},
        {"every high byte once one is invalid", "/\xC3\xA9-\xE9?q=\xFF", "http://h/%C3%A9-%E9?q=%FF"},
        {"cut sequence", "x\xC3", "http://h/d/x%C3"},
        {"overlong form", "/\xC0\xAF", "http://h/%C0%AF"},
        {"a % already there stays", "/50%\xE9", "http://h/50%%E9"},
        {"invalid only in the dropped fragment", "/ok#\xE9", "http://h/ok"},
    };
    for (const Row &row : rows) {
        Route hop = redirect("http://h/d/", 301, row.location);
        Route target{row.sent, 200, {}, "there"};
        ChainCase c{row.name, {hop, target}, "http://h/d/", 0, 200, row.sent, 1, 1, "", 2};
        run_chain(c);
    }

    // The limit on a redirect target holds for the encoded URL; refusals keep their messages.
    std::string wide = "http://h/" + std::string(3000, '\xE9'); // 3009 bytes, 9009 once encoded
    Route to_wide = redirect("http://h/w", 302, wide.c_str());
    // In the next two routes the target is also not UTF-8, but the scheme still decides: encoding
    // must not turn a refusal into a request or change its text.
    Route to_ftp = redirect("http://h/f", 302, "ftp://h/\xE9");
    Route to_http = redirect("https://h/s", 302, "http://h/\xE9");
    ChainCase refusals[] = {
        {"encoded past 8192 bytes",
         {to_wide},
         "http://h/w",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET http://h/w: redirect to a URL that is not http(s)",
         1},
        {"ftp",
         {to_ftp},
         "http://h/f",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET http://h/f: redirect to a URL that is not http(s)",
         1},
        {"https to http",
         {to_http},
         "https://h/s",
         -2,
         0,
         nullptr,
         0,
         0,
         "GET https://h/s: redirect from https to http refused",
         1},
    };
    for (const ChainCase &c : refusals)
        run_chain(c);
}

// Which hops carried the credentials, for chains of redirects.
TEST(Fetch, CredentialsFollowTheirOrigin)
{
    struct Row {
        const char *name;
        std::vector<const char *> urls; // each redirects to the next; the last answers 200
        const char *sent;               // per hop: 'y' credentials sent, 'n' not
    } rows[] = {
        {"http to https of the same host", {"http://h/", "https://h/", "https://H:443/x"}, "yyy"},
        {"same origin, explicit default port", {"http://h/", "http://H:80/b"}, "yy"},
        {"upgrade ignores ports", {"http://h:8080/", "https://h:8443/"}, "yy"},
        {"other host drops them for good", {"http://h/", "http://other/", "http://h/back"}, "ynn"},
        {"other port is another origin", {"http://h/", "http://h:81/"}, "yn"},
        {"https to another https port", {"https://h/", "https://h:8443/"}, "yn"},
        {"origin moves with the credentials", {"http://h/", "https://h/", "https://h:444/"}, "yyn"},
        {"subdomain is another host", {"http://h/", "http://a.h/"}, "yn"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Route> routes;
        // Stops one URL short of the end, since the last one has no successor and gets the plain
        // 200 below.
        for (size_t i = 0; i + 1 < row.urls.size(); i++)
            routes.push_back(redirect(row.urls[i], 302, row.urls[i + 1]));
        routes.push_back(Route{row.urls.back(), 200, {}, "end"});
        fscript::reset(routes.data(), routes.size());
        Fetched f = fetch(fscript::ext_tx("user", "pw"), row.urls[0]);
        ASSERT_EQ(f.rc, 0) << f.r.err;
        // An assertion that ends the test here, because the loop below reads one letter of
        // row.sent per recorded request and must not run past it.
        ASSERT_EQ(fscript::g.nseen, (int)row.urls.size());
        for (int i = 0; i < fscript::g.nseen; i++) {
            const fscript::Seen &s = fscript::g.seen[i];
            // Once dropped, credentials do not return: in "ynn" the third hop is back at the first
            // host and still goes without them. After an upgrade the https origin is the one
            // compared, hence "yyn" when the port then changes.
            bool want = row.sent[i] == 'y';
            EXPECT_EQ(s.has_user, want ? 1 : 0) << "hop " << i << " " << s.url;
            if (want) {
                EXPECT_STREQ(s.user, "user");
                EXPECT_STREQ(s.pass, "pw");
            }
        }
    }
}

TEST(Fetch, StatusFromPseudoHeaderFirst)
{
    // The two sources disagree here: the pseudo-header says 404 and *http_code says 200. The
    // header must win.
    Route a{"http://h/a", 404, {}, "x"};
    a.code = 200;
    Route b{"http://h/b", 0, {}, "x"};
    b.no_status = true;
    b.code = 203;
    // With no ":status" the engine learns of the 301 only from *http_code, after the exchange. It
    // must still follow the Location, which ends at route a with its 404.
    Route c{"http://h/c", 301, {{"Location", "/a"}}, ""};
    c.no_status = true; // the redirect test uses *http_code then
    Route routes[] = {a, b, c};
    fscript::reset(routes);
    EXPECT_EQ(fetch(fscript::ext_tx(), "http://h/a").r.code, 404);
    EXPECT_EQ(fetch(fscript::ext_tx(), "http://h/b").r.code, 203);
    Fetched fc = fetch(fscript::ext_tx(), "http://h/c");
    EXPECT_EQ(fc.r.code, 404);
    EXPECT_EQ(fc.final_url, "http://h/a");
}

TEST(Fetch, ContentRangeForms)
{
    // -1 marks a part that is unknown. Damage to the unit, the start or the separators loses all
    // three values, while a missing end or an unusable total loses only itself: "bytes 0-/5" still
    // gives start 0 and total 5.
    struct Row {
        const char *value;
        long long s, e, t;
    } rows[] = {
        {"bytes 0-0/700", 0, 0, 700},
        {"bytes */700", -1, -1, 700},
        {"bytes 0-0/*", 0, 0, -1},
        {"  bytes   5-9/10", 5, 9, 10},
        {"bytes 0-0/9223372036854775799", 0, 0, 9223372036854775799LL},
        {"bytes 0-0/9223372036854775800", 0, 0, -1}, // total too large: only it is lost
        {"bytes 0-0/9223372036854775807", 0, 0, -1},
        {"bytes 92233720368547758000-1/5", -1, -1, -1}, // start too large: the whole header dropped
        {"bytes=0-0/700", -1, -1, -1},
        {"Bytes 0-0/700", -1, -1, -1},
        {"items 0-0/700", -1, -1, -1},
        {"bytes 0-0", -1, -1, -1},
        {"bytes 0 -0/5", -1, -1, -1},
        {"bytes 0-/5", 0, -1, 5},
        {"", -1, -1, -1},
    };
    for (const Row &row : rows) {
        Route r{"http://h/f", 206, {{"Content-Range", row.value}}, "x"};
        fscript::reset(&r, 1);
        Fetched f = fetch(fscript::ext_tx(), "http://h/f", 1, 64);
        ASSERT_EQ(f.rc, 0);
        EXPECT_EQ(f.r.cr_start, row.s) << row.value;
        EXPECT_EQ(f.r.cr_end, row.e) << row.value;
        EXPECT_EQ(f.r.cr_total, row.t) << row.value;
    }
    // The header name is matched without regard to case; a repeated header overwrites.
    Route r{"http://h/f", 206, {{"content-RANGE", "bytes 1-2/3"}, {"Content-Range", "bytes 4-5/6"}}, "x"};
    // The transport delivers the headers in route order, so 4-5/6 comes second and must replace
    // all three values of the first.
    fscript::reset(&r, 1);
    Fetched f = fetch(fscript::ext_tx(), "http://h/f", 1, 64);
    EXPECT_EQ(f.r.cr_start, 4);
    EXPECT_EQ(f.r.cr_end, 5);
    EXPECT_EQ(f.r.cr_total, 6);
}

// Content-Length goes through the same number reader: 19 digits are read while the first 18 are at most
// 922337203685477579.
TEST(Fetch, ContentLengthAndAcceptRanges)
{
    // 9223372036854775800 would fit a long long, but its first 18 digits, 922337203685477580, are
    // over the bound, so it is rejected. With the bound, adding a last digit gives at most
    // 9223372036854775799, so the reader cannot overflow. Leading spaces are skipped, reading
    // stops at the first other character, and no digit at all gives -1.
    struct Row {
        const char *len;
        long long want;
    } lens[] = {
        {"123", 123},
        {"   42", 42},
        {"12abc", 12},
        {"abc", -1},
        {"-5", -1},
        {"", -1},
        {"922337203685477579", 922337203685477579LL},
        {"9223372036854775799", 9223372036854775799LL},
        {"9223372036854775800", -1},
        {"99999999999999999999", -1},
        {"0000000000000000000000001", 1}, // leading zeros keep the value small
    };
    for (const Row &row : lens) {
        // The body is empty in each row, so the expected length can only have come from the
        // header.
        Route r{"http://h/f", 200, {{"CONTENT-LENGTH", row.len}}, ""};
        fscript::reset(&r, 1);
        EXPECT_EQ(fetch(fscript::ext_tx(), "http://h/f").r.content_length, row.want) << row.len;
    }
    // The value is matched with regard to case, unlike the header name, and may be one item of a
    // list. A repeated header replaces the earlier answer in both directions, so "none" after
    // "bytes" gives 0.
    struct Ar {
        const char *v1, *v2;
        int want;
    } ars[] = {
        {"bytes", nullptr, 1},    {"none", nullptr, 0}, {"Bytes", nullptr, 0},
        {"x, bytes", nullptr, 1}, {"bytes", "none", 0}, {"none", "bytes", 1},
    };
    for (const Ar &a : ars) {
        Route r{"http://h/f", 200, {{"Accept-Ranges", a.v1}}, ""};
        if (a.v2)
            r.hdr[1] = Hdr{"accept-ranges", a.v2};
        fscript::reset(&r, 1);
        EXPECT_EQ(fetch(fscript::ext_tx(), "http://h/f").r.accept_ranges, a.want) << a.v1;
    }
}

TEST(Fetch, ContentTypeCharset)
{
    // The label comes back in lower case and without quotes, and the parameter name must match as
    // a whole, so xcharset does not count. A label of 31 characters is the longest kept; one of 32
    // gives an empty string, not a shortened label, which could name another charset.
    const struct {
        const char *v;
        const char *want;
    } rows[] = {
        {"text/html; charset=ISO-8859-1", "iso-8859-1"},
        {"text/html;charset=\"UTF-8\"", "utf-8"},
        {"text/html; q=1;\tCharSet=latin1 ; x=y", "latin1"},
        {"text/html", ""},
        {"text/html; charset=", ""},
        {"text/html; charset=%s", "%s"}, // mini_httpd's literal header: no label, which the parse ignores
        {"text/html; xcharset=latin1", ""},
        {"text/html; charset=0123456789012345678901234567890", "0123456789012345678901234567890"},
        {"text/html; charset=01234567890123456789012345678901", ""}, // no label that long: none at all
        {"text/html; charset=caf\xC3\xA9", ""},
    };
    for (const auto &row : rows) {
        Route r{"http://h/f", 200, {{"Content-Type", row.v}}, ""};
        fscript::reset(&r, 1);
        EXPECT_STREQ(fetch(fscript::ext_tx(), "http://h/f").r.charset, row.want) << row.v;
    }
}

namespace {

// A body one byte longer than the 16 MiB page limit, built once and shared. Routes point straight
// into it, so it has to be static.
const std::string &big_body()
{
    static const std::string b = [] {
        std::string s(16777216 + 1, 'a');
        // The marks are 4099 bytes apart, which does not line up with the 4096-byte pieces, and
        // the letter varies with the position. A piece that is lost, repeated or misplaced
        // therefore changes the text instead of vanishing among equal letters.
        for (size_t i = 0; i < s.size(); i += 4099)
            s[i] = (char)('b' + i % 20);
        return s;
    }();
    return b;
}

} // namespace

TEST(Fetch, ProbeKeepsAtMost64Bytes)
{
    Route partial{"http://h/f", 206, {{"Content-Range", "bytes 0-0/700"}, {"Content-Length", "1"}}, "x"};
    fscript::reset(&partial, 1);
    Fetched p = fetch(fscript::ext_tx(), "http://h/f", 1, 64);
    EXPECT_EQ(p.r.code, 206);
    EXPECT_EQ(p.body, "x");
    EXPECT_EQ(p.r.len, 1u);
    EXPECT_EQ(p.r.cr_start, 0);
    EXPECT_EQ(p.r.cr_end, 0);
    EXPECT_EQ(p.r.cr_total, 700);

    // A server that ignores the range: the transfer is stopped, the first 64 bytes stay, no truncation.
    Route whole{
        "http://h/f", 200, {{"Content-Length", "1048576"}, {"Accept-Ranges", "bytes"}}, big_body().data(), 1048576};
    fscript::reset(&whole, 1);
    Fetched w = fetch(fscript::ext_tx(), "http://h/f", 1, 64);
    EXPECT_EQ(w.r.code, 200);
    EXPECT_EQ(w.body, big_body().substr(0, 64));
    EXPECT_EQ(w.r.truncated, 0);
    EXPECT_EQ(w.r.content_length, 1048576);
    EXPECT_EQ(w.r.accept_ranges, 1);
    EXPECT_TRUE(fscript::g.seen[0].stopped);
    EXPECT_EQ(fscript::g.seen[0].body_sent, 4096u); // stopped after the first piece

    // Pieces smaller than the limit: the one that crosses it is cut.
    fscript::reset(&whole, 1);
    // Must follow reset, which puts the piece size back to 4096. Six pieces of 10 give 60 bytes;
    // the seventh reaches 70, so 4 of its bytes are kept and the transfer stops there.
    fscript::g.piece = 10;
    Fetched s = fetch(fscript::ext_tx(), "http://h/f", 1, 64);
    EXPECT_EQ(s.body, big_body().substr(0, 64));
    EXPECT_EQ(fscript::g.seen[0].body_sent, 70u);
}

// A page of exactly max bytes is whole; one byte more makes it truncated. Unlike a probe, which
// keeps its first 64 bytes, an oversized page is then returned with no body at all, though rc is
// still 0 and the status is kept.
TEST(Fetch, PageCapOnBothPaths)
{
    const std::string &b = big_body();
    Route exact{"http://h/exact", 200, {}, b.data(), 16777216};
    Route over{"http://h/over", 200, {}, b.data(), 16777217};
    Route routes[] = {exact, over};
    for (int v1 = 0; v1 < 2; v1++) {
        SCOPED_TRACE(v1 ? "v1" : "extension");
        kpaspnet_tx tx = v1 ? fscript::v1_tx() : fscript::ext_tx();
        fscript::reset(routes);
        // With pieces of 1 MiB the exact page ends on a piece boundary after 16 of them, and the
        // longer one adds a seventeenth piece of a single byte. Only the extension path reads this
        // setting; v1 hands over the body in one block.
        fscript::g.piece = 1 << 20;
        Fetched e = fetch(tx, "http://h/exact");
        ASSERT_EQ(e.rc, 0);
        EXPECT_EQ(e.r.truncated, 0);
        EXPECT_EQ(e.r.len, 16777216u);
        // EXPECT_TRUE and not EXPECT_EQ, which would print two 16 MiB strings on a mismatch.
        EXPECT_TRUE(e.body == b.substr(0, 16777216));
        Fetched o = fetch(tx, "http://h/over");
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.r.truncated, 1);
        EXPECT_EQ(o.r.len, 0u);
        EXPECT_EQ(o.body, "");
        EXPECT_EQ(o.r.code, 200);
    }
}

TEST(Fetch, TransportFailures)
{
    // The transport's own code, 7 here, is not passed on: the fetch reports -1. The query is
    // redacted only in the URL that the engine names itself. The transaction holds no credentials,
    // so there is nothing to replace in the transport's text.
    Route fail = failing("http://h/x?sig=1", 7, "connect to http://u:pw@h/x?sig=1 failed");
    Route silent = failing("http://h/y", 1, nullptr);
    Route okerr{"http://h/z", 200, {}, "fine"};
    // Text delivered along with success must not turn the fetch into a failure.
    okerr.err = "a warning";
    Route routes[] = {fail, silent, okerr};
    for (int v1 = 0; v1 < 2; v1++) {
        SCOPED_TRACE(v1 ? "v1" : "extension");
        kpaspnet_tx tx = v1 ? fscript::v1_tx() : fscript::ext_tx();
        fscript::reset(routes);
        Fetched f = fetch(tx, "http://h/x?sig=1");
        EXPECT_EQ(f.rc, -1);
        EXPECT_STREQ(f.r.err, "GET http://h/x?<redacted>: connect to http://u:pw@h/x?sig=1 failed");
        Fetched s = fetch(tx, "http://h/y");
        EXPECT_EQ(s.rc, -1);
        EXPECT_STREQ(s.r.err, "GET http://h/y: transport failure");
        Fetched o = fetch(tx, "http://h/z");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.body, "fine");
        EXPECT_EQ(fscript::g.freed, v1 ? 3 : 2); // both error texts, and on v1 the body, through free_buf
    }
}

TEST(Fetch, V1Path)
{
    // The route sends 10 bytes, "abc", a NUL and "hidden", but http_get reports no length, so the
    // engine can only take the body as a C string.
    Route page{"http://h/d/", 200, {}, "abc\0hidden", 10};
    fscript::reset(&page, 1);
    Fetched f = fetch(fscript::v1_tx("us er", "p@ss:x"), "http://h/d/");
    ASSERT_EQ(f.rc, 0) << f.r.err;
    // The space, "@" and ":" inside the credentials must be escaped. Raw, the "@" or ":" of the
    // password would be taken for a separator of the URL.
    EXPECT_STREQ(fscript::g.seen[0].url, "http://us%20er:p%40ss%3Ax@h/d/");
    EXPECT_EQ(f.body, "abc"); // up to the first NUL
    EXPECT_EQ(f.final_url, "http://h/d/");
    // A v1 transport reports neither redirects nor response headers. -1 says unknown, which is
    // different from the 0 that the extension path gives for no redirect.
    EXPECT_EQ(f.r.redirects, -1);
    EXPECT_EQ(f.r.permanent, 0);
    EXPECT_EQ(f.r.cr_start, -1);
    EXPECT_EQ(f.r.cr_total, -1);
    EXPECT_EQ(f.r.content_length, -1);
    EXPECT_EQ(f.r.code, 200);

    fscript::reset(&page, 1);
    fetch(fscript::v1_tx("u", nullptr), "http://h/d/");
    // A missing password still leaves the colon, as an empty one would.
    EXPECT_STREQ(fscript::g.seen[0].url, "http://u:@h/d/");
    fscript::reset(&page, 1);
    fetch(fscript::v1_tx(), "http://h/d/");
    EXPECT_STREQ(fscript::g.seen[0].url, "http://h/d/");

    // A v1 transport that follows redirects itself: final_url stays the requested URL.
    Route moved{"http://h/old/", 200, {}, "x"};
    fscript::reset(&moved, 1);
    EXPECT_EQ(fetch(fscript::v1_tx(), "http://h/old/").final_url, "http://h/old/");
}

// The userinfo URL of the v1 path is wiped before it is freed. glibc leaves the bytes of a freed block
// past its first 16 alone until the block is reused; a control block shows whether that holds here.
TEST(Fetch, V1CredentialUrlWipedBeforeFree)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    const size_t len = 80;
    char *ctl = (char *)malloc(len + 1);
    // Holding the address in a volatile integer, and accessing the bytes as volatile, keeps the
    // compiler from dropping the writes before free or assuming a value for the reads after it.
    volatile uintptr_t ca = (uintptr_t)ctl;
    for (size_t i = 0; i < len; i++)
        ((volatile char *)ca)[i] = 'S';
    free(ctl);
    bool kept = true;
    for (size_t i = 16; i < len; i++)
        kept = kept && ((volatile char *)ca)[i] == 'S';
    // If the allocator itself changes freed bytes, a clean block would prove nothing about the
    // library, so the test is skipped and does not pass.
    if (!kept)
        GTEST_SKIP() << "freed blocks are not left intact by this allocator";

    Route page{"http://h/d/", 200, {}, "x"};
    fscript::reset(&page, 1);
    std::string pass(40, 'P');
    Fetched f = fetch(fscript::v1_tx("someuser", pass.c_str()), "http://h/d/");
    ASSERT_EQ(f.rc, 0);
    const fscript::Seen &s = fscript::g.seen[0];
    // Makes sure that the password really was in the URL the transport received; without this,
    // finding no trace of it below would mean little.
    ASSERT_NE(strstr(s.url, pass.c_str()), nullptr);
    volatile const char *p = (volatile const char *)s.url_ptr;
    size_t left = 0;
    for (size_t i = 16; i < s.url_len; i++)
        left += p[i] != '\0';
    EXPECT_EQ(left, 0u);
}

TEST(Fetch, ScrubsEchoedCredentials)
{
    // The password is replaced at any length, one or two bytes by as many stars and four or more
    // by "***"; a user name of 4 bytes is replaced and one of 3 is not. Percent-encoded forms
    // count too. For the Base64 rows, alice:s3cret has 12 bytes and needs no padding, bob:pw12 has
    // 8 and ends in "=", and us:q has 4 and ends in "==".
    struct Row {
        const char *user, *pass, *echo, *want;
    } rows[] = {
        {"user", "s3cret!", "auth s3cret! failed", "auth *** failed"},
        {"user", "ab", "ab and ab", "** and **"},
        {"user", "x", "x-ray", "*-ray"},
        {"bob", "pw12", "bob: pw12", "bob: ***"}, // a user name of 3 bytes stays
        {"alice", "pw12", "alice/alice:pw12", "***/***:***"},
        {"us er", "p@ss", "http://us%20er:p%40ss@h/ p@ss", "http://***:***@h/ ***"},
        {"user", "a/b c", "a%2Fb%20c", "***"},
        {"user", "", "user", "***"},         // empty password skipped, user still scrubbed
        {"user", "pwpw", "pwpwpw", "***pw"}, // left to right, continuing after each
        // The Base64 of user:password as a Basic header writes it, with each padding, even for a short user
        {"alice", "s3cret", "Basic YWxpY2U6czNjcmV0.", "Basic ***."},
        {"bob", "pw12", "Basic Ym9iOnB3MTI=", "Basic ***"},
        {"us", "q", "Basic dXM6cQ== sent", "Basic *** sent"},
        {"user", "", "Authorization: Basic dXNlcjo=", "Authorization: Basic ***"},
        {"bob", "pw12", "Ym9iOnB3MTI", "Ym9iOnB3MTI"}, // only the whole text: a prefix is left unless cut
    };
    for (const Row &row : rows) {
        Route r = failing("http://h/", 1, row.echo);
        fscript::reset(&r, 1);
        Fetched f = fetch(fscript::ext_tx(row.user, row.pass), "http://h/");
        EXPECT_EQ(f.rc, -1);
        EXPECT_EQ(std::string(f.r.err), std::string("GET http://h/: ") + row.want) << row.echo;
    }
}

// A password, or the Base64 of someone:password, straddling the message's 255-byte cut, or the 1 KiB
// composition cut, leaves no prefix behind.
TEST(Fetch, ScrubSurvivesCuts)
{
    const char *pass = "Sup3rSecretPassw0rd";
    // Allocated by the library, and released with free at the end of the test.
    char *b64 = kpaspnet_base64((std::string("someone:") + pass).c_str());
    for (const std::string &secret : {std::string(pass), std::string(b64)}) {
        std::string many; // scrubbing 50 copies shrinks the text, so a copy cut at 1 KiB would land in view
        for (int i = 0; i < 50; i++)
            many += secret + " ";
        for (std::string lead : {std::string(200, '.'), std::string(230, '.'), std::string(240, '.'),
                                 std::string(250, '.'), std::string(1000, '.'), std::string(1005, '.'), many}) {
            size_t pad = lead.size();
            std::string echo = lead + secret + " tail";
            Route r = failing("http://h/", 1, echo.c_str());
            fscript::reset(&r, 1);
            Fetched f = fetch(fscript::ext_tx("someone", pass), "http://h/");
            std::string err = f.r.err;
            EXPECT_LE(err.size(), 255u);
            for (size_t k = 4; k <= secret.size(); k++) // no 4-byte or longer prefix of it anywhere
                EXPECT_EQ(err.find(secret.substr(0, k)), std::string::npos) << "pad " << pad << ": " << err;
        }
    }
    free(b64);
}

// A message cut at 255 bytes ends on a whole UTF-8 character: long transport texts of 2-, 3- and 4-byte
// characters at every alignment, and a long non-ASCII host in the named URL.
TEST(Fetch, MessageCutKeepsWholeCharacters)
{
    struct Row {
        std::string url, text;
    };
    // The rows own their strings, since the routes built from them below hold only pointers.
    std::vector<Row> rows;
    for (const char *ch : {"\xC3\xA9", "\xE6\xBC\xA2", "\xF0\x9F\x8E\xB5"})
        for (size_t pad = 0; pad < 4; pad++) {
            std::string t(pad, '.');
            while (t.size() < 300)
                t += ch;
            rows.push_back({"http://h/", t});
        }
    // 130 characters of 2 bytes make a host of 260 bytes, so the cut falls inside the URL. The
    // variant with a leading x shifts it by one byte, into the middle of a character.
    std::string host;
    for (int i = 0; i < 130; i++)
        host += "\xC3\xA9";
    rows.push_back({"http://" + host + "/", "refused"});
    rows.push_back({"http://x" + host + "/", "refused"});
    for (const Row &row : rows) {
        Route r = failing(row.url.c_str(), 1, row.text.c_str());
        fscript::reset(&r, 1);
        Fetched f = fetch(fscript::ext_tx(), row.url.c_str());
        ASSERT_EQ(f.rc, -1);
        std::string err = f.r.err, whole = "GET " + row.url + ": " + row.text;
        SCOPED_TRACE(row.url.size() > 9 ? "long host" : row.text.substr(0, 12));
        EXPECT_LE(err.size(), 255u);
        EXPECT_GE(err.size(), 252u); // only the cut character goes
        // The message must be an exact prefix of the full text: nothing replaced, and no marker
        // added at the cut.
        EXPECT_EQ(whole.compare(0, err.size(), err), 0);
        EXPECT_TRUE(kpdlp_utf8_valid(err.data(), err.size())) << err;
    }
}

namespace {

// Outcome of a fetch in fixed arrays. The std::string members of Fetched may allocate, which would
// mix the test's own allocations with those the harness makes fail.
struct Snap {
    int rc;
    long code;
    int redirects, permanent, truncated;
    long long cr_total;
    char err[256], body[64], final_url[64];
};

// Fetches, copies and releases within one call, so that whatever the harness still counts as
// leaked was not simply waiting for its release. A NULL pointer is stored as "(null)" to tell it
// apart from an empty body.
void snap(Snap &s, const kpaspnet_tx &tx, const char *url, int probe, size_t max)
{
    kpaspnet_resp r;
    s.rc = kpaspnet_fetch(&tx, url, probe, max, &r);
    s.code = r.code;
    s.redirects = r.redirects;
    s.permanent = r.permanent;
    s.truncated = r.truncated;
    s.cr_total = r.cr_total;
    snprintf(s.err, sizeof s.err, "%s", r.err);
    snprintf(s.body, sizeof s.body, "%s", r.body ? r.body : "(null)");
    snprintf(s.final_url, sizeof s.final_url, "%s", r.final_url ? r.final_url : "(null)");
    kpaspnet_resp_free(&r);
}

} // namespace

// Covers a fetch with credentials, a relative redirect, an upgrade to https and a range header,
// with a different allocation failing in each run.
TEST(Fetch, AllocationFailuresExtensionPath)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    static const Route routes[] = {
        {"http://h/a", 301, {{"Location", "/b"}}, "moved"},
        {"http://h/b", 308, {{"Location", "https://h/c"}}, "moved"},
        {"https://h/c", 206, {{"Content-Range", "bytes 0-0/9"}}, "page body"},
    };
    Snap s;
    long fails = kptest::each_alloc_failure(
        [&] {
            fscript::reset(routes);
            snap(s, fscript::ext_tx("someuser", "secretpw"), "http://h/a", 0, 1000);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            if (run.hit) {
                EXPECT_EQ(s.rc, -1) << "k=" << k;
                // The message names the first URL even when the failure comes at a later hop, and
                // it must be complete although memory has just run out.
                EXPECT_STREQ(s.err, "GET http://h/a: out of memory") << "k=" << k;
                EXPECT_STREQ(s.body, "(null)");
                EXPECT_STREQ(s.final_url, "(null)");
            } else {
                EXPECT_EQ(s.rc, 0) << s.err;
                EXPECT_STREQ(s.body, "page body");
                EXPECT_STREQ(s.final_url, "https://h/c");
                EXPECT_EQ(s.redirects, 2);
                EXPECT_EQ(s.permanent, 1);
                EXPECT_EQ(s.cr_total, 9);
            }
        });
    // A lower limit on the returned count, so that the test cannot pass because hardly any
    // allocation was made to fail.
    EXPECT_GE(fails, 6);
}

// Adds the step that rewrites a Location as %XX. Failing there has to read as out of memory with
// -1, not as a refused redirect with -2.
TEST(Fetch, AllocationFailuresEncodingALocation)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    static const Route routes[] = {
        {"http://h/a", 302, {{"Location", "/caf\xE9"}}, "moved"},
        {"http://h/caf%E9", 200, {}, "page body"},
    };
    Snap s;
    kptest::each_alloc_failure(
        [&] {
            fscript::reset(routes);
            snap(s, fscript::ext_tx(), "http://h/a", 0, 1000);
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            if (run.hit) {
                EXPECT_EQ(s.rc, -1) << "k=" << k;
                EXPECT_STREQ(s.err, "GET http://h/a: out of memory") << "k=" << k;
            } else {
                EXPECT_EQ(s.rc, 0) << s.err;
                EXPECT_STREQ(s.final_url, "http://h/caf%E9");
            }
        });
}

// Here the scripted transport allocates as well, its body and its error text, so a failure can
// strike on either side of the interface. One URL normally succeeds and the other normally fails.
TEST(Fetch, AllocationFailuresV1Path)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    static const Route routes[] = {{"http://h/d/", 200, {}, "page"}, failing("http://h/e/", 3, "refused")};
    for (const char *url : {"http://h/d/", "http://h/e/"}) {
        Snap s;
        bool ok = strcmp(url, "http://h/d/") == 0;
        kptest::each_alloc_failure(
            [&] {
                fscript::reset(routes);
                snap(s, fscript::v1_tx("someuser", "p@ss"), url, 0, 1000);
            },
            [&](long k, const kptest::AllocRun &run) {
                EXPECT_EQ(run.leaked, 0) << url << " k=" << k;
                EXPECT_STREQ(s.body, s.rc == 0 ? "page" : "(null)");
                // Success is allowed only for the page URL and only in a run where no allocation
                // failed; a fetch must not report 0 after losing one.
                if (s.rc == 0) {
                    EXPECT_TRUE(ok);
                    EXPECT_FALSE(run.hit) << "k=" << k;
                    EXPECT_STREQ(s.final_url, url);
                    return;
                }
                EXPECT_EQ(s.rc, -1);
                // The transport's own copies failing read as a failed exchange, with or without its text.
                std::string e = s.err;
                std::string pre = std::string("GET ") + url + ": ";
                // "out of memory" is the engine's own failure. If the transport cannot allocate
                // the body it returns -1 without text, which reads as "transport failure", and
                // "refused" is the scripted answer of the second URL when its text could be
                // copied.
                EXPECT_TRUE(e == pre + "out of memory" || e == pre + "transport failure" || e == pre + "refused")
                    << url << " k=" << k << ": " << e;
            });
    }
}
