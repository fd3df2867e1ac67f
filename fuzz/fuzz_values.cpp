// libFuzzer target: the size and date readers, the unit and Go-time rewriters before them, and the text
// decoders they sit beside.
//
// Input layout: [0] the date order (mod 5), then the text; the text is handed over without a NUL.
#include "fuzz_check.h"
#include "listing_parse.h"
#include "values/values.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// 9999-12-31T23:59:59Z in milliseconds: the latest time the date reader gives.
constexpr long long kLatestMs = 253402300799000LL;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int order = data[0] % 5;
    const char *s = (const char *)data + 1;
    size_t n = size - 1;

    long long sz = kpdlp_parse_size(s, n);
    check(sz >= -1);
    long long t = kpdlp_parse_date(s, n, order);
    check(t == -1 || (t >= 0 && t <= kLatestMs && t % 1000 == 0));
    // Only numeric year-last dates depend on the order, and only DMY and MDY read them.
    long long dmy = kpdlp_parse_date(s, n, KPDLP_DATE_DMY), mdy = kpdlp_parse_date(s, n, KPDLP_DATE_MDY);
    long long none = kpdlp_parse_date(s, n, KPDLP_DATE_NONE);
    check(order == KPDLP_DATE_DMY ? t == dmy : order == KPDLP_DATE_MDY ? t == mdy : t == none);
    if (none != -1)
        check(dmy == none && mdy == none);

    // A unit-stripped size is a view inside the text; a rewritten Go time is no longer than the text
    // and fits its buffer.
    size_t un = n;
    const char *u = kpdlp::exact_bytes_text(s, &un);
    check(u >= s && u + un <= s + n);
    char buf[64];
    size_t gn = n;
    const char *g = kpdlp::go_time_text(s, &gn, buf, sizeof buf);
    check(g == s ? gn == n : (g == buf && gn <= n && gn < sizeof buf && buf[gn] == 0));

    int bad = -1;
    char *h = kpdlp_html_decode(s, n, &bad);
    check(bad == 0 || bad == 1);
    free(h);
    char *pd = kpdlp_pct_decode(s, n);
    free(pd);
    check(kpdlp_utf8_valid(s, n) == 0 || kpdlp_utf8_valid(s, n) == 1);
    return 0;
}
