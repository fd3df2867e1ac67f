// A source whose settings URL carries a distinctive user name and password: whatever the fetches meet
// (redirect chains, refusals, transport errors that echo the URL, the credentials or the Basic header
// they were given), no message the library words shows either of them, neither as text, nor
// percent-encoded, nor as the Base64 of user:password.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fetch_script.h"
#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

using fscript::Hdr;
using fscript::Route;

namespace {

// Percent-encoded in the settings URL; decoded they hold bytes that encoding changes.
const char *const kSettingsUrl = "http://Zq7%2Buser%40corp:p%40ss%3AW0rd%2F%25x%20%C3%A9@h/media/";
const char *const kUser = "Zq7+user@corp";
const char *const kPass = "p@ss:W0rd/%x \xc3\xa9";

struct Source {
    kpaspnet_root root{};
    std::vector<std::string> forms; // every text that must not appear
    std::string basic;              // the Base64 of user:password

    Source()
    {
        char err[256];
        EXPECT_EQ(kpaspnet_root_parse(kSettingsUrl, &root, err, sizeof err), 0) << err;
        EXPECT_STREQ(root.user, kUser);
        EXPECT_STREQ(root.pass, kPass);
        for (const char *v : {kUser, kPass}) {
            forms.push_back(v);
            char *e = korvalin_percent_encode(v);
            forms.push_back(e);
            free(e);
        }
        forms.push_back("Zq7%2Buser%40corp"); // as the settings URL writes them
        forms.push_back("p%40ss%3AW0rd%2F%25x%20%C3%A9");
        char *b64 = kpaspnet_base64((std::string(kUser) + ":" + kPass).c_str()); // as a Basic header has it
        basic = b64;
        forms.push_back(basic);
        free(b64);
    }
    ~Source() { kpaspnet_root_free(&root); }

    void expect_clean(const std::string &text, const std::string &where) const
    {
        for (const std::string &f : forms)
            EXPECT_EQ(text.find(f), std::string::npos) << where << ": \"" << f << "\" in \"" << text << "\"";
        // Not even the longer start of the password, or of its Base64, survives a cut.
        EXPECT_EQ(text.find(std::string(kPass, 8)), std::string::npos) << where << ": " << text;
        EXPECT_EQ(text.find(basic.substr(0, 8)), std::string::npos) << where << ": " << text;
    }
};

std::string base_plus(const Source &s, const char *rest) { return std::string(s.root.base) + rest; }

} // namespace

TEST(CredentialScrub, NoMessageShowsTheCredentials)
{
    Source src;
    ASSERT_STREQ(src.root.base, "http://h/media/");
    std::string echo_userinfo =
        std::string("GET ") + kSettingsUrl + " failed: 401 for user " + kUser + " password " + kPass;
    std::string encoded_url = "could not reach http://Zq7%2Buser%40corp:p%40ss%3AW0rd%2F%25x%20%C3%A9@h/media/";
    std::string long_echo = std::string(220, '-') + kPass + " " + kUser;
    std::string cred_path = std::string("http://h/") + kPass + "/" + kUser + "/";
    std::string loc_userinfo = std::string("http://") + "Zq7%2Buser%40corp:p%40ss%3AW0rd%2F%25x%20%C3%A9@h/in/";
    std::string loc_ftp = std::string("ftp://") + kUser + ":" + kPass + "@h/";

    std::vector<Route> routes;
    auto add = [&](Route r) { routes.push_back(r); };
    auto fail = [&](const std::string &url, const std::string &err) {
        Route r{strdup(url.c_str()), 0};
        r.rc = 5;
        r.err = strdup(err.c_str());
        add(r);
    };
    auto move = [&](const std::string &from, long st, const std::string &to) {
        Route r{strdup(from.c_str()), st};
        r.hdr[0] = Hdr{"Location", strdup(to.c_str())};
        add(r);
    };
    fail(base_plus(src, ""), echo_userinfo);
    fail(base_plus(src, "enc/"), encoded_url);
    fail(base_plus(src, "long/"), long_echo);
    move(base_plus(src, "to-path/"), 302, cred_path);
    fail(cred_path, "refused " + cred_path);
    move(base_plus(src, "to-userinfo/"), 301, loc_userinfo);
    fail("http://h/in/", "cannot reach " + loc_userinfo); // the hop goes out without the Location's userinfo
    move(base_plus(src, "to-ftp/"), 302, loc_ftp);
    move("https://h/secure/", 301, std::string("http://h/") + kPass);
    for (int i = 0; i < 6; i++) // a loop whose URLs carry the password
        move("http://h/loop/" + std::to_string(i) + kPass, 302, "http://h/loop/" + std::to_string(i + 1) + kPass);

    std::vector<std::string> urls = {base_plus(src, ""),
                                     base_plus(src, "enc/"),
                                     base_plus(src, "long/"),
                                     base_plus(src, "to-path/"),
                                     base_plus(src, "to-userinfo/"),
                                     base_plus(src, "to-ftp/"),
                                     "https://h/secure/",
                                     std::string("http://h/loop/0") + kPass,
                                     cred_path};
    int failures = 0;
    for (int v1 = 0; v1 < 2; v1++) {
        kpaspnet_tx tx =
            v1 ? fscript::v1_tx(src.root.user, src.root.pass) : fscript::ext_tx(src.root.user, src.root.pass);
        for (const std::string &u : urls) {
            fscript::reset(routes.data(), routes.size());
            kpaspnet_resp r;
            int rc = kpaspnet_fetch(&tx, u.c_str(), 0, 16777216, &r);
            failures += rc != 0;
            src.expect_clean(r.err, (v1 ? "v1 " : "ext ") + u);
            kpaspnet_resp_free(&r);
        }
    }
    EXPECT_EQ(failures, 13); // the set really produced messages

    for (Route &r : routes) {
        free((void *)r.url);
        free((void *)r.err);
        free((void *)r.hdr[0].value);
    }
}

// The messages about the settings URL itself never quote it.
TEST(CredentialScrub, RootRefusalsDoNotQuoteTheUrl)
{
    Source src;
    for (const char *bad : {"http://Zq7%2Buser%40corp:p%40ss%3AW0rd%2F%25x%20%C3%A9@h/media/?q",
                            "http://Zq7%2Buser%40corp:p%40ss%3AW0rd%2F%25x%20%C3%A9@h h/",
                            "http://Zq7%2Buser%40corp:p%40ss%3AW0rd%2F%25x%20%C3%A9@/"}) {
        kpaspnet_root r;
        char err[256];
        EXPECT_EQ(kpaspnet_root_parse(bad, &r, err, sizeof err), -1);
        src.expect_clean(err, bad);
    }
    char red[512];
    kpaspnet_redact(kSettingsUrl, red, sizeof red);
    EXPECT_STREQ(red, "http://h/media/");
}

// A transport text that echoes the Basic header it sent: the Base64 becomes "***" in the fetch message,
// whole or where it straddles the record's cut, and so in the error document, the last error and the
// result channel of an operation.
TEST(CredentialScrub, TheBasicHeaderEchoIsScrubbed)
{
    Source src;
    const std::string hdr = "Authorization: Basic " + src.basic;
    struct Row {
        std::string err, want;
    } rows[] = {
        {"sent " + hdr + " and failed", "GET http://h/media/: sent Authorization: Basic *** and failed"},
        {hdr, "GET http://h/media/: Authorization: Basic ***"},
        {std::string(200, '-') + hdr, "GET http://h/media/: " + std::string(200, '-') + "Authorization: Basic ***"},
        {std::string(1000, '-') + hdr, ""}, // cut at composition: only dashes remain in the record
    };
    kpaspnet_tx tx = fscript::ext_tx(src.root.user, src.root.pass);
    for (const Row &row : rows) {
        Route r{"http://h/media/", 0};
        r.rc = 5;
        r.err = row.err.c_str();
        fscript::reset(&r, 1);
        kpaspnet_resp resp;
        ASSERT_EQ(kpaspnet_fetch(&tx, "http://h/media/", 0, 16777216, &resp), -1);
        src.expect_clean(resp.err, row.err.substr(0, 40));
        if (!row.want.empty()) {
            EXPECT_EQ(std::string(resp.err), row.want);
        }
        kpaspnet_resp_free(&resp);
    }

    // The same echo through an operation and the scripted transport (the issue's own reproduction).
    kpaspnet_fake_reset();
    kpaspnet_use_fake();
    const char *settings = "{\"URL\":\"http://user:SECRETpw%2F@127.0.0.1:9/\"}";
    ASSERT_EQ(kpaspnet_fake_fail("http://127.0.0.1:9/", "401 after Authorization: Basic dXNlcjpTRUNSRVRwdy8= "
                                                        "for http://user:SECRETpw%2F@127.0.0.1:9/ (SECRETpw/)"),
              0);
    char out[1024];
    EXPECT_EQ(kpaspnet_list(settings, "", out, sizeof out), KPRCH_E_NETWORK);
    for (const std::string &text :
         {std::string(out), std::string(kpaspnet_last_error()), std::string(kpaspnet_result_json())})
        for (const char *f : {"dXNlcjpTRUNSRVRwdy8", "SECRETpw", "user:"})
            EXPECT_EQ(text.find(f), std::string::npos) << f << " in " << text;
    EXPECT_STREQ(kpaspnet_last_error(), "GET http://127.0.0.1:9/: 401 after Authorization: Basic *** for "
                                        "http://***:***@127.0.0.1:9/ (***)");
    kpaspnet_fake_reset();
    kpaspnet_use_curl();
}
