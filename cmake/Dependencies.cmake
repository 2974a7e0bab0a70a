# Libraries from the system's packages (scripts/lib.sh installs them).
find_package(Threads REQUIRED)

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The cross-build takes the header-only libraries from the build machine,
  # through a directory that links to just them: /usr/include itself would put
  # glibc's headers before MinGW's.
  set(VELARION_HOST_INCLUDE_DIR /usr/include CACHE PATH
      "Where the cross-build finds asio, nlohmann/json, {fmt} and tl::expected")
  set(cross_include_dir ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${cross_include_dir})
  foreach(entry asio.hpp asio nlohmann fmt tl)
    if(NOT EXISTS ${VELARION_HOST_INCLUDE_DIR}/${entry})
      message(FATAL_ERROR "${VELARION_HOST_INCLUDE_DIR}/${entry} is missing")
    endif()
    file(CREATE_LINK ${VELARION_HOST_INCLUDE_DIR}/${entry} ${cross_include_dir}/${entry} SYMBOLIC)
  endforeach()

  foreach(target fmt_headers nlohmann_json::nlohmann_json tl::expected)
    add_library(${target} INTERFACE IMPORTED)
    target_include_directories(${target} SYSTEM INTERFACE ${cross_include_dir})
  endforeach()
  set(ASIO_INCLUDE_DIR ${cross_include_dir})

  # libgcrypt for the update installer, static from libgcrypt-mingw-w64-dev.
  set(saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  find_library(VELARION_GCRYPT_LIBRARY gcrypt REQUIRED)
  find_library(VELARION_GPG_ERROR_LIBRARY gpg-error REQUIRED)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${saved_suffixes})
  add_library(gcrypt::gcrypt INTERFACE IMPORTED)
  target_link_libraries(gcrypt::gcrypt INTERFACE ${VELARION_GCRYPT_LIBRARY}
                                                 ${VELARION_GPG_ERROR_LIBRARY} ws2_32)
else()
  find_path(VELARION_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
  add_library(fmt_headers INTERFACE IMPORTED)
  target_include_directories(fmt_headers SYSTEM INTERFACE ${VELARION_FMT_INCLUDE_DIR})
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(tl-expected REQUIRED)
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

  # libgcrypt for the update installer, from libgcrypt20-dev: linked in
  # statically, as loading it and libgpg-error as shared libraries would add
  # 0.3 to 0.5 ms to every start of the program (bench/README.md, Start-up).
  find_path(VELARION_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  set(saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  find_library(VELARION_GCRYPT_STATIC_LIBRARY gcrypt REQUIRED)
  find_library(VELARION_GPG_ERROR_STATIC_LIBRARY gpg-error REQUIRED)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${saved_suffixes})
  add_library(gcrypt::gcrypt INTERFACE IMPORTED)
  target_include_directories(gcrypt::gcrypt SYSTEM INTERFACE ${VELARION_GCRYPT_INCLUDE_DIR})
  target_link_libraries(gcrypt::gcrypt INTERFACE ${VELARION_GCRYPT_STATIC_LIBRARY}
                                                 ${VELARION_GPG_ERROR_STATIC_LIBRARY})

  # The update installer's HTTPS client, libcurl: only its headers
  # (libcurl4-openssl-dev) at build time. The library itself (libcurl4) is
  # loaded at the first download, so that the program's start does not pay for
  # it and its thirty-odd dependencies.
  find_path(VELARION_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
  add_library(curl_headers INTERFACE)
  target_include_directories(curl_headers SYSTEM INTERFACE ${VELARION_CURL_INCLUDE_DIR})
  target_link_libraries(curl_headers INTERFACE ${CMAKE_DL_LIBS})
endif()

# {fmt}: its headers from the system's package, its compiled part built here
# once (the package's shared library is not used: the program links its
# libraries in, and the cross-build has none).
add_library(project_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_compiled.cpp)
target_link_libraries(project_fmt PUBLIC fmt_headers PRIVATE project_settings)

add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# The servers are C++20 coroutines, which every compiler of the project has;
# asio 1.22 looks for clang's in libc++ alone (libstdc++ has them too), so
# it is told.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT=1)
target_link_libraries(asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(asio INTERFACE ws2_32 mswsock)
endif()
