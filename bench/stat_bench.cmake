vigil_bench(stat_bench SOURCES stat_bench.cpp DEPS vigil_stat)
