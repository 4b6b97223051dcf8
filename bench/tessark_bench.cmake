if(TARGET tessark_stdlib)
  vigil_bench(tessark_bench SOURCES tessark_bench.cpp DEPS tessark_stdlib)
endif()
