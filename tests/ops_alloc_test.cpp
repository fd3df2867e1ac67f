// Every allocation of each operation fails in turn (scripted transport): the status is a documented one,
// the caller's buffer holds the answer, a valid error document that says "out of memory" or "", and
// nothing leaks.
#include "ops_common.h"

#include <stdio.h>

#include <set>

#include <yyjson.h>

#include "alloc_fail.h"

namespace {

using namespace ops;

const char kBase[] = "http://h.test/m/";

char g_out[16384];
int g_rc;

// The error document of a failed run, checked against its status.
void expect_error_doc(const char *out, int rc)
{
    if (!out[0])
        return; // the document could not be built or did not fit
    yyjson_doc *d = yyjson_read(out, strlen(out), 0);
    yyjson_val *o = yyjson_doc_get_root(d);
    EXPECT_TRUE(yyjson_is_obj(o)) << out;
    EXPECT_EQ(yyjson_obj_size(o), 2u) << out;
    EXPECT_TRUE(yyjson_is_str(yyjson_obj_get(o, "error"))) << out;
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(o, "code")), rc) << out;
    // Nothing but memory ran out: the message says so, whichever step it was.
    const char *msg = yyjson_get_str(yyjson_obj_get(o, "error"));
    EXPECT_TRUE(msg && strstr(msg, "out of memory")) << out;
    yyjson_doc_free(d);
}

// Runs op under every allocation failure. routes() scripts the transport outside the window; the op
// drops the result channel and the routes (whose counters it changed) before the window closes.
void torture(const std::function<int(char *, int)> &op, const std::function<void()> &routes,
             const std::set<int> &allowed, const std::function<bool(const std::string &)> &good_answer)
{
    routes();
    kpaspnet_last_error();          // this thread's record exists before the window opens
    g_rc = op(g_out, sizeof g_out); // warm-up: lazily made process state is made here
    ASSERT_EQ(g_rc, 0) << g_out;
    ASSERT_TRUE(good_answer(g_out)) << g_out;
    kpaspnet_channel_drop();
    long failing = kptest::each_alloc_failure(
        [&] {
            g_rc = op(g_out, sizeof g_out);
            kpaspnet_channel_drop();
            kpaspnet_fake_reset();
        },
        [&](long k, const kptest::AllocRun &run) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(run.leaked, 0);
            EXPECT_TRUE(allowed.count(g_rc)) << g_rc << " " << g_out;
            if (g_rc == 0)
                EXPECT_TRUE(good_answer(g_out)) << g_out;
            else
                expect_error_doc(g_out, g_rc);
            routes();
        });
    printf("allocation failure points: %ld\n", failing);
    EXPECT_GT(failing, 10);
    EXPECT_EQ(g_rc, 0) << g_out; // the run without a failure
    EXPECT_TRUE(good_answer(g_out)) << g_out;
}

std::string page()
{
    return nginx_page("/m/", {dir_row("d%20x/", "d x/"), file_row("a%20b.mp3", "a b.mp3", 4321),
                              file_row("%C3%A9.txt", "\xC3\xA9.txt", 5)});
}

void root_routes()
{
    fake_fresh();
    route(kBase, 200, "", page());
    route("http://h.test/m/a%20b.mp3", 206, "Content-Range: bytes 0-0/4321", "x");
}

TEST(Alloc, List)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    std::string body;
    torture([](char *out, int cap) { return kpaspnet_list("{\"URL\":\"http://h.test/m/\"}", "", out, cap); },
            root_routes, {0, KPRCH_E_PROTOCOL, KPRCH_E_NETWORK, KPRCH_E_CONFIG, KPRCH_E_NOTFOUND},
            [&](const std::string &out) {
                if (body.empty())
                    body = out; // the warm-up's answer
                return out == body;
            });
    EXPECT_EQ(body.compare(0, 10, "{\"items\":["), 0);
}

// A page over a megabyte is parsed on a thread of its own while it arrives; failures on the calling
// thread (the body's memory, the parse's start, the answer) leave the parse to finish and be dropped, or
// give the page to the plain parse.
TEST(Alloc, LargeListReadWhileItArrives)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    std::vector<Row> rows;
    for (int i = 0; i < 12000; i++) {
        std::string name = std::to_string(i) + ".mp3";
        rows.push_back(file_row(name, name, i));
    }
    const std::string big = nginx_page("/m/", rows);
    ASSERT_GT(big.size(), 1u << 20);
    auto routes = [&] {
        fake_fresh();
        route(kBase, 200, "", big);
    };
    static std::vector<char> out(4 << 20);
    const std::set<int> allowed = {0, KPRCH_E_PROTOCOL, KPRCH_E_NETWORK, KPRCH_E_CONFIG, KPRCH_E_NOTFOUND};
    auto op = [] { return kpaspnet_list("{\"URL\":\"http://h.test/m/\"}", "", out.data(), (int)out.size()); };
    routes();
    kpaspnet_last_error();
    ASSERT_EQ(op(), 0) << out.data();
    const std::string want = out.data();
    kpaspnet_channel_drop();
    long failing = kptest::each_alloc_failure(
        [&] {
            g_rc = op();
            kpaspnet_channel_drop();
            kpaspnet_fake_reset();
        },
        [&](long k, const kptest::AllocRun &run) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            EXPECT_EQ(run.leaked, 0);
            EXPECT_TRUE(allowed.count(g_rc)) << g_rc << " " << out.data();
            if (g_rc == 0)
                EXPECT_TRUE(want == out.data());
            else
                expect_error_doc(out.data(), g_rc);
            routes();
        });
    printf("allocation failure points: %ld\n", failing);
    EXPECT_GT(failing, 10);
    EXPECT_EQ(g_rc, 0);
}

TEST(Alloc, ValidateWithAFreshId)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    torture([](char *out, int cap) { return kpaspnet_validate("{\"URL\":\"http://h.test/m/\"}", out, cap); },
            root_routes, {0, KPRCH_E_PROTOCOL, KPRCH_E_NETWORK, KPRCH_E_CONFIG},
            [](const std::string &out) { return is_uuid4(answer_id(out)); });
}

TEST(Alloc, ValidateWithRewrite)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    auto routes = [] {
        fake_fresh();
        route(kBase, 301, "Location: /n/", "");
        route("http://h.test/n/", 200, "", page());
    };
    torture(
        [](char *out, int cap) { return kpaspnet_validate("{\"URL\":\"http://h.test/m/\",\"ID\":\"i\"}", out, cap); },
        routes, {0, KPRCH_E_PROTOCOL, KPRCH_E_NETWORK, KPRCH_E_CONFIG},
        [](const std::string &out) { return out == "{\"RuntimeType\":\"ASPNET\",\"URL\":\"http://h.test/n/\"}"; });
}

TEST(Alloc, StreamUrlWithCredentials)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    torture(
        [](char *out, int cap) {
            return kpaspnet_stream_url("{\"URL\":\"http://alice:s3cret@h.test/m/\"}", "{\"path\":\"/d x/a b.mp3\"}",
                                       out, cap);
        },
        [] { fake_fresh(); }, {0, KPRCH_E_PROTOCOL, KPRCH_E_CONFIG, KPRCH_E_NOTFOUND},
        [](const std::string &out) {
            // Memory lost while the header is built only leaves the header out.
            const std::string url = "{\"url\":\"http://h.test/m/d%20x/a%20b.mp3\"";
            return out == url + ",\"headers\":{\"Authorization\":\"Basic YWxpY2U6czNjcmV0\"}}" || out == url + "}";
        });
}

TEST(Alloc, Stat)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    auto routes = [] {
        fake_fresh();
        route("http://h.test/m/a", 302, "Location: /m/b?x=1", "");
        route("http://h.test/m/b?x=1", 206, "Content-Range: bytes 0-0/99", "x");
    };
    torture([](char *out, int cap) { return kpaspnet_stat("{\"URL\":\"http://u:p@h.test/m/\"}", "a", out, cap); },
            routes, {0, KPRCH_E_PROTOCOL, KPRCH_E_NETWORK, KPRCH_E_CONFIG, KPRCH_E_NOTFOUND},
            [](const std::string &out) {
                return out == "{\"op\":\"stat\",\"path\":\"/a\",\"url\":\"http://h.test/m/b?<redacted>\",\"http\":206,"
                              "\"range\":true,\"size\":99,\"redirects\":1}";
            });
}

} // namespace
