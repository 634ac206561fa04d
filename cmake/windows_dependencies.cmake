# The libraries of the Windows build, under the names the Linux build's packages give them.
# Header-only libraries come from Debian's own headers, through a folder that holds only them
# (never the build machine's whole include folder, whose C library headers are Linux's);
# the others from the prefix that scripts/windows-deps fills.
set(ORVO_HEADERS_ONLY ${CMAKE_BINARY_DIR}/debian-headers)
foreach(dir nlohmann boost spdlog fmt toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${ORVO_HEADERS_ONLY})
  file(CREATE_LINK /usr/include/${dir} ${ORVO_HEADERS_ONLY}/${dir} SYMBOLIC)
endforeach()

function(orvo_interface name)
  cmake_parse_arguments(arg "" "" "DEFINITIONS;LIBRARIES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE ${ORVO_HEADERS_ONLY}
                             ${ORVO_WINDOWS_DEPS}/include)
  target_compile_definitions(${name} INTERFACE ${arg_DEFINITIONS})
  target_link_libraries(${name} INTERFACE ${arg_LIBRARIES})
endfunction()

function(orvo_static_library var name)
  find_library(${var} NAMES ${name} PATHS ${ORVO_WINDOWS_DEPS}/lib NO_DEFAULT_PATH REQUIRED)
endfunction()

orvo_interface(nlohmann_json::nlohmann_json)
orvo_interface(fmt::fmt DEFINITIONS FMT_HEADER_ONLY)
# Debian's spdlog is set up for an external fmt; header-only here, with fmt header-only too.
orvo_interface(spdlog::spdlog DEFINITIONS SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)
orvo_interface(PkgConfig::TOMLPP DEFINITIONS TOML_HEADER_ONLY=1)
orvo_interface(Boost::headers DEFINITIONS _WIN32_WINNT=0x0A00 LIBRARIES ws2_32 mswsock)

orvo_static_library(ORVO_SODIUM_LIB sodium)
orvo_interface(PkgConfig::SODIUM DEFINITIONS SODIUM_STATIC LIBRARIES ${ORVO_SODIUM_LIB})
orvo_static_library(ORVO_MD4C_LIB md4c)
orvo_interface(PkgConfig::MD4C LIBRARIES ${ORVO_MD4C_LIB})
orvo_static_library(ORVO_ZSTD_LIB zstd)
orvo_interface(PkgConfig::ZSTD LIBRARIES ${ORVO_ZSTD_LIB})
orvo_static_library(ORVO_CURL_LIB curl)
orvo_interface(CURL::libcurl DEFINITIONS CURL_STATICLIB
               LIBRARIES ${ORVO_CURL_LIB} ws2_32 crypt32 bcrypt secur32 advapi32)

find_package(Threads REQUIRED)
