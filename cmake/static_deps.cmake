# How the program links its libraries. The system helper is started afresh
# for every request (one process per connection), so what the dynamic loader
# does before main is paid per request (bench/helper.sh): loading each shared
# library, relocating it and binding its symbols. Built with ORVANE_STATIC_DEPS
# (the default outside the sanitizer and fuzz builds), only glibc stays
# shared; the third-party libraries come from their Debian static archives,
# and the program links libstdc++ and libgcc in and packs the relative
# relocations that remain.
#
# The cost: a security fix to one of these libraries reaches the appliance
# with the next build of the program, not with the Debian package.
if(CMAKE_BUILD_TYPE MATCHES "^(Sanitize|Fuzz)$")
  set(orvane_static_default OFF)
else()
  set(orvane_static_default ON)
endif()
option(ORVANE_STATIC_DEPS "link the third-party libraries, libstdc++ and libgcc statically" ${orvane_static_default})

# {fmt}'s compiled part is always ours (internal/base/fmt_impl.cpp): Debian
# ships it only as a shared library.
add_library(orvane_fmt STATIC ${CMAKE_SOURCE_DIR}/internal/base/fmt_impl.cpp)
add_library(fmt::fmt ALIAS orvane_fmt)

# A position-independent executable loads its own code and data at a random
# address. Off, the loader no longer relocates the ~28000 pointers of the
# program's data tables (most of them OpenSSL's), about 110 fewer page faults
# per helper start; kept on by default, since the same program is also the
# network-facing service and would lose that randomisation.
option(ORVANE_PIE "build the program as a position-independent executable" ON)
# What the program's own link adds (cmd/orvane-nvr); test and benchmark
# programs link the shared C++ libraries of GoogleTest and Google Benchmark,
# which need the shared libstdc++.
set(ORVANE_PROGRAM_LINK_OPTIONS "")
if(NOT ORVANE_PIE)
  list(APPEND ORVANE_PROGRAM_LINK_OPTIONS -no-pie)
endif()

if(NOT ORVANE_STATIC_DEPS)
  return()
endif()

# A static archive for an imported library target, with what the archive
# itself needs at link time (a shared library brings that along itself).
function(orvane_use_static_archive target archive)
  find_library(orvane_static_${archive} NAMES ${archive} REQUIRED NO_CACHE)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${orvane_static_${archive}};${ARGN}")
  else()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${orvane_static_${archive}}")
    if(configs)
      foreach(config IN LISTS configs)
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${orvane_static_${archive}}")
      endforeach()
    endif()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

orvane_use_static_archive(OpenSSL::Crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
orvane_use_static_archive(OpenSSL::SSL libssl.a OpenSSL::Crypto)
orvane_use_static_archive(SQLite::SQLite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_LINK_LIBRARIES pugixml::static)
orvane_use_static_archive(PkgConfig::ARGON2 libargon2.a Threads::Threads)
orvane_use_static_archive(PkgConfig::PCRE2 libpcre2-8.a)

list(APPEND ORVANE_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc -Wl,-O1)
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ORVANE_LINKER_PACKS_RELOCS)
if(ORVANE_LINKER_PACKS_RELOCS)
  list(APPEND ORVANE_PROGRAM_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()
