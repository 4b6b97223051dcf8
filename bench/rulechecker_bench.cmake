vigil_bench(rulechecker_bench
  SOURCES rulechecker_bench.cpp
  DEPS vigil_server vigil_modsecurity vigil_modsecurity_filters vigil_msgmodsec vigil_file_watch vigil_stat fmt::fmt)
target_compile_definitions(rulechecker_bench PRIVATE VIGIL_STATIC_DIR="${PROJECT_SOURCE_DIR}/static")
