// Result-channel readers and publishers on several threads at once.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kpaspnet_internal.h"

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

TEST(ChannelThreads, SelectionChangesWhileCallsRun)
{
    std::atomic<bool> stop{false};
    korvalin_io host{};
    host.http_get = [](void *, const char *, char **, long *, char **) { return 1; };
    auto flipper = [&] {
        while (!stop.load()) {
            kpaspnet_set_io(&host);
            kpaspnet_use_fake();
            kpaspnet_set_io(nullptr);
        }
    };
    auto caller = [&] {
        char out[256];
        while (!stop.load()) {
            EXPECT_EQ(kpaspnet_download("{}", nullptr, out, sizeof out), KPRCH_E_NOTSUPPORTED);
            const korvalin_io *io = kpaspnet_io_current();
            EXPECT_NE(io->http_get, nullptr);
        }
    };
    std::thread a(flipper), b(caller), c(caller);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    a.join();
    b.join();
    c.join();
    kpaspnet_set_io(nullptr);
}

} // namespace
