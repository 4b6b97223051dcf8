vigil_bench(server_bench
  SOURCES server_bench.cpp
  DEPS vigil_server vigil_pipeline vigil_msgmodsec vigil_protocol)
target_compile_definitions(server_bench PRIVATE VIGIL_STATIC_DIR="${PROJECT_SOURCE_DIR}/static")
