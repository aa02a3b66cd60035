# Every dependency is a Debian package; nothing is vendored.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)

add_library(korvel_thirdparty_core INTERFACE)
target_link_libraries(korvel_thirdparty_core INTERFACE
  Boost::headers Threads::Threads OpenSSL::Crypto nlohmann_json::nlohmann_json ICU::uc ICU::i18n ICU::data)
target_compile_definitions(korvel_thirdparty_core INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)
add_library(korvel::thirdparty_core ALIAS korvel_thirdparty_core)

add_library(korvel_thirdparty_net INTERFACE)
target_link_libraries(korvel_thirdparty_net INTERFACE korvel_thirdparty_core OpenSSL::SSL PkgConfig::NGHTTP2)
add_library(korvel::thirdparty_net ALIAS korvel_thirdparty_net)

add_library(korvel_thirdparty_db INTERFACE)
# libpq's headers only: the library is loaded when the program first talks to PostgreSQL
# (src/db/drivers/libpq_loader.cpp), so a SQLite server never maps it and what it pulls in.
target_include_directories(korvel_thirdparty_db SYSTEM INTERFACE ${PostgreSQL_INCLUDE_DIRS})
target_link_libraries(korvel_thirdparty_db INTERFACE korvel_thirdparty_core SQLite::SQLite3 ${CMAKE_DL_LIBS})
add_library(korvel::thirdparty_db ALIAS korvel_thirdparty_db)

add_library(korvel_thirdparty_security INTERFACE)
target_link_libraries(korvel_thirdparty_security INTERFACE korvel_thirdparty_core PkgConfig::ARGON2)
add_library(korvel::thirdparty_security ALIAS korvel_thirdparty_security)

add_library(korvel_thirdparty_cli INTERFACE)
target_include_directories(korvel_thirdparty_cli SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
target_link_libraries(korvel_thirdparty_cli INTERFACE korvel_thirdparty_net)
add_library(korvel::thirdparty_cli ALIAS korvel_thirdparty_cli)
