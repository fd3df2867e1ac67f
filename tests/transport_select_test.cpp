// Transport selection and the binding registry of extension tables.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "kpabi.h"

using namespace kpbase;
using namespace kpops;

namespace {

int calls_a, calls_b;

int get_a(void *, const char *, char **, long *, char **out_err)
{
    calls_a++;
    *out_err = strdup("host a");
    return 1;
}

int get_b(void *, const char *, char **, long *, char **out_err)
{
    calls_b++;
    *out_err = strdup("host b");
    return 1;
}

int req(void *, const korvalin_http_request *, long *, char **) { return 1; }

korvalin_http ext(uint32_t size = 32, uint32_t abi = 1)
{
    korvalin_http h{};
    h.struct_size = size;
    h.abi = abi;
    h.request = req;
    return h;
}

int ctx_tag[16];

korvalin_io v1(int which, int ctx)
{
    korvalin_io io{};
    io.ctx = &ctx_tag[ctx];
    io.http_get = which ? get_b : get_a;
    return io;
}

TEST(Selection, SetIoCopiesTheHostTable)
{
    // A copy is kept: the caller's record may go away.
    auto rec = std::make_unique<korvalin_io>(v1(0, 0));
    ASSERT_EQ(kpaspnet_set_io(rec.get()), 0);
    rec.reset();
    const korvalin_io *cur = kpaspnet_io_current();
    EXPECT_EQ(cur->http_get, &get_a);
    EXPECT_EQ(cur->ctx, &ctx_tag[0]);

    // A table without http_get is refused and the selection stays.
    korvalin_io bad{};
    EXPECT_EQ(kpaspnet_set_io(&bad), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_io_current()->http_get, &get_a);

    EXPECT_EQ(kpaspnet_use_fake(), 0);
    EXPECT_EQ(kpaspnet_io_current(), kpaspnet_io_fake());
    EXPECT_EQ(kpaspnet_set_io(nullptr), 0);
    EXPECT_EQ(kpaspnet_io_current(), kpaspnet_io_curl());
    EXPECT_EQ(kpaspnet_use_curl(), 0);
    EXPECT_EQ(kpaspnet_io_current(), kpaspnet_io_curl());
}

TEST(Selection, BuiltInTables)
{
    for (const korvalin_io *io : {kpaspnet_io_curl(), kpaspnet_io_fake()}) {
        EXPECT_EQ(io->ctx, nullptr);
        EXPECT_NE(io->http_get, nullptr);
        EXPECT_NE(io->http_post, nullptr);
        EXPECT_NE(io->free_buf, nullptr);
    }
    for (const korvalin_http *h : {kpaspnet_http_curl(), kpaspnet_http_fake()}) {
        EXPECT_EQ(h->struct_size, 32u);
        EXPECT_EQ(h->abi, 1u);
        EXPECT_EQ(h->ctx, nullptr);
        EXPECT_NE(h->request, nullptr);
        EXPECT_EQ(h->free_buf, kpaspnet_io_curl() == nullptr ? nullptr : h->free_buf);
    }
    EXPECT_EQ(kpaspnet_http_curl()->free_buf, kpaspnet_io_curl()->free_buf);
    EXPECT_EQ(kpaspnet_http_fake()->free_buf, kpaspnet_io_fake()->free_buf);
}

class Registry : public ::testing::Test {
  protected:
    void TearDown() override
    {
        for (int w = 0; w < 2; w++)
            for (int c = 0; c < 16; c++) {
                korvalin_io io = v1(w, c);
                kpaspnet_bind_http(&io, nullptr);
            }
    }
};

TEST_F(Registry, RebindKeepsOneSlot)
{
    korvalin_http h1 = ext(), h2 = ext();
    korvalin_io io = v1(0, 0);
    EXPECT_EQ(kpaspnet_bind_http(&io, &h1), 0);
    EXPECT_EQ(kpaspnet_bind_http(&io, &h2), 0);
    EXPECT_EQ(kpaspnet_http_for(&io), &h2);
    // Seven more pairs fit beside it: the rebinding took no second slot.
    korvalin_http hs[7];
    for (int i = 0; i < 7; i++) {
        hs[i] = ext();
        korvalin_io o = v1(1, i);
        EXPECT_EQ(kpaspnet_bind_http(&o, &hs[i]), 0) << i;
    }
    korvalin_io ninth = v1(1, 7);
    EXPECT_EQ(kpaspnet_bind_http(&ninth, &h1), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_http_for(&ninth), nullptr);
    // Unbinding one frees a slot for the ninth.
    korvalin_io third = v1(1, 2);
    EXPECT_EQ(kpaspnet_bind_http(&third, nullptr), 0);
    EXPECT_EQ(kpaspnet_http_for(&third), nullptr);
    EXPECT_EQ(kpaspnet_bind_http(&ninth, &h1), 0);
    EXPECT_EQ(kpaspnet_http_for(&ninth), &h1);
}

TEST_F(Registry, KeyIsThePairByValue)
{
    korvalin_http h1 = ext(), h2 = ext();
    korvalin_io a0 = v1(0, 0), a1 = v1(0, 1);
    EXPECT_EQ(kpaspnet_bind_http(&a0, &h1), 0);
    EXPECT_EQ(kpaspnet_bind_http(&a1, &h2), 0);
    korvalin_io copy = a0; // another address, same pair
    EXPECT_EQ(kpaspnet_http_for(&copy), &h1);
    EXPECT_EQ(kpaspnet_http_for(&a1), &h2);
    korvalin_io other = v1(1, 0); // same ctx, other function
    EXPECT_EQ(kpaspnet_http_for(&other), nullptr);
    EXPECT_EQ(kpaspnet_http_for(nullptr), nullptr);
}

TEST_F(Registry, Refusals)
{
    korvalin_io io = v1(0, 3);
    korvalin_http abi2 = ext(32, 2), small = ext(16, 1), noreq = ext();
    noreq.request = nullptr;
    EXPECT_EQ(kpaspnet_bind_http(&io, &abi2), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_bind_http(&io, &small), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_bind_http(&io, &noreq), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_bind_http(nullptr, &noreq), KPRCH_E_CONFIG);
    korvalin_io noget{};
    korvalin_http ok = ext();
    EXPECT_EQ(kpaspnet_bind_http(&noget, &ok), KPRCH_E_CONFIG);
    EXPECT_EQ(kpaspnet_http_for(&io), nullptr);
    // Unbinding what was never bound is no error.
    EXPECT_EQ(kpaspnet_bind_http(&io, nullptr), 0);
    EXPECT_EQ(kpaspnet_http_for(&io), nullptr);
    // A larger record from a newer provider is fine.
    korvalin_http big = ext(64, 1);
    EXPECT_EQ(kpaspnet_bind_http(&io, &big), 0);
}

TEST_F(Registry, BuiltInPairsAreFixed)
{
    korvalin_http h = ext();
    EXPECT_EQ(kpaspnet_bind_http(kpaspnet_io_curl(), &h), 0);
    EXPECT_EQ(kpaspnet_bind_http(kpaspnet_io_fake(), &h), 0);
    EXPECT_EQ(kpaspnet_http_for(kpaspnet_io_curl()), kpaspnet_http_curl());
    EXPECT_EQ(kpaspnet_http_for(kpaspnet_io_fake()), kpaspnet_http_fake());
    korvalin_io curl_copy = *kpaspnet_io_curl();
    EXPECT_EQ(kpaspnet_http_for(&curl_copy), kpaspnet_http_curl());
    kpaspnet_bind_http(kpaspnet_io_curl(), nullptr);
    kpaspnet_bind_http(kpaspnet_io_fake(), nullptr);
}

} // namespace
