# Small functions that every folder's CMakeLists.txt uses, so a program, test,
# benchmark or fuzz target is one line that names what it links.

# orvex_family(<name> SOURCES <files...> [DEPS <targets or libraries...>] [INSTALL_LIBS <names...>])
# One family of the library (common/<name>/ or platform/): an OBJECT library
# orvex_<name> that the shared and static libraries gather. DEPS are what this
# family's code needs; they are linked into the libraries too, and only the
# families that name a dependency are compiled against it. INSTALL_LIBS are the
# plain library names (czmq for -lczmq) that users of the installed static
# library must link for those DEPS (CMake package and pkg-config alike).
function(orvex_family name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;INSTALL_LIBS" ${ARGN})
  add_library(orvex_${name} OBJECT ${F_SOURCES})
  target_include_directories(orvex_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(orvex_${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(orvex_${name} PUBLIC Threads::Threads ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVEX_FAMILIES orvex_${name})
  set_property(GLOBAL APPEND PROPERTY ORVEX_FAMILY_DEPS ${F_DEPS})
  set_property(GLOBAL APPEND PROPERTY ORVEX_FAMILY_INSTALL_LIBS ${F_INSTALL_LIBS})
endfunction()

# orvex_install_rpath(<target> <folder below the prefix where the target is installed>)
# An installed program (or the Python module) finds liborvex through a run path relative to itself
# ($ORIGIN/../lib) when the library goes outside the system's own library folders, so an install to
# any prefix, cmake --install --prefix included, runs with no LD_LIBRARY_PATH as long as the
# prefix's folders move together. Into a system folder (/usr, as the Debian packages do) none is
# written: there the loader finds it, and a run path would only shadow the system's search.
function(orvex_install_rpath target dir)
  if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH rel ${CMAKE_INSTALL_PREFIX}/${dir} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "")
  endif()
endfunction()

# orvex_install_configured(<template.in> <folder below the prefix, or absolute> [VARS <build variables...>])
# Installs a file whose text names installed paths (the service unit, the udev rules). It is
# configured when it is installed, for the prefix of that install (cmake --install --prefix and
# DESTDIR included), so it never names a prefix other than the one it lands in:
# @CMAKE_INSTALL_FULL_BINDIR@ (and LIBDIR, DATADIR, LIBEXECDIR) and @ORVEX_INSTALLED_DIR@ (the
# folder the file itself lands in) are that prefix's, VARS are copied from the build.
function(orvex_install_configured template dir)
  cmake_parse_arguments(C "" "" "VARS" ${ARGN})
  get_filename_component(template ${template} ABSOLUTE)
  get_filename_component(name ${template} NAME_WLE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/installed/${name})
  set(code "")
  foreach(v ${C_VARS})
    string(APPEND code "set(${v} [==[${${v}}]==])\n")
  endforeach()
  foreach(d BINDIR LIBDIR DATADIR LIBEXECDIR)
    string(APPEND code "set(CMAKE_INSTALL_FULL_${d} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${d}}\")\n")
  endforeach()
  if(IS_ABSOLUTE "${dir}")
    set(where "${dir}")
  else()
    set(where "\${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  string(APPEND code "set(ORVEX_INSTALLED_DIR \"${where}\")\n"
         "configure_file([==[${template}]==] [==[${out}]==] @ONLY)\n"
         "file(INSTALL [==[${out}]==] DESTINATION \"${where}\")\n")
  install(CODE "${code}")
endfunction()

# orvex_program(<name> SOURCES <files...> [LIBS <libs...>] [INSTALL])
# A program of tools/ or examples/ (or sim/), linked against what LIBS names.
function(orvex_program name)
  cmake_parse_arguments(P "INSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  if(P_INSTALL)
    orvex_install_rpath(${name} ${CMAKE_INSTALL_BINDIR})
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()

# orvex_test(<name> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>] [RESOURCE_LOCK <name>])
# A GoogleTest program on the internal library and the test support library;
# every TEST in it becomes one ctest case. Cases that name the same
# RESOURCE_LOCK never run at the same time (other tests still run beside them).
function(orvex_test name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(T_LOCK "")
  if(T_RESOURCE_LOCK)
    set(T_LOCK RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orvex_test_support orvex_internal orvexsim
                        GTest::gtest GTest::gtest_main ${T_LIBS})
  if(ORVEX_SANITIZE STREQUAL "thread")
    # libzmq is not instrumented; scripts/tsan.supp says why its reports are set aside.
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_LOCK}
      ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1")
  else()
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_LOCK})
  endif()
endfunction()

# orvex_bench(<name> SOURCES <files...> [LIBS <libs...>])
# A Google Benchmark program; its baseline lives in the same binary.
function(orvex_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE orvex_test_support orvex_internal orvexsim benchmark::benchmark ${B_LIBS})
endfunction()

# orvex_fuzzer(<name> SOURCES <files...> [LIBS <libs...>])
# A libFuzzer target (built with clang by scripts/test fuzz).
function(orvex_fuzzer name)
  cmake_parse_arguments(Z "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE orvex_internal orvexsim -fsanitize=fuzzer ${Z_LIBS})
endfunction()

# orvex_each(<function> <dir> <suffix> [LIBS ...]): one target per <dir>/**/*<suffix>.cpp,
# named after the file, for the folders whose programs need nothing special.
function(orvex_each fn dir suffix)
  cmake_parse_arguments(E "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*${suffix}.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST E_EXCLUDE)
      continue()
    endif()
    cmake_language(CALL ${fn} ${name} SOURCES ${src} LIBS ${E_LIBS})
  endforeach()
endfunction()
