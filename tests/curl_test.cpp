// The libcurl transport against real servers on 127.0.0.1: tests/servers/testserver.py (status codes,
// redirects, ranges, big and hostile bodies, odd headers), a private apache2 for Basic and Digest
// credentials, and testserver.py behind TLS with a certificate from a private CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_fail.h"
#include "files.h"
#include "kpabi.h"
#include "process.h"
#include "servers.h"
#include "text_util.h"
#include "transport_call.h"

using namespace kpbase;
using namespace kpops;

namespace {

const std::string kServers = std::string(KPTEST_SOURCE_DIR) + "/tests/servers";
const char *kUser = "kpuser";
const char *kPass = "p@ss:w%rd 1"; // needs percent-encoding in a URL
const char *kPassEnc = "p%40ss%3Aw%25rd%201";

/***  Processes the tests start  ***/

bool executable(const std::string &p) { return access(p.c_str(), X_OK) == 0; }

std::string python() { return executable("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

using kptest::spawn_logged;

// Stops the given process groups in parallel: TERM to all, then wait for each, KILL after 10 s.
void stop_all(const std::vector<pid_t> &pids)
{
    for (pid_t p : pids)
        kill(-p, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t p : pids) {
        while (waitpid(p, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(-p, SIGKILL);
                waitpid(p, nullptr, 0);
                break;
            }
            usleep(20000);
        }
    }
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

using kptest::read_file;

bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

using kptest::free_port;

// The servers of this test program, started on first use and stopped together at its end.
struct Servers {
    std::string dir;
    std::vector<pid_t> pids;
    int http = 0, https = 0, apache = 0, idle = 0, http2 = 0;
    std::string error; // why a server could not start

    const std::string &tmp()
    {
        if (dir.empty()) {
            char t[] = "/tmp/kpcurl.XXXXXX";
            dir = mkdtemp(t);
            chmod(dir.c_str(), 0755); // apache's workers run as nobody
        }
        return dir;
    }

    // testserver.py, optionally behind TLS; its port once it listens, 0 on failure.
    int start_py(const std::string &name, const std::vector<std::string> &extra)
    {
        std::string pf = tmp() + "/" + name + ".port";
        std::vector<std::string> argv = {python(), kServers + "/testserver.py", "--port-file", pf};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_t pid = spawn_logged(argv, tmp() + "/" + name + ".log");
        pids.push_back(pid);
        for (int i = 0; i < 200; i++) {
            std::string s = read_file(pf);
            if (!s.empty())
                return atoi(s.c_str());
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                break;
            usleep(25000);
        }
        error = name + " did not start: " + read_file(tmp() + "/" + name + ".log");
        return 0;
    }

    std::string certs() { return tmp() + "/certs"; }

    void stop()
    {
        stop_all(pids);
        pids.clear();
        if (!dir.empty())
            run("rm -rf '" + dir + "'");
    }
};

Servers g_srv;

struct StopServers : testing::Environment {
    void TearDown() override { g_srv.stop(); }
};
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new StopServers);

std::string http_url(const std::string &path)
{
    if (!g_srv.http)
        g_srv.http = g_srv.start_py("http", {});
    return "http://127.0.0.1:" + std::to_string(g_srv.http) + path;
}

// A second plain server: another origin on 127.0.0.1.
int http2_port()
{
    if (!g_srv.http2)
        g_srv.http2 = g_srv.start_py("http2", {});
    return g_srv.http2;
}

std::string https_url(const std::string &path)
{
    if (!g_srv.https) {
        std::string c = g_srv.certs();
        if (run(kServers + "/mkcerts.sh '" + c + "'") != 0) {
            g_srv.error = "mkcerts.sh failed";
            return "";
        }
        g_srv.https = g_srv.start_py("https", {"--tls", c + "/server.pem", c + "/server.key"});
    }
    return "https://127.0.0.1:" + std::to_string(g_srv.https) + path;
}

std::string apache_url(const std::string &path)
{
    if (!g_srv.apache) {
        std::string d = g_srv.tmp() + "/apache";
        int port = free_port();
        if (run(kServers + "/apache_auth.sh '" + d + "' " + std::to_string(port) + " '" + kUser + "' '" + kPass +
                "'") != 0) {
            g_srv.error = "apache_auth.sh failed";
            return "";
        }
        g_srv.pids.push_back(spawn_logged({"apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"}, d + "/out.log"));
        for (int i = 0; i < 200 && !port_open(port); i++)
            usleep(25000);
        if (!port_open(port)) {
            g_srv.error = "apache2 did not start: " + read_file(d + "/error.log");
            return "";
        }
        g_srv.apache = port;
    }
    return "http://127.0.0.1:" + std::to_string(g_srv.apache) + path;
}

#define NEED_PYTHON()                                                                                                  \
    do {                                                                                                               \
        if (!executable(python()) && system("command -v python3 >/dev/null") != 0)                                     \
            GTEST_SKIP() << "python3 missing";                                                                         \
        ASSERT_FALSE(http_url("/").empty());                                                                           \
        ASSERT_NE(g_srv.http, 0) << g_srv.error;                                                                       \
    } while (0)

/***  Calling the transport  ***/

using kptest::Headers;

struct Req : kptest::RequestSpec {
    int stop_at_header = -1;   // on_header returns 1 at this call (0 = ":status")
    long long stop_after = -1; // on_body returns 1 once this many bytes arrived
};

struct Got {
    int rc = 99;
    long code = -1;
    std::string err;
    Headers hdrs;
    std::string body;
    long long body_bytes = 0; // counted even when not kept
    int pieces = 0;
    bool body_before_headers = false;
    const Req *rq = nullptr;
    bool keep_body = true;

    std::string hdr(const std::string &name) const { return kptest::header_value(hdrs, name); }
    int count(const std::string &name) const
    {
        int n = 0;
        for (const auto &h : hdrs)
            n += h.first == name;
        return n;
    }
};

int got_header(void *u, const char *name, const char *value)
{
    Got *g = (Got *)u;
    if (g->pieces)
        g->body_before_headers = true;
    g->hdrs.emplace_back(name, value);
    return (int)g->hdrs.size() - 1 == g->rq->stop_at_header;
}

int got_body(void *u, const void *data, size_t n)
{
    Got *g = (Got *)u;
    g->pieces++;
    g->body_bytes += (long long)n;
    if (g->keep_body)
        g->body.append((const char *)data, n);
    return g->rq->stop_after >= 0 && g->body_bytes >= g->rq->stop_after;
}

Got ext(const std::string &url, const Req &r = Req(), bool keep_body = true)
{
    Got g;
    g.rq = &r;
    g.keep_body = keep_body;
    g.rc = kptest::send_request(kpaspnet_http_curl(), url, r, got_header, got_body, &g, &g.code, &g.err);
    return g;
}

using kptest::V1;

V1 finish_v1(int rc, long code, char *b, char *e) { return kptest::take_v1(kpaspnet_io_curl(), rc, code, b, e); }

V1 v1_get(const std::string &url)
{
    const korvalin_io *io = kpaspnet_io_curl();
    char *b = (char *)"poison", *e = (char *)"poison";
    long code = -7;
    int rc = io->http_get(io->ctx, url.c_str(), &b, &code, &e);
    return finish_v1(rc, code, b, e);
}

V1 v1_post(const std::string &url, const char *body, const char *ctype)
{
    const korvalin_io *io = kpaspnet_io_curl();
    char *b = (char *)"poison", *e = (char *)"poison";
    long code = -7;
    int rc = io->http_post(io->ctx, url.c_str(), body, ctype, &b, &code, &e);
    return finish_v1(rc, code, b, e);
}

using kptest::repeat;

// The testserver's /big pattern, n bytes of it.
std::string pattern(size_t n)
{
    static const std::string unit = "abcdefghijklmnopqrstuvwxyz012345";
    std::string r;
    r.reserve(n);
    while (r.size() < n)
        r += unit;
    r.resize(n);
    return r;
}

/***  Argument checks  ***/

TEST(CurlArgs, MalformedRequestRefusedBeforeAnyNetworkUse)
{
    // A closed port: any network attempt would fail with libcurl's words, not "bad request".
    std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
    struct Row {
        const char *what;
        uint32_t size;
        const char *method;
        bool url;
    } rows[] = {
        {"struct_size 96", 96, "GET", true},
        {"struct_size 0", 0, "GET", true},
        {"no method", sizeof(korvalin_http_request), nullptr, true},
        {"no url", sizeof(korvalin_http_request), "GET", false},
    };
    for (const Row &r : rows) {
        korvalin_http_request rq{};
        rq.struct_size = r.size;
        rq.method = r.method;
        rq.url = r.url ? url.c_str() : nullptr;
        rq.on_header = got_header;
        Got g;
        Req q;
        g.rq = &q;
        rq.user = &g;
        char *e = (char *)"poison";
        g.code = -7;
        g.rc = kpaspnet_http_curl()->request(nullptr, &rq, &g.code, &e);
        g.err = e ? e : "<null>";
        free(e);
        EXPECT_EQ(g.rc, -1) << r.what;
        EXPECT_EQ(g.code, 0) << r.what;
        EXPECT_EQ(g.err, "bad request") << r.what;
        EXPECT_TRUE(g.hdrs.empty()) << r.what;
    }
    long code = -7;
    char *e = nullptr;
    EXPECT_EQ(kpaspnet_http_curl()->request(nullptr, nullptr, &code, &e), -1);
    EXPECT_STREQ(e, "bad request");
    free(e);

    V1 v = v1_get(url);
    EXPECT_EQ(v.rc, -1); // connection refused, in libcurl's words
    EXPECT_FALSE(v.err.empty());
    EXPECT_TRUE(v.body_null);
    EXPECT_EQ(v.code, 0);
    const korvalin_io *io = kpaspnet_io_curl();
    char *b = (char *)"poison";
    e = (char *)"poison";
    EXPECT_EQ(io->http_get(nullptr, nullptr, &b, &code, &e), -1);
    EXPECT_EQ(b, nullptr);
    EXPECT_STREQ(e, "null url");
    free(e);
}

TEST(CurlArgs, TablesAreTheBuiltInPair)
{
    const korvalin_http *h = kpaspnet_http_curl();
    EXPECT_EQ(h->struct_size, 32u);
    EXPECT_EQ(h->abi, 1u);
    EXPECT_EQ(h->ctx, nullptr);
    EXPECT_EQ(kpaspnet_io_curl()->ctx, nullptr);
    EXPECT_EQ(h->free_buf, kpaspnet_io_curl()->free_buf);
    EXPECT_EQ(kpaspnet_http_for(kpaspnet_io_curl()), h);
}

/***  v1 path  ***/

TEST(CurlV1, AnyStatusIsASuccessWithItsBody)
{
    NEED_PYTHON();
    for (long code : {200L, 204L, 404L, 410L, 500L, 503L}) {
        V1 v = v1_get(http_url("/status/" + std::to_string(code)));
        EXPECT_EQ(v.rc, 0) << code << v.err;
        EXPECT_EQ(v.code, code);
        EXPECT_EQ(v.body, code == 204 ? "" : "status " + std::to_string(code) + "\n") << code;
        EXPECT_FALSE(v.body_null) << "an empty answer is still a body";
    }
}

TEST(CurlV1, FollowsFiveRedirectsAndRefusesTheSixth)
{
    NEED_PYTHON();
    V1 five = v1_get(http_url("/chain/5"));
    EXPECT_EQ(five.rc, 0) << five.err;
    EXPECT_EQ(five.code, 200);
    EXPECT_EQ(five.body, "end of chain\n");
    V1 six = v1_get(http_url("/chain/6"));
    EXPECT_EQ(six.rc, -1);
    EXPECT_EQ(six.err, "Maximum (5) redirects followed");
    EXPECT_TRUE(six.body_null);
}

TEST(CurlV1, BodyCappedOneBytePastSixteenMiB)
{
    NEED_PYTHON();
    struct Row {
        size_t served, kept;
    } rows[] = {
        {16777216, 16777216}, // exactly the cap: whole
        {16777217, 16777217}, // one byte over: the byte that marks it too long
        {20971520, 16777217}, // 20 MiB: cut, still a success
    };
    for (const Row &r : rows) {
        V1 v = v1_get(http_url("/big/" + std::to_string(r.served)));
        EXPECT_EQ(v.rc, 0) << r.served << v.err;
        EXPECT_EQ(v.code, 200);
        EXPECT_EQ(v.len, r.kept) << r.served;
        EXPECT_TRUE(v.body == pattern(r.kept)) << "the kept bytes are the first ones";
    }
}

TEST(CurlV1, DecodesGzipAndHostileGzipStopsAtTheCap)
{
    NEED_PYTHON();
    V1 g = v1_get(http_url("/gzip"));
    EXPECT_EQ(g.rc, 0) << g.err;
    EXPECT_EQ(g.body, repeat("hello gzip ", 1000));

    // 4 GiB once inflated; libcurl hands out the decoded bytes and the sink keeps 16 MiB + 1 of them.
    auto t0 = std::chrono::steady_clock::now();
    V1 bomb = v1_get(http_url("/bomb"));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(bomb.rc, 0) << bomb.err;
    EXPECT_EQ(bomb.code, 200);
    EXPECT_EQ(bomb.len, 16777217u);
    EXPECT_EQ(bomb.body.find_first_not_of('A'), std::string::npos);
    EXPECT_LT(secs, 60.0) << "must not inflate the whole stream";
}

TEST(CurlV1, PostSendsBodyTypeAndUserAgent)
{
    NEED_PYTHON();
    V1 typed = v1_post(http_url("/echo"), "a=1&b=2", "application/json");
    EXPECT_EQ(typed.rc, 0) << typed.err;
    EXPECT_NE(typed.body.find("\"method\": \"POST\""), std::string::npos) << typed.body;
    EXPECT_NE(typed.body.find("[\"Content-Type\", \"application/json\"]"), std::string::npos) << typed.body;
    EXPECT_NE(typed.body.find("\"body\": \"a=1&b=2\""), std::string::npos) << typed.body;
    EXPECT_NE(typed.body.find("[\"User-Agent\", \"korvalin-aspnet/1.0.0\"]"), std::string::npos) << typed.body;

    V1 plain = v1_post(http_url("/echo"), nullptr, nullptr);
    EXPECT_EQ(plain.rc, 0) << plain.err;
    EXPECT_NE(plain.body.find("\"method\": \"POST\""), std::string::npos) << plain.body;
    EXPECT_NE(plain.body.find("application/x-www-form-urlencoded"), std::string::npos) << plain.body;
    EXPECT_NE(plain.body.find("\"body\": \"\""), std::string::npos) << plain.body;

    V1 get = v1_get(http_url("/echo"));
    EXPECT_NE(get.body.find("\"method\": \"GET\""), std::string::npos) << get.body;
    EXPECT_NE(get.body.find("[\"Accept-Encoding\", "), std::string::npos) << "v1 accepts compressed answers";
}

TEST(CurlV1, OnlyHttpAndHttpsAreFetched)
{
    NEED_PYTHON();
    for (const char *url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        V1 v = v1_get(url);
        EXPECT_EQ(v.rc, -1) << url;
        EXPECT_FALSE(v.err.empty()) << url;
        EXPECT_TRUE(v.body_null) << url;
        // Nor through a redirect: a server must not make the v1 GET read a local file.
        V1 r = v1_get(http_url("/goto?") + url);
        EXPECT_EQ(r.rc, -1) << url;
        EXPECT_TRUE(r.body_null) << url;
    }
}

/***  Extension path  ***/

TEST(CurlExt, RedirectsComeBackUnfollowed)
{
    NEED_PYTHON();
    struct Row {
        const char *path;
        long code;
        const char *location;
    } rows[] = {
        {"/moved", 301, "/chain/0"},
        {"/chain/3", 302, "../chain/2"},
        {"/chain/0", 200, "<none>"},
    };
    for (const Row &r : rows) {
        Got g = ext(http_url(r.path));
        EXPECT_EQ(g.rc, 0) << r.path << g.err;
        EXPECT_EQ(g.code, r.code) << r.path;
        ASSERT_FALSE(g.hdrs.empty()) << r.path;
        EXPECT_EQ(g.hdrs[0].first, ":status") << r.path;
        EXPECT_EQ(g.hdrs[0].second, std::to_string(r.code)) << r.path;
        EXPECT_EQ(g.count(":status"), 1) << r.path;
        EXPECT_EQ(g.hdr("Location"), r.location) << r.path;
        EXPECT_FALSE(g.body_before_headers);
    }
}

TEST(CurlExt, RangeAnswers)
{
    NEED_PYTHON();
    struct Row {
        const char *path;
        long code;
        const char *content_range;
        const char *content_length;
        size_t body;
    } rows[] = {
        {"/range/206cr", 206, "bytes 0-0/700", "1", 1},
        {"/range/206nocr", 206, "<none>", "1", 1},
        {"/range/ignore", 200, "<none>", "700", 700},
        {"/range/416", 416, "bytes */700", "0", 0},
    };
    for (const Row &r : rows) {
        Req q;
        q.headers = {"Accept: */*", "Range: bytes=0-0"};
        Got g = ext(http_url(r.path), q);
        EXPECT_EQ(g.rc, 0) << r.path << g.err;
        EXPECT_EQ(g.code, r.code) << r.path;
        EXPECT_EQ(g.hdr("Content-Range"), r.content_range) << r.path;
        EXPECT_EQ(g.hdr("Content-Length"), r.content_length) << r.path;
        EXPECT_EQ(g.body.size(), r.body) << r.path;
    }
}

TEST(CurlExt, RangeRequestAsksForIdentityEncoding)
{
    NEED_PYTHON();
    struct Row {
        std::vector<std::string> headers;
        bool accept_encoding;
    } rows[] = {
        {{"Range: bytes=0-0"}, false},
        {{"Accept: text/html", "Range: bytes=0-0"}, false},
        {{"Accept: text/html"}, true},
        {{"range: bytes=0-0"}, true}, // only the exact "Range:" spelling counts
        {{}, true},
    };
    for (const Row &r : rows) {
        Req q;
        q.headers = r.headers;
        Got g = ext(http_url("/echo"), q);
        ASSERT_EQ(g.rc, 0) << g.err;
        bool sent = g.body.find("[\"Accept-Encoding\", ") != std::string::npos;
        EXPECT_EQ(sent, r.accept_encoding) << g.body;
        for (const std::string &h : r.headers) { // every request line went out as given
            std::string name = h.substr(0, h.find(':')), value = h.substr(h.find(": ") + 2);
            EXPECT_NE(g.body.find("[\"" + name + "\", \"" + value + "\"]"), std::string::npos) << g.body;
        }
    }
}

TEST(CurlExt, GzipDecodedUnlessRanged)
{
    NEED_PYTHON();
    Got g = ext(http_url("/gzip"));
    EXPECT_EQ(g.rc, 0) << g.err;
    EXPECT_EQ(g.hdr("Content-Encoding"), "gzip");
    EXPECT_EQ(g.body, repeat("hello gzip ", 1000));
    Req q;
    q.headers = {"Range: bytes=0-0"};
    Got ranged = ext(http_url("/gzip"), q);
    EXPECT_EQ(ranged.hdr("Content-Encoding"), "<none>");
    EXPECT_EQ(ranged.body, repeat("hello gzip ", 1000));
}

TEST(CurlExt, CallerStopsBigAndHostileBodiesAtItsLimit)
{
    NEED_PYTHON();
    const long long cap = 16777216;
    for (const char *path : {"/big/20971520", "/bomb"}) {
        Req q;
        q.stop_after = cap + 1;
        auto t0 = std::chrono::steady_clock::now();
        Got g = ext(http_url(path), q, false);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(g.rc, 0) << path << g.err;
        EXPECT_EQ(g.code, 200) << path;
        EXPECT_GE(g.body_bytes, cap + 1) << path;
        EXPECT_LE(g.body_bytes, cap + 1 + 65536) << path << ": no piece after the stop";
        EXPECT_LT(secs, 60.0) << path;
    }
}

TEST(CurlExt, CallbackStopEndsTheExchangeWithSuccess)
{
    NEED_PYTHON();
    struct Row {
        const char *what;
        int stop_at_header;
        long long stop_after;
        size_t headers_seen; // on_header calls, the stopping one included
        int pieces;
    } rows[] = {
        {"stop at :status", 0, -1, 1, 0},
        {"stop at the first real header", 1, -1, 2, 0},
        {"stop at the first body piece", -1, 0, 0 /* all */, 1},
    };
    for (const Row &r : rows) {
        Req q;
        q.stop_at_header = r.stop_at_header;
        q.stop_after = r.stop_after;
        Got g = ext(http_url("/big/1000000"), q);
        EXPECT_EQ(g.rc, 0) << r.what << g.err;
        EXPECT_EQ(g.code, 200) << r.what;
        EXPECT_EQ(g.err, "") << r.what;
        if (r.headers_seen)
            EXPECT_EQ(g.hdrs.size(), r.headers_seen) << r.what;
        else
            EXPECT_EQ(g.hdr("Content-Length"), "1000000") << r.what;
        EXPECT_EQ(g.pieces, r.pieces) << r.what;
    }
}

TEST(CurlExt, HeadDeliversHeadersOnce)
{
    NEED_PYTHON();
    Req q;
    q.method = "HEAD";
    for (const char *path : {"/big/1000", "/status/404", "/moved"}) {
        Got g = ext(http_url(path), q);
        EXPECT_EQ(g.rc, 0) << path << g.err;
        EXPECT_EQ(g.count(":status"), 1) << path;
        EXPECT_EQ(g.count("Content-Length"), 1) << path;
        EXPECT_EQ(g.pieces, 0) << path;
    }
    Got big = ext(http_url("/big/1000"), q);
    EXPECT_EQ(big.code, 200);
    EXPECT_EQ(big.hdr("Content-Length"), "1000");
    Got empty = ext(http_url("/status/204")); // GET without body: flushed after the transfer too
    EXPECT_EQ(empty.code, 204);
    EXPECT_EQ(empty.count(":status"), 1);
}

TEST(CurlExt, HeaderNamesKeptValuesTrimmed)
{
    NEED_PYTHON();
    Got g = ext(http_url("/headers"));
    ASSERT_EQ(g.rc, 0) << g.err;
    Headers want = {{":status", "200"},  {"Accept-Ranges", "bytes"}, {"X-Inner", "a  b   c"}, {"X-Tight", "value"},
                    {"X-Tab", "tabbed"}, {"x-lower-Case", "kept"},   {"Content-Length", "2"}};
    EXPECT_EQ(g.hdrs, want);
    EXPECT_EQ(g.body, "ok");
}

TEST(CurlExt, InterimResponseHeadersDropped)
{
    NEED_PYTHON();
    Got g = ext(http_url("/interim"));
    ASSERT_EQ(g.rc, 0) << g.err;
    EXPECT_EQ(g.code, 200);
    EXPECT_EQ(g.hdr(":status"), "200");
    EXPECT_EQ(g.count(":status"), 1);
    EXPECT_EQ(g.hdr("X-Early"), "<none>");
    EXPECT_EQ(g.hdr("X-Final"), "1");
    EXPECT_EQ(g.body, "ok");
}

TEST(CurlExt, MethodsAndBodies)
{
    NEED_PYTHON();
    static const char bin[] = {'a', '\0', 'b'}; // body_len counts, not strlen
    struct Row {
        const char *method;
        const char *body;
        size_t len;
        const char *echoed_body;
    } rows[] = {
        {"PUT", "abc", 3, "abc"},       {"POST", "x=1", 3, "x=1"}, {"DELETE", nullptr, 0, ""},
        {"PATCH", bin, 3, "a\\u0000b"}, {"GET", nullptr, 0, ""},   {"OPTIONS", nullptr, 0, ""},
    };
    for (const Row &r : rows) {
        Req q;
        q.method = r.method;
        q.body = r.body;
        q.body_len = r.len;
        Got g = ext(http_url("/echo"), q);
        EXPECT_EQ(g.rc, 0) << r.method << g.err;
        EXPECT_NE(g.body.find(std::string("\"method\": \"") + r.method + "\""), std::string::npos) << g.body;
        EXPECT_NE(g.body.find(std::string("\"body\": \"") + r.echoed_body + "\""), std::string::npos) << g.body;
    }
}

TEST(CurlExt, FailuresReportLibcurlText)
{
    NEED_PYTHON();
    Got refused = ext("http://127.0.0.1:" + std::to_string(free_port()) + "/");
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.code, 0);
    EXPECT_FALSE(refused.err.empty());
    EXPECT_TRUE(refused.hdrs.empty());

    Got proto = ext("ftp://127.0.0.1/");
    EXPECT_EQ(proto.rc, -1);
    EXPECT_FALSE(proto.err.empty());

    // The time limit of the request ends a server that trickles; headers seen so far are not delivered.
    Req q;
    q.timeout_ms = 1500;
    auto t0 = std::chrono::steady_clock::now();
    Got slow = ext(http_url("/trickle"), q);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(slow.rc, -1);
    EXPECT_NE(slow.err.find("timed out"), std::string::npos) << slow.err;
    EXPECT_LT(secs, 10.0);
}

// Takes two minutes: the low-speed rule (less than 1 byte a second for 60 s) and the default time limit
// (120 s) cannot be shortened from outside. Run by hand with --gtest_also_run_disabled_tests.
// One byte every 2 s is below the limit and abandoned after about 60 s on both paths. One byte every
// second is not below it: only the time limit ends it, on the extension path too when the caller gave
// none.
TEST(CurlExt, DISABLED_SlowServersAbandoned)
{
    NEED_PYTHON();
    struct Row {
        const char *path;
        bool v1;
        const char *err;
        double min_s, max_s;
    } rows[] = {
        {"/trickle/2000", false, "too slow", 55, 75},
        {"/trickle/2000", true, "too slow", 55, 75},
        {"/trickle/1000", true, "timed out", 115, 130},
        {"/trickle/1000", false, "timed out", 115, 130},
    };
    const size_t n = sizeof rows / sizeof rows[0];
    std::vector<double> secs(n);
    std::vector<std::string> got(n);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < n; i++)
        ts.emplace_back([&, i] {
            auto t0 = std::chrono::steady_clock::now();
            if (rows[i].v1) {
                V1 v = v1_get(http_url(rows[i].path));
                got[i] = std::to_string(v.rc) + " " + v.err;
            } else {
                Got g = ext(http_url(rows[i].path));
                got[i] = std::to_string(g.rc) + " " + g.err;
            }
            secs[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    for (std::thread &t : ts)
        t.join();
    for (size_t i = 0; i < n; i++) {
        const Row &r = rows[i];
        printf("%s %s: %.1f s: %s\n", r.v1 ? "v1" : "ext", r.path, secs[i], got[i].c_str());
        EXPECT_NE(got[i].find(r.err), std::string::npos) << r.path << " " << got[i];
        EXPECT_GE(secs[i], r.min_s) << r.path;
        EXPECT_LE(secs[i], r.max_s) << r.path;
    }
}

TEST(CurlExt, ParallelFirstUse)
{
    NEED_PYTHON();
    std::string url = http_url("/big/100000");
    std::vector<Got> got(8);
    std::vector<std::thread> ts;
    for (Got &g : got)
        ts.emplace_back([&g, &url] { g = ext(url); });
    for (std::thread &t : ts)
        t.join();
    for (const Got &g : got) {
        EXPECT_EQ(g.rc, 0) << g.err;
        EXPECT_EQ(g.body, pattern(100000));
    }
}

/***  Credentials (apache2)  ***/

TEST(CurlAuth, BasicAndDigestAccepted)
{
    if (system("command -v apache2 >/dev/null && command -v htpasswd >/dev/null") != 0)
        GTEST_SKIP() << "apache2 missing";
    ASSERT_FALSE(apache_url("/").empty()) << g_srv.error;
    struct Row {
        const char *path;
        const char *user;
        const char *pass;
        long code;
    } rows[] = {
        {"/basic/ok.txt", kUser, kPass, 200},
        {"/digest/ok.txt", kUser, kPass, 200},
        {"/basic/ok.txt", kUser, "wrong", 401},
        {"/digest/ok.txt", kUser, "wrong", 401},
        {"/basic/ok.txt", nullptr, nullptr, 401},
        {"/digest/ok.txt", nullptr, nullptr, 401},
        {"/open/ok.txt", kUser, kPass, 200},
        {"/basic/ok.txt", kUser, nullptr, 401}, // a NULL password is sent as ""
    };
    for (const Row &r : rows) {
        Req q;
        q.user = r.user;
        q.pass = r.pass;
        Got g = ext(apache_url(r.path), q);
        std::string what =
            std::string(r.path) + " user " + (r.user ? r.user : "none") + " pass " + (r.pass ? r.pass : "NULL");
        EXPECT_EQ(g.rc, 0) << what << g.err;
        EXPECT_EQ(g.code, r.code) << what;
        EXPECT_EQ(g.count(":status"), 1) << what << ": the challenge's headers are not delivered";
        EXPECT_EQ(g.hdr(":status"), std::to_string(r.code)) << what;
        if (r.code == 200) {
            std::string area = std::string(r.path).substr(1, std::string(r.path).find('/', 1) - 1);
            EXPECT_EQ(g.body, "ok " + area + "\n") << what;
        }
    }
    // The v1 path carries the credentials as percent-encoded userinfo and sends them as Basic.
    std::string host = apache_url("").substr(7);
    V1 v = v1_get(std::string("http://") + kUser + ":" + kPassEnc + "@" + host + "/basic/ok.txt");
    EXPECT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.code, 200);
    EXPECT_EQ(v.body, "ok basic\n");
}

/***  TLS  ***/

TEST(CurlTls, UntrustedCertificateRefused)
{
    NEED_PYTHON();
    std::string url = https_url("/status/200");
    ASSERT_NE(g_srv.https, 0) << g_srv.error;
    Got g = ext(url);
    EXPECT_EQ(g.rc, -1);
    EXPECT_NE(g.err.find("certificate"), std::string::npos) << g.err;
    V1 v = v1_get(url);
    EXPECT_EQ(v.rc, -1);
    EXPECT_NE(v.err.find("certificate"), std::string::npos) << v.err;
}

// Without any of the CA variables the transport trusts the bundle at libcurl's built-in path, and only
// that: a child process gets a private mount namespace in which the system bundle plus the test's CA is
// bound over that path; libcurl's defaults and the machine stay untouched. (A private CA as such is
// reached through CURL_CA_BUNDLE below; this shows what a host that sets nothing gets.)
TEST(CurlTls, PrivateCaTrustedThroughTheDefaultBundlePath)
{
    NEED_PYTHON();
    std::string url = https_url("/big/5000");
    ASSERT_NE(g_srv.https, 0) << g_srv.error;
    const char *sys_bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (access(sys_bundle, R_OK) != 0)
        GTEST_SKIP() << "no system CA bundle at " << sys_bundle;
    std::string bundle = g_srv.certs() + "/bundle.pem";
    ASSERT_EQ(run(std::string("cat ") + sys_bundle + " '" + g_srv.certs() + "/ca.pem' > '" + bundle + "'"), 0);
    std::string other = g_srv.certs() + "/other-bundle.pem";
    ASSERT_EQ(run("cp '" + g_srv.certs() + "/other-ca.pem' '" + other + "'"), 0);

    // Child: 0 all good, 2 no namespace; otherwise a bit per failed check.
    auto in_namespace = [&](const std::string &file, bool expect_ok) -> int {
        pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(file.c_str(), sys_bundle, nullptr, MS_BIND, nullptr) != 0)
                _exit(2);
            int bad = 0;
            Got g = ext(url);
            if ((g.rc == 0) != expect_ok || (expect_ok && (g.code != 200 || g.body != pattern(5000))))
                bad |= 4;
            V1 v = v1_get(url);
            if ((v.rc == 0) != expect_ok || (expect_ok && v.body != pattern(5000)))
                bad |= 8;
            _exit(bad);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
    };
    int ok = in_namespace(bundle, true);
    if (ok == 2)
        GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(ok, 0) << "4: extension path failed, 8: v1 path failed";
    EXPECT_EQ(in_namespace(other, false), 0) << "a bundle without the signing CA must be refused";
}

/***  Connection reuse  ***/

// Connections testserver.py accepted so far, counted on a connection of its own.
int server_conns(const std::string &base)
{
    std::string body, err;
    long code = 0;
    if (!kptest::http_get(base + "/conns", &body, &code, &err) || code != 200)
        return -1000;
    return atoi(body.c_str());
}

// New connections that op opened to the server at base.
int conns_opened_by(const std::string &base, const std::function<void()> &op)
{
    int before = server_conns(base);
    op();
    return server_conns(base) - before - 1; // the second count's own connection
}

// The "conn" number of an /echo answer, -1 without one.
int echo_conn(const std::string &body)
{
    size_t at = body.find("\"conn\": ");
    return at == std::string::npos ? -1 : atoi(body.c_str() + at + 8);
}

bool echo_has(const std::string &body, const std::string &text) { return body.find(text) != std::string::npos; }

// TCP connections of this process to 127.0.0.1:port whose client end is still open (established, or
// closed by the server and not yet by the client).
int client_conns_to(int port)
{
    std::set<std::string> mine; // socket inodes of this process
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            char link[64] = {};
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(p.c_str(), link, sizeof link - 1) > 8 && strncmp(link, "socket:[", 8) == 0)
                mine.insert(std::string(link + 8, strcspn(link + 8, "]")));
        }
        closedir(d);
    }
    std::string tcp = read_file("/proc/net/tcp");
    char want[16];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    int n = 0;
    for (size_t at = tcp.find('\n'); at != std::string::npos && at + 1 < tcp.size(); at = tcp.find('\n', at + 1)) {
        char remote[64] = {}, st[8] = {}, inode[32] = {};
        if (sscanf(tcp.c_str() + at + 1, "%*d: %*s %63s %7s %*s %*s %*s %*s %*s %31s", remote, st, inode) == 3 &&
            strcmp(remote, want) == 0 && (strcmp(st, "01") == 0 || strcmp(st, "08") == 0) && mine.count(inode))
            n++;
    }
    return n;
}

// Sets an environment variable for one scope.
struct EnvVar {
    std::string name;
    EnvVar(const std::string &n, const std::string &v) : name(n) { setenv(n.c_str(), v.c_str(), 1); }
    ~EnvVar() { unsetenv(name.c_str()); }
};

TEST(CurlReuse, ConsecutiveCallsShareOneConnection)
{
    NEED_PYTHON();
    std::string base = http_url("");
    std::vector<int> seen;
    int opened = conns_opened_by(base, [&] {
        for (int i = 0; i < 50; i++) {
            Got g = ext(base + "/echo");
            EXPECT_EQ(g.code, 200) << g.err;
            seen.push_back(echo_conn(g.body));
            V1 v = v1_get(base + "/echo");
            EXPECT_EQ(v.code, 200) << v.err;
            seen.push_back(echo_conn(v.body));
        }
    });
    EXPECT_LE(opened, 2) << "100 calls in a row";
    EXPECT_EQ(seen.front(), seen.back());

    // 50 list operations of one folder through the built-in transport.
    std::string settings = "{\"URL\":\"" + base + "/dir/\"}";
    std::vector<char> out(1 << 16);
    opened = conns_opened_by(base, [&] {
        for (int i = 0; i < 50; i++) {
            int rc = kpabi::h_list(kpaspnet_io_curl(), settings.c_str(), "", out.data(), (int)out.size());
            ASSERT_EQ(rc, 0) << out.data();
            ASSERT_TRUE(echo_has(out.data(), "\"b c.txt\"")) << out.data();
        }
    });
    EXPECT_LE(opened, 2) << "50 list calls";
}

// What one request carried (credentials, headers, a range, its method and body) never reaches the next
// one, which goes out on the same connection.
TEST(CurlReuse, NothingOfOneRequestReachesTheNext)
{
    NEED_PYTHON();
    std::string base = http_url("");
    for (int round = 0; round < 3; round++) {
        Req a;
        a.method = "POST";
        a.user = "alice";
        a.pass = "secret-pw";
        a.headers = {"X-Secret: s1", "Range: bytes=0-3", "Cookie: c=1"};
        a.body = "body-of-a";
        a.body_len = 9;
        Got ga = ext(base + "/auth", a);
        ASSERT_EQ(ga.code, 200) << ga.err << ga.body;
        EXPECT_TRUE(echo_has(ga.body, "\"Authorization\", \"Basic YWxpY2U6c2VjcmV0LXB3\"")) << ga.body;

        Got gb = ext(base + "/echo");
        ASSERT_EQ(gb.code, 200) << gb.err;
        EXPECT_EQ(echo_conn(gb.body), echo_conn(ga.body)) << "the same connection";
        for (const char *leak : {"Authorization", "X-Secret", "Range", "Cookie", "body-of-a", "Content-Type"})
            EXPECT_FALSE(echo_has(gb.body, leak)) << leak << " in " << gb.body;
        EXPECT_TRUE(echo_has(gb.body, "\"method\": \"GET\"")) << gb.body;
        EXPECT_TRUE(echo_has(gb.body, "\"Accept-Encoding\"")) << "after a range request: " << gb.body;

        // The v1 path: userinfo credentials and a POST, then a bare GET.
        std::string host = base.substr(7);
        V1 va = v1_post("http://alice:secret-pw@" + host + "/auth", "form=1", "text/x-a");
        EXPECT_EQ(va.code, 200) << va.err;
        EXPECT_TRUE(echo_has(va.body, "Basic YWxpY2U6c2VjcmV0LXB3")) << va.body;
        V1 vb = v1_get(base + "/echo");
        EXPECT_EQ(vb.code, 200) << vb.err;
        for (const char *leak : {"Authorization", "text/x-a", "form=1"})
            EXPECT_FALSE(echo_has(vb.body, leak)) << leak << " in " << vb.body;
        Got gc = ext(base + "/echo");
        EXPECT_FALSE(echo_has(gc.body, "Authorization")) << gc.body;
    }
}

// 32 threads at once, each with a user of its own on every other call: every answer carries exactly the
// credentials of its own call; afterwards the connections kept stay within the pool's cap.
TEST(CurlReuse, ConcurrentCallersKeepTheirOwnCredentials)
{
    NEED_PYTHON();
    std::string base = http_url("");
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 32; t++)
        ts.emplace_back([&, t] {
            std::string user = "user" + std::to_string(t), pass = "pw" + std::to_string(t);
            char *b64 = kpaspnet_base64((user + ":" + pass).c_str());
            std::string want = "Basic " + std::string(b64);
            free(b64);
            for (int i = 0; i < 20; i++) {
                Req q;
                if (i % 2 == 0) {
                    q.user = user.c_str();
                    q.pass = pass.c_str();
                }
                Got g = ext(base + (i % 2 == 0 ? "/auth" : "/echo"), q);
                bool ok = g.code == 200 &&
                          (i % 2 == 0 ? echo_has(g.body, "\"" + want + "\"") : !echo_has(g.body, "Authorization"));
                wrong += !ok;
                done++;
            }
        });
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(done.load(), 32 * 20);
    EXPECT_EQ(wrong.load(), 0);
    // 8 pooled handles keep at most 2 connections each; the handles beyond the pool closed theirs.
    int kept = client_conns_to(g_srv.http);
    EXPECT_LE(kept, 16) << "idle connections beyond the pool's cap are closed";
    EXPECT_GE(kept, 1) << "the cache keeps connections for the next call";
}

// A server that closes connections, idle ones after a moment or each one right after its answer without
// saying so: every call still gets its answer, on a new connection when the old one is gone.
TEST(CurlReuse, ServerThatClosesConnectionsStillAnswersEveryCall)
{
    NEED_PYTHON();
    if (!g_srv.idle)
        g_srv.idle = g_srv.start_py("idle", {"--idle-close", "150"});
    ASSERT_NE(g_srv.idle, 0) << g_srv.error;
    std::string idle = "http://127.0.0.1:" + std::to_string(g_srv.idle);
    std::vector<int> conn;
    for (int i = 0; i < 4; i++) {
        Got g = ext(idle + "/echo");
        EXPECT_EQ(g.code, 200) << i << " " << g.err;
        V1 v = v1_get(idle + "/echo");
        EXPECT_EQ(v.code, 200) << i << " " << v.err;
        EXPECT_EQ(echo_conn(v.body), echo_conn(g.body)) << "reused within the idle time";
        conn.push_back(echo_conn(g.body));
        usleep(400000);
    }
    for (size_t i = 1; i < conn.size(); i++)
        EXPECT_NE(conn[i], conn[i - 1]) << "the server closed the idle connection";

    std::string base = http_url("");
    for (int i = 0; i < 20; i++) {
        Got g = ext(base + (i % 2 ? "/echo" : "/hangup"));
        EXPECT_EQ(g.code, 200) << i << " " << g.err;
        V1 v = v1_get(base + "/hangup");
        EXPECT_EQ(v.code, 200) << i << " " << v.err;
    }
}

// Every allocation of a first request failing in turn, the shared cache not made yet: the call answers
// in full (a plain handle stands in when the share cannot be made) or fails with libcurl's words, and
// nothing stays allocated once the shared cache is released.
TEST(CurlReuse, OutOfMemoryFallsBackOrFails)
{
    KPTEST_REQUIRE_ALLOC_HOOK();
    NEED_PYTHON();
    std::string url = http_url("/big/3000");
    // libcurl's one-time initialisation outside the window, and the C library's caches of a few threads
    // (libcurl resolves names on a thread of its own).
    std::vector<std::thread> warm;
    for (int i = 0; i < 4; i++)
        warm.emplace_back([&] { EXPECT_EQ(ext(url).code, 200); });
    for (std::thread &t : warm)
        t.join();
    kpaspnet_curl_release_shared();
    struct Sink {
        char body[4096];
        size_t n;
    };
    static Sink sink;
    static int rc;
    static long code;
    static char *err;
    korvalin_http_request rq{};
    rq.struct_size = sizeof rq;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.on_body = [](void *u, const void *d, size_t n) {
        Sink *s = (Sink *)u;
        if (s->n + n > sizeof s->body)
            return 1;
        memcpy(s->body + s->n, d, n);
        s->n += n;
        return 0;
    };
    rq.user = &sink;
    long answered = 0, failed = 0;
    std::string want = pattern(3000);
    kptest::each_alloc_failure(
        [&] {
            sink.n = 0;
            err = nullptr;
            rc = kpaspnet_http_curl()->request(nullptr, &rq, &code, &err);
            free(err);
            kpaspnet_curl_release_shared();
        },
        [&](long k, const kptest::AllocRun &run) {
            EXPECT_EQ(run.leaked, 0) << "allocation " << k;
            if (rc == 0) {
                answered++;
                EXPECT_EQ(code, 200) << k;
                EXPECT_EQ(std::string(sink.body, sink.n), want) << k;
            } else {
                failed++;
            }
        });
    EXPECT_GT(failed, 0);
    printf("%ld runs answered, %ld failed\n", answered, failed);
}

/***  A userinfo in a redirect's Location  ***/

// testserver.py redirects /uiredir/PORT/auth to http://evil:pw@127.0.0.1:PORT/auth, whose answer is a
// Basic challenge without credentials and the echo of the request with them. Whatever the path and
// the caller's credentials, evil:pw is never sent: no credentials at all (401) unless the caller's own
// follow within their origin.
TEST(CurlRedirectUserinfo, NeverSent)
{
    NEED_PYTHON();
    int other = http2_port();
    ASSERT_NE(other, 0) << g_srv.error;
    const std::string evil = "ZXZpbDpwdw", alice = "Basic YWxpY2U6czNjcmV0"; // evil:pw, alice:s3cret
    struct Row {
        bool creds;
        bool same_origin;
        long code;
    } rows[] = {{false, true, 401}, {false, false, 401}, {true, true, 200}, {true, false, 401}};
    for (bool v1 : {false, true}) {
        for (const Row &r : rows) {
            int port = r.same_origin ? g_srv.http : other;
            std::string what = std::string(v1 ? "v1" : "extension") + (r.creds ? ", alice" : ", none") +
                               (r.same_origin ? ", same origin" : ", another port");
            kpaspnet_tx tx{kpaspnet_io_curl(), v1 ? nullptr : kpaspnet_http_curl(), r.creds ? "alice" : nullptr,
                           r.creds ? "s3cret" : nullptr};
            kpaspnet_resp resp;
            std::string url = http_url("/uiredir/" + std::to_string(port) + "/auth");
            ASSERT_EQ(kpaspnet_fetch(&tx, url.c_str(), 0, 1 << 20, &resp), 0) << what << ": " << resp.err;
            EXPECT_EQ(resp.code, r.code) << what << ": " << resp.body;
            std::string body = resp.body;
            EXPECT_EQ(body.find(evil), std::string::npos) << what << ": " << body;
            if (r.code == 200) {
                EXPECT_TRUE(echo_has(body, alice)) << what << ": " << body;
            }
            std::string final_url = resp.final_url;
            EXPECT_EQ(final_url, v1 ? url : "http://127.0.0.1:" + std::to_string(port) + "/auth") << what;
            kpaspnet_resp_free(&resp);
        }
    }
}

// A listing reached through such a redirect, on the same origin and on another port: the items and the
// channel never carry the userinfo.
TEST(CurlRedirectUserinfo, ListingItemsWithoutIt)
{
    NEED_PYTHON();
    int other = http2_port();
    ASSERT_NE(other, 0) << g_srv.error;
    korvalin_io v1 = *kpaspnet_io_curl();
    v1.ctx = &v1; // no extension table paired
    for (int port : {g_srv.http, other}) {
        for (const korvalin_io *io : {kpaspnet_io_curl(), (const korvalin_io *)&v1}) {
            std::string settings = "{\"URL\":\"" + http_url("/uiredir/" + std::to_string(port) + "/dir/") + "\"}";
            std::vector<char> out(1 << 16);
            std::string what = "port " + std::to_string(port) + (io == &v1 ? " v1" : " extension");
            ASSERT_EQ(kpabi::h_list(io, settings.c_str(), "", out.data(), (int)out.size()), 0)
                << what << ": " << out.data();
            std::string text = out.data(), full = kpaspnet_result_json();
            EXPECT_TRUE(echo_has(text, "\"b c.txt\"")) << what << ": " << text;
            for (const std::string &t : {text, full})
                EXPECT_EQ(t.find("evil"), std::string::npos) << what << ": " << t;
            if (io != &v1) {
                std::string dir = "http://127.0.0.1:" + std::to_string(port) + "/dir/";
                EXPECT_TRUE(echo_has(text, "\"url\":\"" + dir + "a.mp3\"")) << what << ": " << text;
                EXPECT_TRUE(echo_has(full, "\"final_url\":\"" + dir + "\"")) << what << ": " << full;
            }
        }
    }
}

// One response header line over libcurl's 100 KiB: libcurl ends the transfer as it ends one that ran
// out of memory, so the text names both rather than claim the one.
TEST(CurlHeaders, LineOverTheLimit)
{
    NEED_PYTHON();
    std::string url = http_url("/longheader/200000");
    Got g = ext(url);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.err, "response header line too long, or out of memory");
    V1 v = v1_get(url);
    EXPECT_EQ(v.rc, -1);
    EXPECT_EQ(v.err, "response header line too long, or out of memory");
    Got fine = ext(http_url("/longheader/90000"));
    EXPECT_EQ(fine.code, 200) << fine.err;
    std::string settings = "{\"URL\":\"" + http_url("/longheader/200000/") + "\"}";
    char out[512];
    EXPECT_EQ(kpaspnet_list(settings.c_str(), "", out, sizeof out), KPRCH_E_NETWORK);
    EXPECT_STREQ(out, ("{\"error\":\"GET " + http_url("/longheader/200000/") +
                       ": response header line too long, or out of memory\",\"code\":-4}")
                          .c_str());
}

/***  CA locations from the environment  ***/

// CURL_CA_BUNDLE wins; else SSL_CERT_FILE and SSL_CERT_DIR; empty values count as unset. Consecutive
// https calls through the trusted CA reuse one connection.
TEST(CurlTls, CaLocationsFromTheEnvironment)
{
    NEED_PYTHON();
    std::string url = https_url("/echo");
    ASSERT_NE(g_srv.https, 0) << g_srv.error;
    std::string c = g_srv.certs(), hashed = c + "/hashed";
    ASSERT_EQ(run("mkdir -p '" + hashed + "' && cp '" + c + "/ca.pem' '" + hashed + "/' && openssl rehash '" + hashed +
                  "' >/dev/null 2>&1"),
              0);
    std::string ca = c + "/ca.pem", other = c + "/other-ca.pem";
    struct Row {
        const char *bundle, *file, *dir; // "ca", "other", "dir", "" (set empty) or nullptr (unset)
        bool ok;
    } rows[] = {
        {"ca", nullptr, nullptr, true},     {nullptr, "ca", nullptr, true},
        {nullptr, nullptr, "dir", true},    {"other", "ca", "dir", false},
        {"", "ca", nullptr, true},          {nullptr, "other", nullptr, false},
        {nullptr, "other", "dir", true},    {"", "", "", false},
        {nullptr, nullptr, nullptr, false},
    };
    auto path = [&](const char *w) -> std::string {
        std::string s = w;
        return s == "ca" ? ca : s == "other" ? other : s == "dir" ? hashed : s;
    };
    for (const Row &r : rows) {
        std::string what = std::string("bundle ") + (r.bundle ? r.bundle : "unset") + ", file " +
                           (r.file ? r.file : "unset") + ", dir " + (r.dir ? r.dir : "unset");
        std::vector<std::unique_ptr<EnvVar>> env;
        if (r.bundle)
            env.emplace_back(new EnvVar("CURL_CA_BUNDLE", path(r.bundle)));
        if (r.file)
            env.emplace_back(new EnvVar("SSL_CERT_FILE", path(r.file)));
        if (r.dir)
            env.emplace_back(new EnvVar("SSL_CERT_DIR", path(r.dir)));
        Got g = ext(url);
        EXPECT_EQ(g.rc == 0, r.ok) << what << ": " << g.err;
        V1 v = v1_get(url);
        EXPECT_EQ(v.rc == 0, r.ok) << what << ": " << v.err;
        if (r.ok)
            EXPECT_EQ(echo_conn(g.body), echo_conn(v.body)) << what << ": the connection is reused";
        else
            EXPECT_NE(g.err.find("certificate"), std::string::npos) << what << ": " << g.err;
    }

    EnvVar trust("CURL_CA_BUNDLE", ca);
    std::vector<int> seen;
    for (int i = 0; i < 20; i++) {
        Got g = ext(url);
        ASSERT_EQ(g.code, 200) << g.err;
        seen.push_back(echo_conn(g.body));
    }
    EXPECT_EQ(seen.front(), seen.back()) << "20 https calls on one connection";
}

} // namespace
