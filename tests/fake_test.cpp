// The scripted in-memory transport: routes, counters, the last-request record, v1 redirect following,
// extension streaming, and every allocation failure in its own functions.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "kpabi.h"
#include "transport_call.h"

using namespace kpbase;
using namespace kpops;

namespace {

// The fake's own answer to a URL with no route. Tests compare it in full, and its 48 characters
// fit the 64-byte Rec::body, so the allocation tests can compare it untruncated too.
const char *kNotFound = "<html><body><h1>404 Not Found</h1></body></html>";

using kptest::Headers;

// Result of one extension request together with the settings its callbacks read; a pointer to it
// goes through the request as the user pointer. The starting values 99 and -1 differ from the 0
// and -1 the tests expect in rc and from the status codes they expect in code, so a field left
// unset fails a comparison.
struct Got {
    int rc = 99;
    long code = -1;
    std::string err;
    Headers hdrs;
    std::string body;
    std::vector<size_t> pieces;
    // Both stop fields hold a zero-based index. The default -1 equals no index, so delivery runs
    // to its end unless a test sets one.
    int stop_at_header = -1; // on_header returns 1 at this call (0 = ":status")
    int stop_at_piece = -1;  // on_body returns 1 at this piece (0 = the first)
    // A plain function pointer, so a test can assign a lambda here only if it captures nothing.
    void (*during_header)() = nullptr;

    std::string hdr(const std::string &name) const { return kptest::header_value(hdrs, name); }
};

// The header is stored before the stop test, so the one that stops delivery still counts: stopping
// at 0 leaves ":status" in hdrs and a size of 1.
int got_header(void *u, const char *name, const char *value)
{
    Got *g = (Got *)u;
    g->hdrs.emplace_back(name, value);
    if (g->during_header)
        g->during_header();
    // After the append, size - 1 is the index of the header just stored: the third header gives 3
    // - 1 = 2. The cast to int comes first so that the comparison with -1 is a signed one.
    return (int)g->hdrs.size() - 1 == g->stop_at_header;
}

// Piece sizes are kept beside the joined bytes, so a test can check how the body was cut as well
// as what it says. As in got_header, the stopping piece is recorded before 1 is returned.
int got_body(void *u, const void *data, size_t n)
{
    Got *g = (Got *)u;
    g->pieces.push_back(n);
    g->body.append((const char *)data, n);
    return (int)g->pieces.size() - 1 == g->stop_at_piece;
}

// Adds the callback settings to the shared request description; ext moves them into Got, where the
// callbacks can reach them.
struct Req : kptest::RequestSpec {
    int stop_at_header = -1;
    int stop_at_piece = -1;
    void (*during_header)() = nullptr;
};

// Sends one request through the extension interface with got_header and got_body filling a local
// Got. The Got is returned by value after the request has ended, so the callbacks have a live
// object for the whole call.
Got ext(const char *url, const Req &r = Req())
{
    Got g;
    g.stop_at_header = r.stop_at_header;
    g.stop_at_piece = r.stop_at_piece;
    g.during_header = r.during_header;
    // The copy drops the Req additions and keeps the RequestSpec part; it is needed because r is
    // const and the password is set below.
    kptest::RequestSpec spec = r;
    // With a user the password is an empty string, without one it is null, so a request without
    // credentials carries neither.
    spec.pass = r.user ? "" : nullptr; // the user's password is empty here
    g.rc = kptest::send_request(kpaspnet_http_fake(), url, spec, got_header, got_body, &g, &g.code, &g.err);
    return g;
}

using kptest::V1;

// Sends one request through the v1 interface, GET or POST, and has take_v1 turn the raw results
// into a V1 value.
V1 v1(const char *url, bool post = false)
{
    const korvalin_io *io = kpaspnet_io_fake();
    // The outputs start as non-null text and -7, so a call that fails to write one of them cannot
    // pass for one that set it to null or 0.
    char *b = (char *)"poison", *e = (char *)"poison";
    long code = -7;
    int rc = post ? io->http_post(io->ctx, url, "ignored", "text/plain", &b, &code, &e)
                  : io->http_get(io->ctx, url, &b, &code, &e);
    return kptest::take_v1(io, rc, code, b, e);
}

// Copies the record into a string at once, because the returned text lives only until the next
// call.
std::string last(const char *url) { return kpaspnet_fake_last_request(url); }

// Routes and counters belong to the fake itself and not to a test object, so they are cleared on
// both sides of each test: before it against leftovers, after it so that nothing stays scripted.
class Fake : public testing::Test {
  protected:
    void SetUp() override { kpaspnet_fake_reset(); }
    void TearDown() override { kpaspnet_fake_reset(); }
};

/***  Routes and counters  ***/

TEST_F(Fake, WithoutRoutesEverythingIs404AndStillCounted)
{
    Got g = ext("http://h/none");
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.code, 404);
    EXPECT_EQ(g.hdrs, (Headers{{":status", "404"}, {"Content-Type", "text/html"}}));
    EXPECT_EQ(g.body, kNotFound);
    V1 v = v1("http://h/none");
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.code, 404);
    EXPECT_EQ(v.body, kNotFound);
    // One extension request and one v1 request make 2: both interfaces add to the same total.
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 2);
    // Requests to a URL without a route go into the total but leave no count or record of their
    // own, so this stays 0 after two requests.
    EXPECT_EQ(kpaspnet_fake_calls("http://h/none"), 0);
    EXPECT_EQ(last("http://h/none"), "{\"calls\":0,\"range\":null,\"auth\":false}");
    EXPECT_EQ(last(nullptr), "{\"calls\":0,\"range\":null,\"auth\":false}");
}

TEST_F(Fake, ScriptingArgumentsChecked)
{
    // A null URL or null body is refused, whereas null headers are allowed, as is a null error
    // text for a failing route further down.
    EXPECT_EQ(kpaspnet_fake_set(nullptr, 200, nullptr, "b"), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_fake_set("http://h/", 200, "A: b", nullptr), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_fake_fail(nullptr, "x"), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_fake_set("http://h/", 200, nullptr, ""), KPRCH_OK); // an empty body answers
    EXPECT_EQ(kpaspnet_fake_fail("http://h/f", nullptr), KPRCH_OK);
    EXPECT_EQ(v1("http://h/").code, 200);
    // The 1 is the v1 request just above; neither the three refused calls nor the two accepted
    // ones add to it.
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 1) << "refused scripting calls count nothing";
}

TEST_F(Fake, SettingAgainKeepsOneRouteAndItsCounters)
{
    ASSERT_EQ(kpaspnet_fake_set("http://h/a", 200, nullptr, "one"), 0);
    EXPECT_EQ(v1("http://h/a").body, "one");
    // Replaces status, headers and body of an existing route but not its counter: the one request
    // before and the one after give the 2 checked below.
    ASSERT_EQ(kpaspnet_fake_set("http://h/a", 201, "X-New: 1", "two"), 0);
    Got g = ext("http://h/a");
    EXPECT_EQ(g.code, 201);
    EXPECT_EQ(g.body, "two");
    EXPECT_EQ(g.hdr("X-New"), "1");
    EXPECT_EQ(kpaspnet_fake_calls("http://h/a"), 2);
    ASSERT_EQ(kpaspnet_fake_set("http://h/a", 200, nullptr, "three"), 0);
    EXPECT_EQ(ext("http://h/a").hdr("X-New"), "<none>") << "setting again replaces the headers";
    // Keys are exact text: no normalisation.
    EXPECT_EQ(v1("http://H/a").code, 404);
    EXPECT_EQ(v1("http://h/a/").code, 404);
    // Three requests hit the exact key. The two misses, by host case and by trailing slash, go
    // only into the total, which makes 3 + 2 = 5.
    EXPECT_EQ(kpaspnet_fake_calls("http://h/a"), 3);
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 5);
}

TEST_F(Fake, FailingRoutesAndBackAgain)
{
    ASSERT_EQ(kpaspnet_fake_set("http://h/x", 200, nullptr, "fine"), 0);
    // The steps run in order on one route: fail with a given text, fail with the default text,
    // then answer again. Each step starts from the state the one before it left.
    struct Step {
        const char *fail_text; // nullptr: set the route instead
        bool set;
        const char *want_err;
    } steps[] = {
        {"connection reset by peer", false, "connection reset by peer"},
        {nullptr, false, "fake: transport failure"},
        {nullptr, true, ""},
    };
    int n = 0;
    for (const Step &s : steps) {
        if (s.set)
            ASSERT_EQ(kpaspnet_fake_set("http://h/x", 200, nullptr, "again"), 0);
        else
            ASSERT_EQ(kpaspnet_fake_fail("http://h/x", s.fail_text), 0);
        V1 v = v1("http://h/x");
        Got g = ext("http://h/x");
        // Every step sends one v1 and one extension request, and failed ones count as well. The
        // route's counter therefore reads 2, 4 and 6, which shows that switching between failing
        // and answering does not reset it.
        n += 2;
        if (s.set) {
            EXPECT_EQ(v.rc, 0);
            EXPECT_EQ(v.body, "again");
            EXPECT_EQ(g.body, "again");
        } else {
            EXPECT_EQ(v.rc, -1);
            EXPECT_TRUE(v.body_null);
            EXPECT_EQ(v.err, s.want_err);
            EXPECT_EQ(g.rc, -1);
            EXPECT_EQ(g.code, 0);
            EXPECT_EQ(g.err, s.want_err);
            EXPECT_TRUE(g.hdrs.empty()) << "a failing route calls no callback";
        }
        EXPECT_EQ(kpaspnet_fake_calls("http://h/x"), n);
    }
}

TEST_F(Fake, ManyRoutesEachAnswerTheirOwn)
{
    // Past the first 16 the table grows (and moves); every route must still answer its own body.
    for (int i = 0; i < 100; i++) {
        std::string u = "http://h/" + std::to_string(i);
        // Status and body both carry the route's number, so an answer from the wrong route shows
        // in either. The codes run from 200 to 299 and thus stay clear of the redirect range.
        ASSERT_EQ(kpaspnet_fake_set(u.c_str(), 200 + i, nullptr, ("body " + std::to_string(i)).c_str()), 0);
    }
    for (int i = 99; i >= 0; i--) {
        std::string u = "http://h/" + std::to_string(i);
        V1 v = v1(u.c_str());
        EXPECT_EQ(v.code, 200 + i);
        EXPECT_EQ(v.body, "body " + std::to_string(i));
        EXPECT_EQ(kpaspnet_fake_calls(u.c_str()), 1);
    }
    kpaspnet_fake_reset();
    EXPECT_EQ(v1("http://h/5").code, 404);
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 1) << "reset clears the total";
}

/***  Last-request record  ***/

TEST_F(Fake, LastRequestRecordsRangeAndCredentials)
{
    const char *u = "http://h/f.mp3";
    ASSERT_EQ(kpaspnet_fake_set(u, 206, "Content-Range: bytes 0-0/9", "x"), 0);
    // "bytes=" has 6 characters, so 57 more make 63 and r64 has 64. The rows below expect the
    // first recorded whole and the second recorded as null, not cut short.
    std::string r63 = "bytes=" + std::string(57, '1'), r64 = r63 + "2";
    // The rows fix what counts as a range: the line must begin with exactly "Range: ", case and
    // space included, and the last such line wins. A value holding a quote, a backslash or a
    // control character, which JSON text would need escaped, is recorded as null.
    struct Row {
        std::vector<std::string> headers;
        const char *user;
        std::string want; // with "N" standing for the call count
    } rows[] = {
        {{"Range: bytes=0-0"}, nullptr, "{\"calls\":N,\"range\":\"bytes=0-0\",\"auth\":false}"},
        {{"Accept: */*"}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
        {{"Range: bytes=0-0"}, "u", "{\"calls\":N,\"range\":\"bytes=0-0\",\"auth\":true}"},
        {{"Range: bytes=1-1", "Range: bytes=2-2"}, nullptr, "{\"calls\":N,\"range\":\"bytes=2-2\",\"auth\":false}"},
        {{"range: bytes=0-0"}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
        {{"Range:bytes=0-0"}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
        {{"Range: " + r63}, nullptr, "{\"calls\":N,\"range\":\"" + r63 + "\",\"auth\":false}"},
        {{"Range: " + r64}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
        {{"Range: bytes=\"0-0"}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
        {{"Range: bytes=0\\-0"}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
        {{"Range: bytes=0-0\t"}, nullptr, "{\"calls\":N,\"range\":null,\"auth\":false}"},
    };
    int n = 0;
    for (const Row &r : rows) {
        Req q;
        q.headers = r.headers;
        q.user = r.user;
        ASSERT_EQ(ext(u, q).rc, 0);
        n++;
        std::string want = r.want;
        // The first 'N' in each template is the placeholder, since the only text before it is the
        // lower-case "calls" key.
        want.replace(want.find('N'), 1, std::to_string(n));
        EXPECT_EQ(last(u), want) << r.headers[0];
    }
    // The v1 path sends no range; credentials there are the URL's userinfo.
    Req range;
    range.headers = {"Range: bytes=0-0"};
    // Puts a range into the record first, so that the null expected below proves the v1 request
    // overwrote it. After the 11 rows these two requests bring the count to n + 2 = 13.
    ASSERT_EQ(ext(u, range).rc, 0);
    v1(u);
    EXPECT_EQ(last(u), "{\"calls\":" + std::to_string(n + 2) + ",\"range\":null,\"auth\":false}");
}

TEST_F(Fake, LastRequestTextLivesUntilTheNextCall)
{
    ASSERT_EQ(kpaspnet_fake_set("http://h/a", 200, nullptr, "a"), 0);
    const char *first = kpaspnet_fake_last_request("http://h/a");
    EXPECT_STREQ(first, "{\"calls\":0,\"range\":null,\"auth\":false}");
    // The copy has to be taken before the second call, after which first may no longer be read.
    // The two texts agree because a route not yet requested and a URL without a route give the
    // same record.
    std::string copy = first;
    const char *second = kpaspnet_fake_last_request("http://h/other");
    EXPECT_EQ(copy, second);
}

/***  v1 GET  ***/

TEST_F(Fake, V1UserinfoStrippedForTheKeyAndRecorded)
{
    // The route is set without userinfo; the rows with credentials reach it only if those are cut
    // from the URL before the lookup. The port stays part of the key.
    ASSERT_EQ(kpaspnet_fake_set("http://h:8080/d/", 200, nullptr, "listing"), 0);
    struct Row {
        const char *url;
        long code;
        const char *auth;
    } rows[] = {
        {"http://h:8080/d/", 200, "false"},
        {"http://u:p@h:8080/d/", 200, "true"},
        {"http://u:@h:8080/d/", 200, "true"},
        {"http://a@b:c@h:8080/d/", 200, "true"},  // the last '@' of the authority ends the userinfo
        {"http://h:8080/d/?q=a@b", 404, nullptr}, // an '@' past the authority is not userinfo
    };
    for (const Row &r : rows) {
        V1 v = v1(r.url);
        EXPECT_EQ(v.rc, 0) << r.url;
        EXPECT_EQ(v.code, r.code) << r.url;
        // The row that ends in 404 reaches no route, so it has no record to check.
        if (r.auth) {
            EXPECT_NE(last("http://h:8080/d/").find(std::string("\"auth\":") + r.auth), std::string::npos) << r.url;
        }
    }
    V1 p = v1("http://u:p@h:8080/d/", true);
    EXPECT_EQ(p.code, 200) << "POST answers like GET";
    EXPECT_EQ(p.body, "listing");
    V1 null = v1(nullptr);
    EXPECT_EQ(null.rc, -1);
    EXPECT_EQ(null.err, "null url");
    EXPECT_TRUE(null.body_null);
    EXPECT_EQ(null.code, 0);
}

// Routes /0 .. /n, each a redirect to the next (alternately absolute and relative), the last one 200.
void chain(int n, long code = 302)
{
    for (int i = 0; i < n; i++) {
        std::string u = "http://h/r/" + std::to_string(i);
        std::string loc =
            i % 2 ? "Location: http://h/r/" + std::to_string(i + 1) : "location:   " + std::to_string(i + 1) + "  \r";
        // Location stands between two other headers, so it has to be found among several lines.
        // The helper returns void because gtest's ASSERT macros can only be used in such a
        // function.
        ASSERT_EQ(kpaspnet_fake_set(u.c_str(), code, ("X-Hop: 1\n" + loc + "\nX-After: 2").c_str(), "moved"), 0);
    }
    ASSERT_EQ(kpaspnet_fake_set(("http://h/r/" + std::to_string(n)).c_str(), 200, nullptr, "final"), 0);
}

TEST_F(Fake, V1FollowsFiveRedirectsAndRefusesTheSixth)
{
    // Five redirects mean six requests, /r/0 to /r/5, the last of which answers 200.
    chain(5);
    V1 five = v1("http://u:p@h/r/0");
    EXPECT_EQ(five.rc, 0) << five.err;
    EXPECT_EQ(five.code, 200);
    EXPECT_EQ(five.body, "final");
    for (int i = 0; i <= 5; i++) {
        std::string u = "http://h/r/" + std::to_string(i);
        // The credentials appear only in the first URL, and the absolute Locations carry none, yet
        // each hop must be recorded with auth.
        EXPECT_EQ(last(u.c_str()), "{\"calls\":1,\"range\":null,\"auth\":true}") << "every hop counts, with auth";
    }
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 6);

    kpaspnet_fake_reset();
    chain(6, 301);
    V1 six = v1("http://h/r/0");
    EXPECT_EQ(six.rc, -1);
    EXPECT_EQ(six.err, "Maximum (5) redirects followed");
    EXPECT_TRUE(six.body_null);
    // The answer of /r/5 is the sixth redirect: it is fetched and counted, and the call then fails
    // without requesting /r/6.
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 6);
    EXPECT_EQ(kpaspnet_fake_calls("http://h/r/5"), 1);
    EXPECT_EQ(kpaspnet_fake_calls("http://h/r/6"), 0) << "the sixth redirect is not taken";
}

TEST_F(Fake, V1RedirectEdges)
{
    struct Row {
        const char *what;
        long code;
        const char *headers;
        int rc;
        long want_code;
        const char *want; // body, or error text when rc is -1
    } rows[] = {
        {"3xx without headers is an answer", 302, nullptr, 0, 302, "start"},
        {"3xx without Location is an answer", 303, "X-Other: 1", 0, 303, "start"},
        {"empty Location is an answer", 307, "Location:   \r", 0, 307, "start"},
        {"Location on a 200 is not followed", 200, "Location: /target", 0, 200, "start"},
        {"Location on a 399 is followed", 399, "Location: /target", 0, 200, "target"},
        {"Location on a 400 is not followed", 400, "Location: /target", 0, 400, "start"},
        {"name must be followed by the colon", 302, "Location : /target", 0, 302, "start"},
        {"longer name does not match", 302, "Location-X: /target", 0, 302, "start"},
        {"dot segments resolved", 308, "Location: a/b/../../target", 0, 200, "target"},
        {"fragment kept and keyed", 302, "Location: /target#frag", 0, 201, "with fragment"},
    };
    for (const Row &r : rows) {
        // Clears the previous row's routes, so that each row is judged on its own script.
        kpaspnet_fake_reset();
        ASSERT_EQ(kpaspnet_fake_set("http://h/start", r.code, r.headers, "start"), 0);
        ASSERT_EQ(kpaspnet_fake_set("http://h/target", 200, nullptr, "target"), 0);
        // A separate route whose key includes the fragment, with its own code 201, shows whether
        // the fragment was kept in the lookup or dropped.
        ASSERT_EQ(kpaspnet_fake_set("http://h/target#frag", 201, nullptr, "with fragment"), 0);
        V1 v = v1("http://h/start");
        EXPECT_EQ(v.rc, r.rc) << r.what;
        EXPECT_EQ(v.code, r.rc ? 0 : r.want_code) << r.what;
        EXPECT_EQ(r.rc ? v.err : v.body, r.want) << r.what;
    }
    // A URL without a scheme cannot be a base: its Location cannot be resolved.
    ASSERT_EQ(kpaspnet_fake_set("h/start", 302, "Location: x", "start"), 0);
    V1 bad = v1("h/start");
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.err, "fake: bad Location");
}

/***  Extension request  ***/

TEST_F(Fake, ExtReturnsRedirectsUnfollowed)
{
    // /r/1 is an odd hop, so its Location is the capitalised absolute form expected below. The
    // call count of 0 for /r/2 shows that the redirect was handed over and not followed.
    chain(2);
    Got g = ext("http://h/r/1");
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.code, 302);
    EXPECT_EQ(g.hdrs, (Headers{{":status", "302"}, {"X-Hop", "1"}, {"Location", "http://h/r/2"}, {"X-After", "2"}}));
    EXPECT_EQ(g.body, "moved");
    EXPECT_EQ(kpaspnet_fake_calls("http://h/r/2"), 0);
}

TEST_F(Fake, ExtHeaderLinesSplitAndTrimmed)
{
    // Lines end in "\n" or "\r\n", and the last needs neither. The first colon splits, so "C: x:
    // y" keeps "x: y"; values are trimmed but names are not, as " E " shows. A line without a
    // colon is dropped, while "D:" stays with an empty value.
    ASSERT_EQ(kpaspnet_fake_set("http://h/", 200,
                                "A:1\r\nno colon here\n\nB:     2   \r\nC: x: y\nD:\n E : keep name\nLast: end", "b"),
              0);
    Got g = ext("http://h/");
    Headers want = {{":status", "200"}, {"A", "1"},           {"B", "2"},     {"C", "x: y"},
                    {"D", ""},          {" E ", "keep name"}, {"Last", "end"}};
    EXPECT_EQ(g.hdrs, want);
}

TEST_F(Fake, ExtBodyInPiecesOf4096)
{
    // Lengths on both sides of the 4096 limit: a full piece is not followed by an empty one, one
    // byte more gives a second piece of 1, and an empty body gives no piece at all.
    struct Row {
        size_t len;
        std::vector<size_t> pieces;
    } rows[] = {
        {0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {8193, {4096, 4096, 1}},
    };
    for (const Row &r : rows) {
        std::string body(r.len, 'x');
        // A repeating alphabet instead of one letter makes a misplaced piece visible: 4096 % 26 is
        // 14, so the second piece begins with 'o' and not with 'a'.
        for (size_t i = 0; i < r.len; i++)
            body[i] = (char)('a' + i % 26);
        ASSERT_EQ(kpaspnet_fake_set("http://h/b", 200, nullptr, body.c_str()), 0);
        Got g = ext("http://h/b");
        EXPECT_EQ(g.rc, 0);
        EXPECT_EQ(g.pieces, r.pieces) << r.len;
        EXPECT_EQ(g.body, body) << r.len;
    }
}

TEST_F(Fake, ExtCallbackStopEndsDeliveryWithSuccess)
{
    // 9000 bytes would come as 4096, 4096 and 808, so a stop at the second piece still leaves one
    // undelivered. All headers together are 3, counting ":status".
    ASSERT_EQ(kpaspnet_fake_set("http://h/b", 206, "A: 1\nB: 2", std::string(9000, 'z').c_str()), 0);
    struct Row {
        const char *what;
        int stop_at_header, stop_at_piece;
        size_t headers;
        std::vector<size_t> pieces;
    } rows[] = {
        {"at :status", 0, -1, 1, {}},
        {"at the first header", 1, -1, 2, {}},
        {"at the first piece", -1, 0, 3, {4096}},
        {"at the second piece", -1, 1, 3, {4096, 4096}},
    };
    for (const Row &r : rows) {
        Req q;
        q.stop_at_header = r.stop_at_header;
        q.stop_at_piece = r.stop_at_piece;
        Got g = ext("http://h/b", q);
        // A stop asked for by the callback is no failure: the request still returns 0 and the real
        // status code.
        EXPECT_EQ(g.rc, 0) << r.what;
        EXPECT_EQ(g.code, 206) << r.what;
        EXPECT_EQ(g.hdrs.size(), r.headers) << r.what;
        EXPECT_EQ(g.pieces, r.pieces) << r.what;
    }
}

TEST_F(Fake, ExtMalformedRequestRefused)
{
    ASSERT_EQ(kpaspnet_fake_set("http://h/", 200, nullptr, "b"), 0);
    const korvalin_http *t = kpaspnet_http_fake();
    // Zero-initialised, so method, headers and both callbacks are null; with struct_size and url
    // set it is the smallest record the fake accepts, as the last part of this test shows.
    korvalin_http_request ok{};
    ok.struct_size = sizeof ok;
    ok.url = "http://h/";
    // Each broken record is a copy of ok with one field changed, so a refusal can only come from
    // that field. The first row passes a null pointer in place of its record.
    struct Row {
        const char *what;
        korvalin_http_request rq;
        bool null_rq;
    } rows[] = {
        {"NULL record", ok, true},
        {"struct_size 96",
         [&] {
             auto r = ok;
             r.struct_size = 96;
             return r;
         }(),
         false},
        {"no url",
         [&] {
             auto r = ok;
             r.url = nullptr;
             return r;
         }(),
         false},
        {"headers missing for their count",
         [&] {
             auto r = ok;
             r.header_count = 2;
             return r;
         }(),
         false},
    };
    for (const Row &r : rows) {
        // Values that must be overwritten: a refused request has to set the code to 0 and supply
        // its own error text, which the caller then frees.
        long code = -7;
        char *e = (char *)"poison";
        EXPECT_EQ(t->request(nullptr, r.null_rq ? nullptr : &r.rq, &code, &e), -1) << r.what;
        EXPECT_EQ(code, 0) << r.what;
        EXPECT_STREQ(e, "bad request") << r.what;
        free(e);
    }
    EXPECT_EQ(kpaspnet_fake_calls(nullptr), 0) << "refused before counting";
    // No method and no callbacks are fine: the method is ignored and nothing is delivered.
    long code = 0;
    // On success the error pointer must be set to null, not merely left alone, hence the non-null
    // start.
    char *e = (char *)"poison";
    EXPECT_EQ(t->request(nullptr, &ok, &code, &e), 0);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(e, nullptr);
}

TEST_F(Fake, CallbacksMayScriptTheTransport)
{
    ASSERT_EQ(kpaspnet_fake_set("http://h/", 200, "A: 1", "b"), 0);
    Req q;
    // Runs twice in this request, for ":status" and for "A", and calls back into the fake while it
    // is delivering. Were a lock that cannot be taken twice held during delivery, this test would
    // hang.
    q.during_header = [] {
        kpaspnet_fake_set("http://h/new", 200, nullptr, "n");
        kpaspnet_fake_calls(nullptr);
        kpaspnet_fake_last_request("http://h/");
    };
    Got g = ext("http://h/", q);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(v1("http://h/new").body, "n");
}

/***  Allocation failures  ***/

// Everything an op records, in fixed storage (nothing may be allocated for it inside the window).
struct Rec {
    // The meaning of the slots depends on the test: results of scripting calls, except that
    // AllocFailureInExtRequest keeps the failing route's request result in slot 2.
    int set_rc[3];
    int rc;
    long code;
    char body[64];
    char err[64];
    char last[128];
    char down[64]; // error text of the failing route
    int hdr_calls;
    int pieces;
};

// Cuts the text to the buffer and terminates it. A null pointer becomes "<null>", so the checks
// can tell missing text from empty text.
void copy_to(char *dst, size_t n, const char *s) { snprintf(dst, n, "%s", s ? s : "<null>"); }

int rec_header(void *u, const char *, const char *)
{
    ((Rec *)u)->hdr_calls++;
    return 0;
}

// Appends a piece only if it fits with its terminator, which allows 63 characters in all; a larger
// one is counted but not stored. The body must start zeroed, because strlen finds the end to
// append at.
int rec_body(void *u, const void *d, size_t n)
{
    Rec *r = (Rec *)u;
    size_t have = strlen(r->body);
    if (have + n < sizeof r->body) {
        memcpy(r->body + have, d, n);
        r->body[have + n] = '\0';
    }
    r->pieces++;
    return 0;
}

TEST_F(Fake, AllocFailureInScripting)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    // Declared outside the two lambdas and shared by reference: the first fills it while
    // allocations may fail, the second does the checking, because gtest's own assertions may
    // allocate.
    Rec rec;
    long runs = kptest::each_alloc_failure(
        [&] {
            // Clears what the previous run left, so that a step not reached this time cannot show
            // an old result.
            memset(&rec, 0, sizeof rec);
            rec.set_rc[0] = kpaspnet_fake_set("http://h/a", 200, "A: 1", "old");
            // Replacing the answer: a failure must leave the old one in place.
            rec.set_rc[1] = kpaspnet_fake_set("http://h/a", 201, "B: 2", "new");
            rec.set_rc[2] = kpaspnet_fake_fail("http://h/f", "down");
            const korvalin_io *io = kpaspnet_io_fake();
            char *b = nullptr, *e = nullptr;
            rec.rc = io->http_get(nullptr, "http://h/a", &b, &rec.code, &e);
            copy_to(rec.body, sizeof rec.body, b);
            copy_to(rec.err, sizeof rec.err, e);
            free(b);
            free(e);
            // Resetting inside the run gives the routes' memory back before leaks are judged;
            // routes still set would count against the expected 0.
            kpaspnet_fake_reset();
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            for (int s : rec.set_rc)
                EXPECT_TRUE(s == 0 || s == KPRCH_E_PROTOCOL) << "k=" << k << " set " << s;
            // The request itself ran out of memory. The error text needs memory as well, so a null
            // one is accepted along with the proper message.
            if (rec.rc != 0) {
                EXPECT_EQ(rec.rc, -1);
                EXPECT_TRUE(!strcmp(rec.err, "fake: out of memory") || !strcmp(rec.err, "<null>")) << rec.err;
                EXPECT_STREQ(rec.body, "<null>");
                return;
            }
            // The expected answer follows from which scripting calls succeeded: the second gives
            // "new" with 201, the first alone gives "old" with 200, and neither leaves the URL
            // without a route, hence 404.
            const char *want = rec.set_rc[1] == 0 ? "new" : rec.set_rc[0] == 0 ? "old" : kNotFound;
            EXPECT_STREQ(rec.body, want) << "k=" << k;
            EXPECT_EQ(rec.code, rec.set_rc[1] == 0 ? 201 : rec.set_rc[0] == 0 ? 200 : 404) << "k=" << k;
        });
    // Guards against a test that passes because hardly any allocation was made to fail.
    EXPECT_GT(runs, 5);
}

TEST_F(Fake, AllocFailureInV1RedirectChain)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    Rec rec;
    long runs = kptest::each_alloc_failure(
        [&] {
            memset(&rec, 0, sizeof rec);
            rec.set_rc[0] = kpaspnet_fake_set("http://h/0", 302, "Location: 1", "a");
            rec.set_rc[1] = kpaspnet_fake_set("http://h/1", 301, "X: y\nLocation: http://h/2", "b");
            rec.set_rc[2] = kpaspnet_fake_set("http://h/2", 200, nullptr, "final");
            // Without all three routes the chain cannot be judged, so the run resets and ends
            // here. The checking lambda returns on the same condition, after its leak check.
            if (rec.set_rc[0] || rec.set_rc[1] || rec.set_rc[2]) {
                kpaspnet_fake_reset();
                return;
            }
            const korvalin_io *io = kpaspnet_io_fake();
            char *b = nullptr, *e = nullptr;
            rec.rc = io->http_get(nullptr, "http://u:p@h/0", &b, &rec.code, &e);
            copy_to(rec.body, sizeof rec.body, b);
            copy_to(rec.err, sizeof rec.err, e);
            free(b);
            free(e);
            // Read before the reset, which would clear the record. This call can run out of memory
            // too, and the check below then accepts "{}".
            copy_to(rec.last, sizeof rec.last, kpaspnet_fake_last_request("http://h/2"));
            kpaspnet_fake_reset();
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            if (rec.set_rc[0] || rec.set_rc[1] || rec.set_rc[2])
                return;
            if (rec.rc == 0) {
                // Never a wrong answer: a Location that could not be copied must not turn into the 302.
                EXPECT_STREQ(rec.body, "final") << "k=" << k;
                EXPECT_EQ(rec.code, 200) << "k=" << k;
                EXPECT_TRUE(!strcmp(rec.last, "{\"calls\":1,\"range\":null,\"auth\":true}") || !strcmp(rec.last, "{}"))
                    << rec.last;
            } else {
                EXPECT_EQ(rec.rc, -1);
                EXPECT_TRUE(!strcmp(rec.err, "fake: out of memory") || !strcmp(rec.err, "<null>"))
                    << "k=" << k << " " << rec.err;
                EXPECT_STREQ(rec.body, "<null>");
            }
        });
    EXPECT_GT(runs, 10);
}

TEST_F(Fake, AllocFailureInExtRequest)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    Rec rec;
    long runs = kptest::each_alloc_failure(
        [&] {
            memset(&rec, 0, sizeof rec);
            rec.set_rc[0] = kpaspnet_fake_set("http://h/f", 206, "Content-Range: bytes 0-0/9\nA: b", "x");
            rec.set_rc[1] = kpaspnet_fake_fail("http://h/down", "server gone");
            if (rec.set_rc[0] || rec.set_rc[1]) {
                kpaspnet_fake_reset();
                return;
            }
            // The array lives in the lambda and the record only points to it, so it must stay in
            // scope until both requests are done.
            const char *lines[] = {"Accept: */*", "Range: bytes=0-0"};
            korvalin_http_request rq{};
            rq.struct_size = sizeof rq;
            rq.method = "GET";
            rq.url = "http://h/f";
            rq.headers = lines;
            rq.header_count = 2;
            rq.on_header = rec_header;
            rq.on_body = rec_body;
            rq.user = &rec;
            const korvalin_http *t = kpaspnet_http_fake();
            char *e = nullptr;
            rec.rc = t->request(nullptr, &rq, &rec.code, &e);
            copy_to(rec.err, sizeof rec.err, e);
            free(e);
            copy_to(rec.last, sizeof rec.last, kpaspnet_fake_last_request("http://h/f"));
            // A failing route's own text, or the default when copying it fails.
            rq.url = "http://h/down";
            // Separate code and error variables keep the first request's results in rec intact
            // while the same record is sent again with another URL.
            long code = 0;
            e = nullptr;
            rec.set_rc[2] = t->request(nullptr, &rq, &code, &e);
            copy_to(rec.down, sizeof rec.down, e);
            free(e);
            kpaspnet_fake_reset();
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "k=" << k;
            if (rec.set_rc[0] || rec.set_rc[1])
                return;
            if (rec.rc == 0) {
                EXPECT_EQ(rec.code, 206);
                // ":status", Content-Range and A make 3. The second request uses the same
                // callbacks and counters, so this also shows that the failing route delivered no
                // header.
                EXPECT_EQ(rec.hdr_calls, 3);
                EXPECT_EQ(rec.pieces, 1);
                EXPECT_TRUE(!strcmp(rec.last, "{\"calls\":1,\"range\":\"bytes=0-0\",\"auth\":false}") ||
                            !strcmp(rec.last, "{}"))
                    << rec.last;
            } else {
                EXPECT_EQ(rec.rc, -1);
                EXPECT_EQ(rec.code, 0);
                EXPECT_EQ(rec.hdr_calls, 0) << "nothing delivered after a failure";
                EXPECT_TRUE(!strcmp(rec.err, "fake: out of memory") || !strcmp(rec.err, "<null>")) << rec.err;
            }
            // The failing route returns -1 in every run; a failed allocation may change only its
            // text, from the route's own to the default or to none.
            EXPECT_EQ(rec.set_rc[2], -1);
            const char *down = rec.down;
            EXPECT_TRUE(!strcmp(down, "server gone") || !strcmp(down, "fake: transport failure") ||
                        !strcmp(down, "<null>"))
                << down;
        });
    EXPECT_GT(runs, 5);
}

} // namespace
