// Credentials only where they belong (scripted transport): a userinfo that a server writes into a
// redirect's Location is never used, sent or shown, on either transport path; and every block of the
// library's own that held the password, in any form, is wiped before it is released.
#include "ops_common.h"

#include <stdlib.h>

#include "alloc_fail.h"

namespace {

using namespace ops;

// The settings of the reproduction: the server reflects the caller's own userinfo back.
const char kSettings[] = "{\"URL\":\"http://user:SECRETpw%2F@127.0.0.1:9/\"}";
const char kPlain[] = "{\"URL\":\"http://127.0.0.1:9/\"}";

std::string listing_page(const std::string &index) { return nginx_page(index, {file_row("a.mp3", "a.mp3", 12)}); }

// A v1 table of the scripted transport that no extension table is paired with.
korvalin_io v1_only()
{
    static korvalin_io v1 = *kpaspnet_io_fake();
    v1.ctx = &v1;
    return v1;
}

void expect_no_userinfo(const std::string &text, const std::string &where)
{
    for (const char *f : {"SECRETpw", "user:", "evil", "@127.0.0.1"})
        EXPECT_EQ(text.find(f), std::string::npos) << where << ": " << f << " in " << text;
}

} // namespace

// The hop goes to the Location without its userinfo; the caller's own credentials follow within their
// origin (the scripted transport records whether a request carried credentials) and nowhere else.
TEST(RedirectUserinfo, ListDropsItOnBothPaths)
{
    struct Row {
        const char *name;
        const char *settings;
        const char *location; // of http://127.0.0.1:9/
        const char *hop;      // the URL the redirect leads to
        bool auth;            // the hop carried credentials
    } rows[] = {
        {"reflected, same origin", kSettings, "http://user:SECRETpw%2F@127.0.0.1:9/x/", "http://127.0.0.1:9/x/", true},
        {"server's own, same origin", kPlain, "http://evil:pw@127.0.0.1:9/x/", "http://127.0.0.1:9/x/", false},
        {"server's own, another port", kSettings, "http://evil:pw@127.0.0.1:10/x/", "http://127.0.0.1:10/x/", false},
        {"network-path reference", kPlain, "//evil:pw@127.0.0.1:10/x/", "http://127.0.0.1:10/x/", false},
    };
    korvalin_io v1 = v1_only();
    for (const Row &r : rows) {
        for (bool ext : {true, false}) {
            std::string what = std::string(r.name) + (ext ? " (extension)" : " (v1)");
            fake_fresh();
            route("http://127.0.0.1:9/", 302, std::string("Location: ") + r.location, "");
            route(r.hop, 200, "", listing_page("/x/"));
            char out[4096];
            int rc = ext ? kpaspnet_list(r.settings, "", out, sizeof out)
                         : kprch_get()->list(&v1, r.settings, "", out, sizeof out);
            ASSERT_EQ(rc, 0) << what << ": " << out;
            EXPECT_EQ(kpaspnet_fake_calls(r.hop), 1) << what;
            EXPECT_NE(std::string(kpaspnet_fake_last_request(r.hop)).find(r.auth ? "\"auth\":true" : "\"auth\":false"),
                      std::string::npos)
                << what;
            // The extension path builds the items on the URL it reached; the v1 path on the one it asked for.
            std::string dir = ext ? r.hop : "http://127.0.0.1:9/";
            EXPECT_NE(std::string(out).find("\"url\":\"" + dir + "a.mp3\""), std::string::npos) << what << ": " << out;
            expect_no_userinfo(out, what);
            expect_no_userinfo(kpaspnet_result_json(), what + " channel");
        }
    }
    kpaspnet_fake_reset();
    kpaspnet_use_curl();
}

// After a permanent move to a URL with userinfo, the URL stored anew is the target without it.
TEST(RedirectUserinfo, ValidateStoresTheMoveWithoutIt)
{
    fake_fresh();
    route("http://127.0.0.1:9/m/", 301, "Location: http://evil:pw@127.0.0.1:9/new/", "");
    route("http://127.0.0.1:9/new/", 200, "", listing_page("/new/"));
    route("http://127.0.0.1:9/new/a.mp3", 206, "Content-Range: bytes 0-0/12", "x");
    char out[4096];
    ASSERT_EQ(kpaspnet_validate("{\"URL\":\"http://127.0.0.1:9/m/\",\"ID\":\"i\"}", out, sizeof out), 0) << out;
    EXPECT_STREQ(out, "{\"RuntimeType\":\"ASPNET\",\"URL\":\"http://127.0.0.1:9/new/\"}");
    std::string full = kpaspnet_result_json();
    EXPECT_NE(full.find("\"url_rewritten\":true"), std::string::npos) << full;
    expect_no_userinfo(full, "channel");
    kpaspnet_fake_reset();
    kpaspnet_use_curl();
}

// Every operation that reads credentials, on both paths and through a transport error that echoes them:
// no block released during the call holds the password as written, percent-encoded, as user:password
// or as the Base64 a Basic header carries.
TEST(Wiping, NoReleasedBlockHoldsThePassword)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    const char settings[] = "{\"URL\":\"http://alice:Zx9%2Fsecret-PW@h.test/m/\"}";
    // A password longer than a buffer's first allocation shows a copy a growing buffer leaves behind.
    const std::string long_settings = "{\"URL\":\"http://alice:" + std::string(200, 'Q') + "@h.test/m/\"}";
    const std::vector<std::string> secrets = {"Zx9/secret-PW",
                                              "Zx9%2Fsecret-PW",
                                              "alice:Zx9/secret-PW",
                                              "YWxpY2U6Wng5L3NlY3JldC1QVw", // Base64 without its last group
                                              std::string(64, 'Q'),
                                              "UVFRUVFRUVFRUVFRUVFRUVFRUVFR"};
    auto routes = [] {
        fake_fresh();
        route("http://h.test/m/", 200, "", listing_page("/m/"));
        route("http://h.test/m/a.mp3", 206, "Content-Range: bytes 0-0/12", "x");
        ASSERT_EQ(kpaspnet_fake_fail("http://h.test/m/echo/", "401 for alice:Zx9/secret-PW (Zx9%2Fsecret-PW)"), 0);
    };
    korvalin_io v1 = v1_only();
    char out[8192];
    struct Op {
        const char *name;
        std::function<int()> run;
        int rc;
    } op_rows[] = {
        {"list", [&] { return kpaspnet_list(settings, "", out, sizeof out); }, 0},
        {"list v1", [&] { return kprch_get()->list(&v1, settings, "", out, sizeof out); }, 0},
        {"list, echoed error", [&] { return kpaspnet_list(settings, "echo", out, sizeof out); }, KPRCH_E_NETWORK},
        {"validate", [&] { return kpaspnet_validate(settings, out, sizeof out); }, 0},
        {"stat", [&] { return kpaspnet_stat(settings, "a.mp3", out, sizeof out); }, 0},
        {"stream URL", [&] { return kpaspnet_stream_url(settings, "{\"path\":\"a.mp3\"}", out, sizeof out); }, 0},
        {"stream URL, long password",
         [&] { return kpaspnet_stream_url(long_settings.c_str(), "{\"path\":\"a.mp3\"}", out, sizeof out); }, 0},
        {"list v1, long password", [&] { return kprch_get()->list(&v1, long_settings.c_str(), "", out, sizeof out); },
         0},
    };
    for (const Op &o : op_rows) {
        routes();
        int rc = -100;
        kptest::SecretRun run = kptest::secret_watch(secrets, [&] { rc = o.run(); });
        EXPECT_EQ(rc, o.rc) << o.name << ": " << out;
        EXPECT_GT(run.freed, 5) << o.name;
        EXPECT_EQ(run.dirty, 0) << o.name << ": " << run.first;
    }
    kpaspnet_fake_reset();
    kpaspnet_use_curl();
}
