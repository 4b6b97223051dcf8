vigil_bench(l7prot_bench SOURCES l7prot_bench.cpp DEPS vigil_l7prot)
