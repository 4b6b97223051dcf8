vigil_bench(server_bench
  SOURCES server_bench.cpp
  DEPS vigil_server vigil_msgmodsec vigil_protocol)
