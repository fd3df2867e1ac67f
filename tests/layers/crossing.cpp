// Compiled by the layers_refuse_crossing tests inside one layer's include folders, asking for the
// header of a layer it may not use: each such build must fail because the header cannot be found.
#include PROBE_HEADER

int kp_crossing_probe;
