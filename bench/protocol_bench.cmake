vigil_bench(protocol_bench SOURCES protocol_bench.cpp DEPS vigil_protocol)
