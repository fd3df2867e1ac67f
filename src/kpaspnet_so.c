/* The shared object is assembled from the library's static archive; this unit only gives the target a
 * source of its own. */
typedef int kpaspnet_so_unit;
