vigil_bench(store_bench SOURCES store_bench.cpp DEPS vigil_modsecurity_store)
