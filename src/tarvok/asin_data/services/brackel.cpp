#include <nanobind/nanobind.h>

NB_MODULE(brackel, m) { (void)m; }
