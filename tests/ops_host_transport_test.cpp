// A transport of the test's own, as a host would supply it: first the v1 table alone, then with an
// extension table bound to it. List, validate and stat report "transport" and "redirects" accordingly.
#include "ops_common.h"

#include <map>

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

using namespace ops;

struct Answer {
    long code;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The host's server and what it saw. Buffers it hands out are counted and must come back to free_buf.
struct Host {
    std::map<std::string, Answer> routes;
    int v1_calls = 0, ext_calls = 0;
    int handed = 0, released = 0;
    std::string last_url, last_user, last_pass, last_range;
    bool last_had_user = false;
};

const Answer kMissing = {404, {}, "missing"};

const Answer &answer_for(Host *h, const std::string &url)
{
    auto it = h->routes.find(url);
    return it == h->routes.end() ? kMissing : it->second;
}

char *hand_out(Host *h, const std::string &s)
{
    h->handed++;
    return strdup(s.c_str());
}

std::string location_of(const Answer &a)
{
    for (auto &kv : a.headers)
        if (kv.first == "Location")
            return kv.second;
    return "";
}

// v1 GET: strips userinfo (noting it), follows redirects itself.
int host_get(void *ctx, const char *url, char **out_body, long *code, char **out_err)
{
    Host *h = (Host *)ctx;
    h->v1_calls++;
    std::string u = url;
    h->last_url = u;
    size_t at = u.find('@');
    if (at != std::string::npos) {
        std::string ui = u.substr(7, at - 7);
        h->last_user = ui.substr(0, ui.find(':'));
        h->last_pass = ui.substr(ui.find(':') + 1);
        u = "http://" + u.substr(at + 1);
    }
    for (int hop = 0; hop < 5; hop++) {
        const Answer &a = answer_for(h, u);
        std::string loc = location_of(a);
        if (a.code / 100 == 3 && !loc.empty()) {
            u = loc; // absolute Locations only in these routes
            continue;
        }
        *code = a.code;
        *out_body = hand_out(h, a.body);
        return 0;
    }
    *out_err = hand_out(h, "too many hops");
    return 1;
}

void host_free(void *ctx, void *p)
{
    if (p)
        ((Host *)ctx)->released++;
    free(p);
}

// Extension request: no redirects followed, honours "Range: bytes=0-0".
int host_request(void *ctx, const korvalin_http_request *rq, long *code, char **out_err)
{
    Host *h = (Host *)ctx;
    *code = 0;
    *out_err = nullptr;
    h->ext_calls++;
    h->last_url = rq->url;
    h->last_had_user = rq->username != nullptr;
    h->last_user = rq->username ? rq->username : "";
    h->last_pass = rq->password ? rq->password : "";
    h->last_range.clear();
    for (size_t i = 0; i < rq->header_count; i++)
        if (strncmp(rq->headers[i], "Range: ", 7) == 0)
            h->last_range = rq->headers[i] + 7;
    Answer a = answer_for(h, rq->url);
    if (h->last_range == "bytes=0-0" && a.code == 200 && location_of(a).empty() && a.body.size() < 100) {
        a.headers.push_back({"Content-Range", "bytes 0-0/" + std::to_string(a.body.size())});
        a.code = 206;
        a.body = a.body.substr(0, 1);
    }
    *code = a.code;
    if (rq->on_header && rq->on_header(rq->user, ":status", std::to_string(a.code).c_str()))
        return 0;
    for (auto &kv : a.headers)
        if (rq->on_header && rq->on_header(rq->user, kv.first.c_str(), kv.second.c_str()))
            return 0;
    if (rq->on_body && !a.body.empty())
        rq->on_body(rq->user, a.body.data(), a.body.size());
    return 0;
}

const char kSettings[] = "{\"URL\":\"http://host.test/s/\",\"ID\":\"i\"}";

class HostTransport : public testing::Test {
  protected:
    Host host;
    korvalin_io io = {};
    korvalin_http ext = {};

    void SetUp() override
    {
        host.routes["http://host.test/s/"] = {
            200, {}, nginx_page("/s/", {dir_row("sub/", "sub/"), file_row("a.mp3", "a.mp3", 10)})};
        host.routes["http://host.test/s/a.mp3"] = {200, {{"Content-Length", "10"}}, "0123456789"};
        host.routes["http://host.test/old/"] = {301, {{"Location", "http://host.test/s/"}}, ""};
        io = {&host, host_get, nullptr, host_free};
        ext = {sizeof(korvalin_http), 1, &host, host_request, host_free};
        ASSERT_EQ(kpaspnet_set_io(&io), 0);
    }
    void TearDown() override
    {
        kpaspnet_bind_http(&io, nullptr);
        kpaspnet_set_io(nullptr);
        EXPECT_EQ(host.handed, host.released);
    }

    Res list(const char *settings = kSettings)
    {
        return call([&](char *out, int n) { return kpaspnet_list(settings, "", out, n); });
    }
    Res validate(const char *settings = kSettings)
    {
        return call([&](char *out, int n) { return kpaspnet_validate(settings, out, n); });
    }
    Res stat(const char *settings = kSettings)
    {
        return call([&](char *out, int n) { return kpaspnet_stat(settings, "a.mp3", out, n); });
    }
};

const std::string kItems = "{\"items\":[{\"name\":\"sub\",\"path\":\"/sub\",\"folder\":true,\"size\":-1,\"mtime_ms\":"
                           "1580608920000,\"url\":\"http://host.test/s/sub/\"},{\"name\":\"a.mp3\",\"path\":\"/a.mp3\","
                           "\"folder\":false,\"size\":10,\"mtime_ms\":1580608920000,\"url\":\"http://host.test/s/"
                           "a.mp3\"}]}";

std::string meta(const std::string &final_url, int redirects, const char *transport)
{
    Meta m;
    m.final_url = final_url;
    m.redirects = redirects;
    m.transport = transport;
    m.count = 2;
    m.index_of = "/s/";
    return m.json();
}

TEST_F(HostTransport, V1Only)
{
    Res r = list();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, kItems);
    EXPECT_EQ(r.full, "{\"op\":\"list\",\"code\":0,\"folder\":\"\"," + meta("http://host.test/s/", -1, "korvalin_io") +
                          "," + kItems.substr(1));

    // The v1 table follows a move unseen: nothing counts as a redirect and nothing is rewritten.
    r = validate("{\"URL\":\"http://host.test/old/\",\"ID\":\"i\"}");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "{\"RuntimeType\":\"ASPNET\"}");
    EXPECT_EQ(r.full, "{\"op\":\"validate\",\"code\":0," + meta("http://host.test/old/", -1, "korvalin_io") +
                          ",\"url_rewritten\":false,\"range\":{\"verdict\":\"unverified\",\"file\":\"a.mp3\",\"http\":"
                          "0,\"size\":-1,\"note\":\"korvalin_io v1 carries no Range header\"},\"settings\":{"
                          "\"RuntimeType\":\"ASPNET\"}}");
    int before = host.v1_calls;
    r = stat();
    EXPECT_EQ(r.rc, KPRCH_E_NOTSUPPORTED);
    EXPECT_EQ(r.out, error_doc("stat needs a transport with the korvalin_http extension (Range)", -6));
    EXPECT_EQ(host.v1_calls, before);
    EXPECT_EQ(host.ext_calls, 0);

    // Credentials travel as percent-encoded userinfo on the v1 path.
    r = list("{\"URL\":\"http://u%3A1:p%40ss@host.test/s/\"}");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(host.last_url, "http://u%3A1:p%40ss@host.test/s/");
    EXPECT_EQ(r.full.find("p%40ss"), std::string::npos);
    EXPECT_EQ(r.full.find("u%3A1"), std::string::npos);
}

TEST_F(HostTransport, WithBoundExtension)
{
    ASSERT_EQ(kpaspnet_bind_http(&io, &ext), 0);
    Res r = list();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, kItems);
    EXPECT_EQ(r.full, "{\"op\":\"list\",\"code\":0,\"folder\":\"\"," + meta("http://host.test/s/", 0, "korvalin_http") +
                          "," + kItems.substr(1));
    EXPECT_EQ(host.v1_calls, 0);

    r = validate("{\"URL\":\"http://host.test/old/\",\"ID\":\"i\"}");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "{\"RuntimeType\":\"ASPNET\",\"URL\":\"http://host.test/s/\"}");
    EXPECT_EQ(r.full, "{\"op\":\"validate\",\"code\":0," + meta("http://host.test/s/", 1, "korvalin_http") +
                          ",\"url_rewritten\":true,\"range\":{\"verdict\":\"verified\",\"file\":\"a.mp3\",\"http\":206,"
                          "\"size\":10},\"settings\":{\"RuntimeType\":\"ASPNET\",\"URL\":\"http://host.test/s/\"}}");
    EXPECT_EQ(host.last_range, "bytes=0-0");

    r = stat();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "{\"op\":\"stat\",\"path\":\"/a.mp3\",\"url\":\"http://host.test/s/a.mp3\",\"http\":206,\"range\":"
                     "true,\"size\":10,\"redirects\":0}");
    EXPECT_EQ(host.v1_calls, 0);

    // Credentials go in the request record, never in the URL.
    r = stat("{\"URL\":\"http://u:p%40ss@host.test/s/\"}");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(host.last_url, "http://host.test/s/a.mp3");
    EXPECT_TRUE(host.last_had_user);
    EXPECT_EQ(host.last_user, "u");
    EXPECT_EQ(host.last_pass, "p@ss");

    // Unbound again: back to the v1 table.
    ASSERT_EQ(kpaspnet_bind_http(&io, nullptr), 0);
    r = list();
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.full.find("\"redirects\":-1,\"transport\":\"korvalin_io\""), std::string::npos);
}

TEST_F(HostTransport, HandlerTableWithACopyOfTheRecord)
{
    // The binding follows the (http_get, ctx) pair, so a copy of the host's record finds it.
    ASSERT_EQ(kpaspnet_bind_http(&io, &ext), 0);
    korvalin_io copy = io;
    char out[4096];
    ASSERT_EQ(kprch_get()->list(&copy, kSettings, "", out, sizeof out), 0);
    EXPECT_NE(std::string(kpaspnet_result_json()).find("\"transport\":\"korvalin_http\""), std::string::npos);
    EXPECT_EQ(kpaspnet_stat_io(&copy, kSettings, "/a.mp3", out, sizeof out), 0);
    EXPECT_EQ(host.v1_calls, 0);
    EXPECT_EQ(host.ext_calls, 2);
}

} // namespace
