vigil_bench(splash_bench SOURCES splash_bench.cpp
            DEPS vigil_splash vigil_captcha_defender vigil_cnotifier)
target_compile_definitions(splash_bench PRIVATE VIGIL_STATIC_DIR="${PROJECT_SOURCE_DIR}/static")
