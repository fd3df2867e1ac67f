// Stream URL (with and without credentials) and stat (range and size rules) through the scripted
// transport.
#include "ops_common.h"

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

using namespace ops;

const char kSettings[] = "{\"URL\":\"http://h.test/m/\"}";

/***  Stream URL  ***/

Res stream(const char *settings, const char *entry, int cap = 1 << 16)
{
    return call([&](char *out, int n) { return kpaspnet_stream_url(settings, entry, out, n); }, cap);
}

std::string stream_full(const std::string &url, bool auth)
{
    return "{\"op\":\"stream_url\",\"code\":0,\"url\":\"" + url + "\",\"auth_header\":" + (auth ? "true" : "false") +
           "}";
}

TEST(StreamUrl, Answers)
{
    const std::string plain = "http://h.test/m/a/b/c.mp3";
    struct {
        const char *settings, *entry;
        std::string url, auth; // auth: the Base64 part, "" for no header
    } rows[] = {
        {kSettings, "{\"path\":\"/a/b/c.mp3\"}", plain, ""},
        {kSettings, "{\"path\":\"a//b/c.mp3\"}", plain, ""},
        {kSettings, "{\"path\":\"a/b/c.mp3\",\"folder\":false}", plain, ""},
        {kSettings, "{\"path\":\"a/b/c.mp3\",\"folder\":\"true\"}", plain, ""},
        {kSettings, "{\"path\":\"a/b/c.mp3\",\"folder\":1}", plain, ""},
        // The first of two equal keys counts.
        {kSettings, "{\"path\":\"a/b/c.mp3\",\"folder\":false,\"path\":\"x\",\"folder\":true}", plain, ""},
        // A listing item is accepted as it is.
        {kSettings,
         "{\"name\":\"c.mp3\",\"path\":\"/a/b/c.mp3\",\"folder\":false,\"size\":3,\"mtime_ms\":-1,\"url\":\"x\"}",
         plain, ""},
        {kSettings, "{\"path\":\"/x y/\\u00e9#1%?.mp3\"}", "http://h.test/m/x%20y/%C3%A9%231%25%3F.mp3", ""},
        {"{\"URL\":\"HTTP://H.Test\"}", "{\"path\":\"f\"}", "http://h.test/f", ""},
        {"{\"URL\":\"http://alice:s3cret@h.test/m/\"}", "{\"path\":\"/a/b/c.mp3\"}", plain, "YWxpY2U6czNjcmV0"},
        {"{\"URL\":\"http://bob@h.test/m/\"}", "{\"path\":\"/a/b/c.mp3\"}", plain, "Ym9iOg=="},
        {"{\"URL\":\"http://:pw@h.test/m/\"}", "{\"path\":\"/a/b/c.mp3\"}", plain, "OnB3"},
        {"{\"URL\":\"http://@h.test/m/\"}", "{\"path\":\"/a/b/c.mp3\"}", plain, "Og=="},
        {"{\"URL\":\"http://al%40ce:p%3As@h.test/m/\"}", "{\"path\":\"/a/b/c.mp3\"}", plain, "YWxAY2U6cDpz"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.settings) + " " + r.entry);
        Res res = stream(r.settings, r.entry);
        ASSERT_EQ(res.rc, 0) << res.err;
        std::string answer = "{\"url\":\"" + r.url + "\"";
        if (!r.auth.empty())
            answer += ",\"headers\":{\"Authorization\":\"Basic " + r.auth + "\"}";
        EXPECT_EQ(res.out, answer + "}");
        EXPECT_EQ(res.err, "");
        // The result channel never carries the credential.
        EXPECT_EQ(res.full, stream_full(r.url, !r.auth.empty()));
    }
}

TEST(StreamUrl, Failures)
{
    const std::string not_file = "entry path is not a file path (empty, ., .. or control characters)";
    const std::string folder = "entry is a folder: a folder has no stream URL";
    const std::string no_path = "entry has no \"path\" string";
    const std::string not_obj = "entry is not a JSON object";
    std::string long_entry = "{\"path\":\"" + std::string(8200, 'a') + "\"}";
    struct {
        const char *settings, *entry;
        int rc;
        std::string msg;
    } rows[] = {
        {"{}", "{\"path\":\"a\"}", KPRCH_E_CONFIG,
         "settings key URL is missing (the ASPNET source needs the directory URL)"},
        {kSettings, nullptr, KPRCH_E_CONFIG, not_obj},
        {kSettings, "[]", KPRCH_E_CONFIG, not_obj},
        {kSettings, "nope", KPRCH_E_CONFIG, not_obj},
        {kSettings, "{\"path\":\"a\"} {}", KPRCH_E_CONFIG, not_obj},
        {kSettings, "{\"Path\":\"a\"}", KPRCH_E_CONFIG, no_path},
        {kSettings, "{\"path\":7,\"folder\":true}", KPRCH_E_CONFIG, no_path},
        {kSettings, "{\"path\":\"a\",\"folder\":true}", KPRCH_E_NOTFOUND, folder},
        {kSettings, "{\"path\":\"a\",\"folder\":true,\"folder\":false}", KPRCH_E_NOTFOUND, folder},
        {kSettings, "{\"path\":1,\"path\":\"a\"}", KPRCH_E_CONFIG, no_path},
        {kSettings, "{\"path\":\"\"}", KPRCH_E_NOTFOUND, not_file},
        {kSettings, "{\"path\":\"/\"}", KPRCH_E_NOTFOUND, not_file},
        {kSettings, "{\"path\":\"///\"}", KPRCH_E_NOTFOUND, not_file},
        {kSettings, "{\"path\":\"a/./b\"}", KPRCH_E_NOTFOUND, not_file},
        {kSettings, "{\"path\":\"../b\"}", KPRCH_E_NOTFOUND, not_file},
        {kSettings, "{\"path\":\"a\\u0001b\"}", KPRCH_E_NOTFOUND, not_file},
        // Read as a C string this path would name the file "a".
        {kSettings, "{\"path\":\"a\\u0000.txt\"}", KPRCH_E_NOTFOUND, not_file},
        {kSettings, long_entry.c_str(), KPRCH_E_CONFIG, "file URL longer than 8192 bytes"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.entry ? std::string(r.entry).substr(0, 40) : "(null)");
        Res res = stream(r.settings, r.entry);
        EXPECT_EQ(res.rc, r.rc);
        EXPECT_EQ(res.out, error_doc(r.msg == no_path ? "entry has no \\\"path\\\" string" : r.msg, r.rc));
        EXPECT_EQ(res.err, r.msg);
        EXPECT_EQ(res.full, res.out);
    }
}

TEST(StreamUrl, BufferTooSmall)
{
    const char creds[] = "{\"URL\":\"http://alice:s3cret@h.test/m/\"}";
    Res whole = stream(creds, "{\"path\":\"a.mp3\"}");
    ASSERT_EQ(whole.rc, 0);
    Res r = stream(creds, "{\"path\":\"a.mp3\"}", (int)whole.out.size());
    EXPECT_EQ(r.rc, KPRCH_E_BUFFER);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "output buffer too small: " + std::to_string(whole.out.size() + 1) + " bytes needed");
    EXPECT_EQ(r.full, stream_full("http://h.test/m/a.mp3", true));
    // No request is made and the transport is not even looked at.
    char out[256];
    EXPECT_EQ(kpabi::h_stream_url(nullptr, kSettings, "{\"path\":\"a\"}", out, sizeof out), 0);
    EXPECT_STREQ(out, "{\"url\":\"http://h.test/m/a\"}");
}

/***  Stat  ***/

Res stat(const char *path, const char *settings = kSettings, int cap = 1 << 16)
{
    return call([&](char *out, int n) { return kpaspnet_stat(settings, path, out, n); }, cap);
}

std::string stat_doc(const std::string &path, const std::string &url, long http, bool range, long long size,
                     int redirects = 0)
{
    return "{\"op\":\"stat\",\"path\":\"" + path + "\",\"url\":\"" + url + "\",\"http\":" + std::to_string(http) +
           ",\"range\":" + (range ? "true" : "false") + ",\"size\":" + std::to_string(size) +
           ",\"redirects\":" + std::to_string(redirects) + "}";
}

TEST(Stat, RangeAndSizeRules)
{
    const char url[] = "http://h.test/m/a%20b.mp3";
    struct {
        int code;
        const char *headers;
        bool range;
        long long size;
    } rows[] = {
        {206, "Content-Range: bytes 0-0/1234", true, 1234},
        {206, "Content-Range: bytes 0-0/*", true, -1},
        {206, "Content-Range: bytes 0-/1234", true, 1234}, // only the first byte is tested here
        {206, nullptr, false, -1},
        {206, "Content-Range: bytes 5-5/1234", false, -1},
        {200, "Content-Length: 1234", false, 1234},
        {200, "Content-Length: 1234\nAccept-Ranges: bytes", false, 1234},
        {200, nullptr, false, -1},
        {204, "Content-Length: 1234", false, -1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " " + (r.headers ? r.headers : ""));
        fake_fresh();
        ASSERT_EQ(kpaspnet_fake_set(url, r.code, r.headers, "x"), 0);
        Res res = stat("a b.mp3");
        ASSERT_EQ(res.rc, 0) << res.err;
        std::string doc = stat_doc("/a b.mp3", url, r.code, r.range, r.size);
        EXPECT_EQ(res.out, doc);
        EXPECT_EQ(res.full, doc);
        EXPECT_STREQ(kpaspnet_fake_last_request(url), "{\"calls\":1,\"range\":\"bytes=0-0\",\"auth\":false}");
    }
}

TEST(Stat, StatusAndFetchFailures)
{
    const char url[] = "http://h.test/m/d/f.bin";
    struct {
        int code;
        const char *headers;
        int rc;
        std::string msg;
    } rows[] = {
        {416, nullptr, KPRCH_E_PROTOCOL, "GET http://h.test/m/d/f.bin: HTTP 416"},
        {404, nullptr, KPRCH_E_NOTFOUND, "GET http://h.test/m/d/f.bin: HTTP 404"},
        {401, nullptr, KPRCH_E_AUTH, "GET http://h.test/m/d/f.bin: HTTP 401"},
        {403, nullptr, KPRCH_E_AUTH, "GET http://h.test/m/d/f.bin: HTTP 403"},
        {500, nullptr, KPRCH_E_NETWORK, "GET http://h.test/m/d/f.bin: HTTP 500"},
        {302, nullptr, KPRCH_E_PROTOCOL, "GET http://h.test/m/d/f.bin: HTTP 302"},
        // After a redirect the message still names the requested URL.
        {302, "Location: /gone", KPRCH_E_NOTFOUND, "GET http://h.test/m/d/f.bin: HTTP 404"},
        {302, "Location: /m/d/f.bin", KPRCH_E_PROTOCOL, "GET http://h.test/m/d/f.bin: more than 5 redirects"},
        {0, nullptr, KPRCH_E_NETWORK, "GET http://h.test/m/d/f.bin: boom"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.msg);
        fake_fresh();
        if (r.code)
            ASSERT_EQ(kpaspnet_fake_set(url, r.code, r.headers, "x"), 0);
        else
            ASSERT_EQ(kpaspnet_fake_fail(url, "boom"), 0);
        Res res = stat("/d/f.bin");
        EXPECT_EQ(res.rc, r.rc);
        EXPECT_EQ(res.out, error_doc(r.msg, r.rc));
        EXPECT_EQ(res.err, r.msg);
    }
}

TEST(Stat, LongTransportMessageStaysWritable)
{
    // The fetch cuts its message by bytes inside an "é"; the error document keeps the whole characters.
    std::string reason = "x";
    for (int i = 0; i < 150; i++)
        reason += "\xC3\xA9";
    fake_fresh();
    ASSERT_EQ(kpaspnet_fake_fail("http://h.test/m/a", reason.c_str()), 0);
    Res r = stat("a");
    EXPECT_EQ(r.rc, KPRCH_E_NETWORK);
    std::string msg = ("GET http://h.test/m/a: " + reason).substr(0, 254);
    EXPECT_EQ(r.err, msg);
    EXPECT_EQ(r.out, error_doc(msg, KPRCH_E_NETWORK));
    EXPECT_EQ(r.full, r.out);
}

TEST(Stat, RedirectIsReported)
{
    fake_fresh();
    route("http://h.test/m/a", 302, "Location: /cdn/a?token=1", "");
    route("http://h.test/cdn/a?token=1", 206, "Content-Range: bytes 0-0/10", "x");
    Res r = stat("a");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, stat_doc("/a", "http://h.test/cdn/a?<redacted>", 206, true, 10, 1));
}

TEST(Stat, CredentialsTravelButAreNotShown)
{
    fake_fresh();
    route("http://h.test/m/a", 206, "Content-Range: bytes 0-0/10", "x");
    Res r = stat("a", "{\"URL\":\"http://alice:s3cret@h.test/m/\"}");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, stat_doc("/a", "http://h.test/m/a", 206, true, 10));
    EXPECT_STREQ(kpaspnet_fake_last_request("http://h.test/m/a"),
                 "{\"calls\":1,\"range\":\"bytes=0-0\",\"auth\":true}");
}

TEST(Stat, RefusedBeforeAnyRequest)
{
    const std::string bad_path = "path is not a file path";
    const std::string no_ext = "stat needs a transport with the korvalin_http extension (Range)";
    korvalin_io v1 = *kpaspnet_io_fake();
    v1.ctx = &v1; // nothing bound to this pair
    korvalin_io none = {};
    std::string long_path(8200, 'a');
    struct {
        const korvalin_io *io;
        const char *settings, *path;
        int rc;
        std::string msg;
    } rows[] = {
        {kpaspnet_io_fake(), "{\"URL\":1}", "a", KPRCH_E_CONFIG,
         "settings key URL is missing (the ASPNET source needs the directory URL)"},
        {kpaspnet_io_fake(), kSettings, nullptr, KPRCH_E_NOTFOUND, bad_path},
        {kpaspnet_io_fake(), kSettings, "", KPRCH_E_NOTFOUND, bad_path},
        {kpaspnet_io_fake(), kSettings, "//", KPRCH_E_NOTFOUND, bad_path},
        {kpaspnet_io_fake(), kSettings, "a/../b", KPRCH_E_NOTFOUND, bad_path},
        // A bad path is reported before a missing extension.
        {&v1, kSettings, ".", KPRCH_E_NOTFOUND, bad_path},
        {&v1, kSettings, "", KPRCH_E_NOTFOUND, bad_path},
        {&v1, kSettings, "a", KPRCH_E_NOTSUPPORTED, no_ext},
        {&none, kSettings, "a", KPRCH_E_NOTSUPPORTED, no_ext},
        {nullptr, kSettings, "a", KPRCH_E_NOTSUPPORTED, no_ext},
        {kpaspnet_io_fake(), kSettings, long_path.c_str(), KPRCH_E_CONFIG, "file URL longer than 8192 bytes"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.msg);
        fake_fresh();
        Res res = call([&](char *out, int n) { return kpaspnet_stat_io(r.io, r.settings, r.path, out, n); });
        EXPECT_EQ(res.rc, r.rc);
        EXPECT_EQ(res.out, error_doc(r.msg, r.rc));
        EXPECT_EQ(kpaspnet_fake_calls(nullptr), 0);
    }
}

TEST(Stat, BufferTooSmallKeepsTheDocument)
{
    fake_fresh();
    route("http://h.test/m/a", 206, "Content-Range: bytes 0-0/10", "x");
    std::string doc = stat_doc("/a", "http://h.test/m/a", 206, true, 10);
    Res r = stat("a", kSettings, (int)doc.size());
    EXPECT_EQ(r.rc, KPRCH_E_BUFFER);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "output buffer too small: " + std::to_string(doc.size() + 1) + " bytes needed");
    EXPECT_EQ(r.full, doc);
}

} // namespace
