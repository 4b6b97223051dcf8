vigil_bench(crs_bench SOURCES crs_bench.cpp DEPS tessark_stdlib tessark vigil_modsecurity_store)
