vigil_bench(uam_bench SOURCES uam_bench.cpp DEPS vigil_uam vigil_uamclient vigil_stat vigil_logging)
