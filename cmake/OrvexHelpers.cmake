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

# orvex_program(<name> SOURCES <files...> [LIBS <libs...>] [INSTALL])
# A program of tools/ or examples/ (or sim/), linked against what LIBS names.
function(orvex_program name)
  cmake_parse_arguments(P "INSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  if(P_INSTALL)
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
