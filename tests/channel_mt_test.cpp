// Result-channel readers and publishers on several threads at once.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;
using namespace kpabi;

namespace {

const char kRefusalDoc[] =
    "{\"error\":\"ASPNET is a read-only listing source: download is not supported\",\"code\":-6}";

TEST(ChannelThreads, ReadersNeverSeeFreedOrTornText)
{
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, reads{0};
    auto reader = [&] {
        while (!stop.load()) {
            const char *j = kpaspnet_result_json();
            const char *e = kpaspnet_last_error();
            // Every published document is one of these; whatever the interleaving, the text read
            // must be whole.
            std::string js = j, es = e;
            if (js != kRefusalDoc && js != "{\"ok\":true}" && js != "{}")
                bad++;
            if (es != "" && es.rfind("ASPNET is a read-only", 0) != 0)
                bad++;
            reads++;
        }
    };
    auto writer = [&] {
        char out[256];
        while (!stop.load()) {
            kpaspnet_download(nullptr, nullptr, out, sizeof out);
            done(out, sizeof out, "{\"ok\":true}", nullptr);
        }
    };
    std::vector<std::thread> ts;
    ts.emplace_back(reader);
    ts.emplace_back(reader);
    ts.emplace_back(writer);
    ts.emplace_back(writer);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 100);
}

// Two host tables whose function checks that it is called with its own ctx: a call that saw a
// half-replaced selection would pair one table's function with the other's ctx.
int ctx_a, ctx_b;
std::atomic<long> torn{0}, host_calls{0};

int get_a(void *ctx, const char *, char **, long *, char **)
{
    host_calls++;
    if (ctx != &ctx_a)
        torn++;
    return 1;
}

int get_b(void *ctx, const char *, char **, long *, char **)
{
    host_calls++;
    if (ctx != &ctx_b)
        torn++;
    return 1;
}

TEST(ChannelThreads, SelectionChangesWhileCallsRun)
{
    std::atomic<bool> stop{false};
    korvalin_io a{&ctx_a, get_a, nullptr, nullptr}, b{&ctx_b, get_b, nullptr, nullptr};
    auto flipper = [&] {
        while (!stop.load()) {
            kpaspnet_set_io(&a);
            kpaspnet_set_io(&b);
        }
    };
    auto caller = [&] {
        char out[512];
        while (!stop.load()) {
            kpaspnet_list("{\"URL\":\"http://127.0.0.1:9/\"}", "", out, sizeof out);
            kpaspnet_stat("{\"URL\":\"http://127.0.0.1:9/\"}", "/f", out, sizeof out);
        }
    };
    std::thread f(flipper), c1(caller), c2(caller);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    f.join();
    c1.join();
    c2.join();
    kpaspnet_set_io(nullptr);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
