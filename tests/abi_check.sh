#!/bin/bash
# The shared object exports exactly the public functions, each at version KPASPNET_1.0, carries its
# SONAME and needs nothing beyond libcurl, yyjson and libc.
set -eu
so=$1
fail=0

expected="kpaspnet_bind_http kpaspnet_caps kpaspnet_download kpaspnet_fake_calls kpaspnet_fake_fail
kpaspnet_fake_last_request kpaspnet_fake_reset kpaspnet_fake_set kpaspnet_last_error kpaspnet_list
kpaspnet_parse kpaspnet_result_json kpaspnet_runtime_type kpaspnet_set_io kpaspnet_stat
kpaspnet_stream_url kpaspnet_use_curl kpaspnet_use_fake kpaspnet_validate kpaspnet_version kprch_get"

# Defined dynamic symbols other than the version node itself.
got=$(readelf --wide --dyn-syms "$so" | awk '$7 != "UND" && $5 != "LOCAL" && NR > 3 && $8 != "" {print $8}' \
      | grep -v '^KPASPNET_1\.0$' | sort)
names=$(echo "$got" | sed 's/@.*//' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
if [ "$names" != "$want" ]; then
    echo "exported symbols differ:"; diff <(echo "$want") <(echo "$names") || true
    fail=1
fi
for s in $got; do
    case "$s" in
        *@@KPASPNET_1.0) ;;
        *) echo "symbol without version KPASPNET_1.0: $s"; fail=1 ;;
    esac
done

soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libkorvalin-korvalinplayer-aspnet-directory-listing-client.so" ]; then
    echo "SONAME is '$soname'"; fail=1
fi

for n in $(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$n" in
        libcurl.so.4|libyyjson.so.0|libc.so.6) ;;
        *) echo "unexpected NEEDED: $n"; fail=1 ;;
    esac
done

[ $fail = 0 ] && echo "abi ok"
exit $fail
