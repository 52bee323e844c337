# Every outside library is found here once and offered as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

if(QEN_BENCH AND NOT QEN_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# Standalone asio: header-only, used with C++20 coroutines. asio picks aligned_alloc
# only when a libstdc++ header came before its own, so two files could allocate and
# free one block in different ways; one way for every file.
add_library(qen_asio INTERFACE)
target_compile_definitions(qen_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(qen_asio INTERFACE Threads::Threads)

find_program(NODE_EXECUTABLE node)
find_program(VALGRIND_EXECUTABLE valgrind)
