// Kept connections of the libcurl transport: a connection that holds bytes no request asked for is
// closed rather than handed to the next call, and healthy connections are still reused, plain and over
// TLS. Against tests/servers/unasked.py, which writes every answer a second time on its own, and a
// private nginx with TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "kpabi.h"
#include "process.h"
#include "servers.h"

using namespace kpops;

namespace {

const std::string kServers = std::string(KPTEST_SOURCE_DIR) + "/tests/servers";

// A server process this test started, in its own session, stopped by its pid.
struct Proc {
    pid_t pid = 0;
    std::string dir; // private folder: config, logs, port file
    Proc()
    {
        char t[] = "/tmp/kpkept.XXXXXX";
        dir = mkdtemp(t);
        chmod(dir.c_str(), 0755);
    }
    ~Proc()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                usleep(25000);
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0)
            ADD_FAILURE() << rm;
    }
    bool start(const std::vector<std::string> &argv)
    {
        pid = kptest::spawn_logged(argv, dir + "/out.log");
        return pid > 0;
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
};

// unasked.py with the second copy of each answer MS milliseconds after the first; its port, 0 on failure.
int start_unasked(Proc *p, int ms)
{
    std::string pf = p->dir + "/port";
    if (!p->start({"python3", kServers + "/unasked.py", "--port-file", pf, "--delay-ms", std::to_string(ms)}))
        return 0;
    for (int i = 0; i < 200 && p->running(); i++) {
        std::string s = kptest::read_file(pf);
        if (!s.empty())
            return atoi(s.c_str());
        usleep(25000);
    }
    return 0;
}

struct Listed {
    int rc;
    std::string out;
};

// One list call through the default transport (libcurl with its extension table) or through libcurl's
// v1 table alone.
Listed list(bool v1, const std::string &root, const std::string &folder)
{
    static korvalin_io v1_only = [] {
        korvalin_io t = *kpaspnet_io_curl();
        t.ctx = &v1_only; // a context no extension table is bound to
        return t;
    }();
    std::string settings = "{\"URL\":\"" + root + "\"}";
    std::vector<char> out(1 << 16);
    int rc = v1 ? kpabi::h_list(&v1_only, settings.c_str(), folder.c_str(), out.data(), (int)out.size())
                : kpaspnet_list(settings.c_str(), folder.c_str(), out.data(), (int)out.size());
    return {rc, out.data()};
}

bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

/***  A server that answers more than it was asked  ***/

// Each folder's list call, 0.2 s after the one before, answers that folder's own items; the answer the
// server wrote unasked in between belongs to the folder before. Read as the next answer, an HTML page
// that names its folder is refused by the folder check (-5), and nginx's JSON form, which names none,
// lists the items of the folder before; a fresh connection gives the right page in both. Both libcurl
// paths; the second copy late (after the call ended) and at once (in the same write as the first).
TEST(CurlKeptConnections, UnaskedAnswerNeverAnswersTheNextCall)
{
    if (system("command -v python3 >/dev/null") != 0)
        GTEST_SKIP() << "python3 missing";
    for (int ms : {50, 0}) {
        Proc srv;
        int port = start_unasked(&srv, ms);
        ASSERT_NE(port, 0) << kptest::read_file(srv.dir + "/out.log");
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        for (bool v1 : {false, true}) {
            for (const char *kind : {"html", "json"}) {
                for (const char *folder : {"a", "b", "c", "a"}) {
                    std::string what = std::string(v1 ? "v1 " : "extension ") + kind + " /" + folder +
                                       "/, second copy after " + std::to_string(ms) + " ms";
                    Listed l = list(v1, base + "/" + kind + "/", folder);
                    for (const char *other : {"a", "b", "c"}) {
                        bool own = other == std::string(folder);
                        EXPECT_EQ(has(l.out, std::string("\"") + other + "1.txt\""), own && l.rc == 0)
                            << what << ": " << l.rc << " " << l.out;
                    }
                    EXPECT_EQ(l.rc, 0) << what << ": " << l.out;
                    usleep(200000);
                }
            }
        }
    }
}

/***  Healthy connections stay kept  ***/

// A private nginx on two ports, both TLS, one speaking HTTP/2 and one HTTP/1.1, listing a small folder;
// its access log gives the connection number of every request.
struct TlsNginx {
    Proc p;
    int h2 = 0, h1 = 0;
    std::string err;

    bool start()
    {
        std::string d = p.dir;
        if (system(("'" + kServers + "/mkcerts.sh' '" + d + "/certs'").c_str()) != 0) {
            err = "mkcerts.sh failed";
            return false;
        }
        if (system(("mkdir -p '" + d + "/www/f' '" + d + "/tmp' && touch '" + d + "/www/f/x1.txt' '" + d +
                    "/www/f/x2.txt' && chmod -R a+rX '" + d + "/www'")
                       .c_str()) != 0) {
            err = "cannot make the folder";
            return false;
        }
        h2 = kptest::free_port();
        h1 = kptest::free_port();
        std::string conf =
            "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
            "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n  log_format conn '$server_port "
            "$connection';\n  access_log " +
            d + "/access.log conn;\n  client_body_temp_path " + d + "/tmp;\n  proxy_temp_path " + d +
            "/tmp;\n  fastcgi_temp_path " + d + "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d +
            "/tmp;\n  ssl_certificate " + d + "/certs/server.pem;\n  ssl_certificate_key " + d +
            "/certs/server.key;\n  server {\n    listen 127.0.0.1:" + std::to_string(h2) +
            " ssl http2;\n    listen 127.0.0.1:" + std::to_string(h1) + " ssl;\n    root " + d +
            "/www;\n    location / { autoindex on; }\n  }\n}\n";
        if (!write_file(d + "/nginx.conf", conf) ||
            !p.start({"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"})) {
            err = "cannot write the config or start nginx";
            return false;
        }
        for (int i = 0; i < 200 && p.running(); i++) {
            if (!kptest::read_file(d + "/nginx.pid").empty())
                return true;
            usleep(25000);
        }
        err = "nginx did not start: " + kptest::read_file(d + "/error.log") + kptest::read_file(d + "/out.log");
        return false;
    }

    // Connection numbers of the requests logged so far on port.
    std::vector<std::string> conns(int port)
    {
        std::vector<std::string> out;
        std::string log = kptest::read_file(p.dir + "/access.log"), want = std::to_string(port) + " ";
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end - at);
            if (line.compare(0, want.size(), want) == 0)
                out.push_back(line.substr(want.size()));
            at = end == std::string::npos ? log.size() : end + 1;
        }
        return out;
    }
};

// Consecutive list calls over TLS, on both paths and with HTTP/2 and HTTP/1.1, all go out on one
// connection: what a TLS 1.3 server sends after its handshake (session tickets) or an HTTP/2 server
// between requests is not taken for an unasked answer.
TEST(CurlKeptConnections, TlsConnectionsAreReused)
{
    if (system("command -v nginx >/dev/null") != 0)
        GTEST_SKIP() << "nginx missing";
    TlsNginx ng;
    ASSERT_TRUE(ng.start()) << ng.err;
    setenv("CURL_CA_BUNDLE", (ng.p.dir + "/certs/ca.pem").c_str(), 1);
    for (int port : {ng.h2, ng.h1}) {
        for (bool v1 : {false, true}) {
            std::string what = std::string(v1 ? "v1" : "extension") + (port == ng.h2 ? " HTTP/2" : " HTTP/1.1");
            size_t before = ng.conns(port).size();
            for (int i = 0; i < 10; i++) {
                Listed l = list(v1, "https://127.0.0.1:" + std::to_string(port) + "/", "f");
                ASSERT_EQ(l.rc, 0) << what << ": " << l.out;
                ASSERT_TRUE(has(l.out, "\"x2.txt\"")) << what << ": " << l.out;
                usleep(50000);
            }
            usleep(100000); // nginx writes its log line after the answer
            std::vector<std::string> seen = ng.conns(port);
            ASSERT_GE(seen.size(), before + 10) << what;
            std::set<std::string> used(seen.begin() + (long)before, seen.end());
            EXPECT_EQ(used.size(), 1u) << what << ": connections used by 10 calls";
        }
    }
    unsetenv("CURL_CA_BUNDLE");
}

} // namespace
