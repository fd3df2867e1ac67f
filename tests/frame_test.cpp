// The handler frame, the result channel and the exported information calls.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "alloc_fail.h"
#include "kpabi.h"

using namespace kpbase;
using namespace kpops;
using namespace kpabi;

namespace {

// The status, the caller's buffer and the channel must all tell the same refusal, so both forms
// are spelled out: the bare text is what the error call returns, and the JSON is what the buffer
// and the result call hold.
const char kRefusal[] = "ASPNET is a read-only listing source: download is not supported";
const char kRefusalDoc[] =
    "{\"error\":\"ASPNET is a read-only listing source: download is not supported\",\"code\":-6}";

// Runs first in this executable: nothing has been published yet.
TEST(Channel, FreshProcessIsEmpty)
{
    // googletest runs the tests of one suite together, in order of definition, so this must stay
    // the first test of the first suite: the later Channel tests publish.
    EXPECT_STREQ(kpaspnet_last_error(), "");
    EXPECT_STREQ(kpaspnet_result_json(), "{}");
}

TEST(Info, Constants)
{
    EXPECT_STREQ(kpaspnet_version(), "1.0.0");
    EXPECT_STREQ(kpaspnet_runtime_type(), "ASPNET");
    EXPECT_EQ(kpaspnet_caps(), 35);
    const kprch_handler *h = kprch_get();
    EXPECT_EQ(h, kprch_get());
    EXPECT_STREQ(h->runtime_type, "ASPNET");
    EXPECT_EQ(h->caps, 35u);
    EXPECT_EQ(h->download, &kpabi::h_download);
    EXPECT_EQ(h->list, &kpabi::h_list);
    EXPECT_EQ(h->validate, &kpabi::h_validate);
    EXPECT_EQ(h->stream_url, &kpabi::h_stream_url);
}

TEST(Download, AlwaysRefused)
{
    char out[256];
    struct {
        const char *settings, *config;
    } rows[] = {{nullptr, nullptr}, {"{}", "{}"}, {"not json", "x"}, {"{\"URL\":\"http://h/\"}", nullptr}};
    // Null, well-formed, malformed and URL-bearing settings all get the same answer, so the
    // refusal does not depend on what the settings say.
    for (auto &r : rows) {
        // Refilled for each row, or the text left by the row before would satisfy the check.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kpaspnet_download(r.settings, r.config, out, sizeof out), KPRCH_E_NOTSUPPORTED);
        EXPECT_STREQ(out, kRefusalDoc);
        EXPECT_STREQ(kpaspnet_last_error(), kRefusal);
        EXPECT_STREQ(kpaspnet_result_json(), kRefusalDoc);
    }
    // Through the table directly, with no transport at all.
    EXPECT_EQ(kprch_get()->download(nullptr, nullptr, nullptr, out, sizeof out), KPRCH_E_NOTSUPPORTED);
    EXPECT_STREQ(out, kRefusalDoc);
}

TEST(Frame, PutOutBounds)
{
    // 99 bytes plus the terminator need exactly 100: a capacity of 100 fits and 99 is one short.
    std::string body(99, 'a');
    char out[128];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(put_out(out, 100, body.c_str()), 0);
    EXPECT_EQ(std::string(out), body);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(put_out(out, 99, body.c_str()), KPRCH_E_BUFFER);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x'); // nothing beyond the first byte is touched
    memset(out, 'x', sizeof out);
    // With a zero or negative capacity not even the terminator may be written, so the fill byte
    // must survive.
    EXPECT_EQ(put_out(out, 0, "a"), KPRCH_E_BUFFER);
    EXPECT_EQ(put_out(out, -5, "a"), KPRCH_E_BUFFER);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(put_out(nullptr, 10, "a"), KPRCH_E_BUFFER);
    // A null body counts as an empty one, for which a single byte is enough.
    EXPECT_EQ(put_out(out, 1, nullptr), 0);
    EXPECT_STREQ(out, "");
}

TEST(Frame, DoneReportsNeededSize)
{
    std::string body = "{\"items\":[" + std::string(87, '1') + "]}"; // 99 bytes
    ASSERT_EQ(body.size(), 99u);
    char out[128];
    // The third argument goes to the caller's buffer and the fourth to the channel. Success also
    // clears the error text, here the refusal left by the Download test.
    EXPECT_EQ(done(out, 100, body.c_str(), "{\"full\":1}"), 0);
    EXPECT_EQ(std::string(out), body);
    EXPECT_STREQ(kpaspnet_last_error(), "");
    EXPECT_STREQ(kpaspnet_result_json(), "{\"full\":1}");

    memset(out, 'x', sizeof out);
    // The reported size counts the terminator: 99 bytes of body plus 1 gives 100. The full
    // document is published even though the body did not fit.
    EXPECT_EQ(done(out, 99, body.c_str(), "{\"full\":1}"), KPRCH_E_BUFFER);
    EXPECT_EQ(out[0], '\0');
    EXPECT_STREQ(kpaspnet_last_error(), "output buffer too small: 100 bytes needed");
    EXPECT_STREQ(kpaspnet_result_json(), "{\"full\":1}");

    // cap 0: out untouched, the body stands in for a missing full document.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(done(out, 0, body.c_str(), nullptr), KPRCH_E_BUFFER);
    EXPECT_EQ(out[0], 'x');
    EXPECT_STREQ(kpaspnet_result_json(), body.c_str());
}

TEST(Frame, FailKeepsItsStatus)
{
    char out[8];
    memset(out, 'x', sizeof out);
    // One byte holds only the terminator, so the error document is dropped, yet the caller still
    // gets the original status and not KPRCH_E_BUFFER. The channel keeps the whole document.
    EXPECT_EQ(fail(out, 1, KPRCH_E_NOTFOUND, "gone"), KPRCH_E_NOTFOUND);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(kpaspnet_last_error(), "gone");
    EXPECT_STREQ(kpaspnet_result_json(), "{\"error\":\"gone\",\"code\":-2}");
    memset(out, 'x', sizeof out);
    EXPECT_EQ(fail(out, 0, KPRCH_E_AUTH, "no"), KPRCH_E_AUTH);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(fail(nullptr, 100, KPRCH_E_AUTH, "no"), KPRCH_E_AUTH);
}

TEST(Frame, ErrorJsonEscapes)
{
    // Quotes, backslashes and the newline are escaped, while the slash and the two-byte UTF-8
    // character pass through unchanged.
    char *j = error_json(-5, "a \"quoted\" \\ path/\xC3\xA9\n");
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(j, "{\"error\":\"a \\\"quoted\\\" \\\\ path/\xC3\xA9\\n\",\"code\":-5}");
    // The caller owns the returned text.
    free(j);
    // The writer refuses text that is not UTF-8: the document cannot be built.
    EXPECT_EQ(error_json(-5, "bad \xFF byte"), nullptr);
    char out[64];
    // Without a document the status still stands, the buffer is emptied and the channel falls back
    // to an empty object.
    EXPECT_EQ(fail(out, sizeof out, KPRCH_E_PROTOCOL, "bad \xFF byte"), KPRCH_E_PROTOCOL);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(kpaspnet_result_json(), "{}");
}

TEST(Frame, MapStatus)
{
    // Expected values are plain numbers, so a renumbered status constant fails here. 2xx is
    // success; 401, 403 and 407 give -1; 404 and 410 give -2; 429 gives -3; 408 and the rows from
    // 500 up give -4; the others, redirects, 0 and -1 included, give -5.
    struct {
        long http;
        int want;
    } rows[] = {{0, -5},   {100, -5}, {199, -5}, {200, 0},  {204, 0},  {206, 0},  {299, 0},  {300, -5},
                {301, -5}, {304, -5}, {399, -5}, {400, -5}, {401, -1}, {402, -5}, {403, -1}, {404, -2},
                {405, -5}, {407, -1}, {408, -4}, {409, -5}, {410, -2}, {416, -5}, {429, -3}, {499, -5},
                {500, -4}, {503, -4}, {599, -4}, {999, -4}, {-1, -5}};
    for (auto &r : rows)
        EXPECT_EQ(map_status(r.http), r.want) << "HTTP " << r.http;
}

TEST(Channel, ErrorTextCutAt511Bytes)
{
    // Of 600 bytes the first 511 are kept and the last 89 are lost.
    std::string msg(600, 'e');
    kpaspnet_publish(msg.c_str(), "{}");
    EXPECT_EQ(std::string(kpaspnet_last_error()), msg.substr(0, 511));
    // Nulls publish the same state as a fresh process has.
    kpaspnet_publish(nullptr, nullptr);
    EXPECT_STREQ(kpaspnet_last_error(), "");
    EXPECT_STREQ(kpaspnet_result_json(), "{}");
}

TEST(Channel, EachCallHandsOutAFreshCopy)
{
    kpaspnet_publish("", "{\"a\":1}");
    const char *a = kpaspnet_result_json();
    // Copied before the second call, so the comparison does not need the first pointer to remain
    // valid.
    std::string first = a;
    const char *b = kpaspnet_result_json();
    EXPECT_EQ(first, b);
    EXPECT_NE(a, b);
}

TEST(PercentEncode, Rows)
{
    // A slash is encoded too, so the input is one name and not a path. Work goes byte by byte with
    // uppercase hex digits: a lone \xC3, which the JSON writer refuses, becomes %C3.
    struct {
        const char *in, *want;
    } rows[] = {{"", ""},
                {"AZaz09-._~", "AZaz09-._~"},
                {"a b/~", "a%20b%2F~"},
                {"\xC3", "%C3"},
                {"%+:@?#&=", "%25%2B%3A%40%3F%23%26%3D"},
                {"\x7F\x01", "%7F%01"}};
    for (auto &r : rows) {
        char *e = korvalin_percent_encode(r.in);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, r.want) << r.in;
        free(e);
    }
    EXPECT_EQ(korvalin_percent_encode(nullptr), nullptr);
}

TEST(Frame, FailUnderAllocationFailure)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    kpaspnet_last_error(); // the calling thread's channel record exists before the window
    char out[256], json[256];
    int rc = 0;
    long runs = kptest::each_alloc_failure(
        [&] {
            // Refilled in every run, so a refusal written by an earlier run cannot pass for this
            // one's.
            memset(out, 'x', sizeof out);
            rc = kpaspnet_download("{}", nullptr, out, sizeof out);
            // The result is copied out before the channel is dropped. The drop has to come inside
            // the window, or text still held by the channel would count as leaked.
            snprintf(json, sizeof json, "%s", kpaspnet_result_json());
            kpaspnet_channel_drop();
        },
        [&](long k, const kptest::AllocRun &r) {
            // The status must survive whichever allocation fails; only the texts may degrade.
            EXPECT_EQ(rc, KPRCH_E_NOTSUPPORTED) << "k=" << k;
            EXPECT_EQ(r.leaked, 0) << "k=" << k;
            // Either the whole refusal or, when the document could not be built, "" and "{}".
            if (strcmp(out, "") == 0)
                EXPECT_STREQ(json, "{}") << "k=" << k;
            else
                EXPECT_STREQ(out, kRefusalDoc) << "k=" << k;
        });
    // Guards against passing without a single allocation having been made to fail.
    EXPECT_GT(runs, 0);
}

} // namespace
