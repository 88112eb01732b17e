# Precompiled headers for the tests and the larger Qt targets. A test unit
# spends a good part of its time parsing GoogleTest, nlohmann/json and the
# standard library, a Qt unit parsing Qt; the libraries' units mostly
# optimise, and a header set costs a light unit more than it saves.
#
# tiderun_strict() records our targets; tiderun_precompile_headers(), called
# at the end of the top level once every target has its libraries, gives
#   each test not on Qt:           one shared set, compiled once by
#                                  tiderun_pch_test with the tests' flags;
#   each Qt target of 5+ units:    a set of its own. Qt's targets build with
#                                  -fPIC and their own Qt definitions, and
#                                  GCC refuses a header compiled with other
#                                  ones (-Winvalid-pch, an error with -Werror).
# Only system headers go in, so editing one of ours never rebuilds a set.
option(TIDERUN_PCH "Precompile the common headers of the tests and the Qt targets" ON)

set(TIDERUN_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <string_view> <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(TIDERUN_PCH_QT
  <QCoreApplication> <QDir> <QFile> <QFileInfo> <QObject> <QPointer> <QSettings> <QString>
  <QStringList> <QThread> <QThreadPool> <QTimer> <QUrl>)
set(TIDERUN_PCH_QT_WIDGETS <QApplication> <QGuiApplication> <QScreen> <QVBoxLayout> <QWidget>)

# GCC 12 reports some of its false -Warray-bounds (a std::string copy in
# char_traits.h) in inlined library code when the library comes from a
# precompiled header; parsed from the header itself, the same code is exempt
# as a system header. Units with such a report parse their headers
# themselves. Matched by file name, so a file keeps its place here when it
# moves to another folder.
set(TIDERUN_PCH_SKIP envelope_scan_test.cpp input_test.cpp)

# Whether a target reaches a library whose name matches PATTERN through the
# libraries it links.
function(tiderun_reaches target pattern out)
  set(found OFF)
  set(todo ${target})
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t MATCHES "${pattern}")
      set(found ON)
      break()
    endif()
    # Imported targets of other folders are not visible here; only ours matter.
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS libs ilibs)
      if(l)
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tiderun_precompile_headers)
  if(NOT TIDERUN_PCH)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TIDERUN_STRICT_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(is_test ${target} TIDERUN_TEST)
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources units)
    tiderun_reaches(${target} "^Qt6::" qt)
    if(qt AND units GREATER_EQUAL 5)
      set(headers ${TIDERUN_PCH_STD} ${TIDERUN_PCH_QT})
      tiderun_reaches(${target} "^Qt6::Widgets$" widgets)
      if(widgets)
        list(APPEND headers ${TIDERUN_PCH_QT_WIDGETS})
      endif()
      if(is_test)
        list(APPEND headers <gtest/gtest.h>)
      endif()
      target_precompile_headers(${target} PRIVATE ${headers})
    elseif(is_test AND NOT qt)
      if(NOT TARGET tiderun_pch_test)
        add_library(tiderun_pch_test OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
        target_link_libraries(tiderun_pch_test PRIVATE nlohmann_json::nlohmann_json Threads::Threads
          GTest::gtest)
        target_precompile_headers(tiderun_pch_test PRIVATE ${TIDERUN_PCH_STD} <gtest/gtest.h>)
        tiderun_test_options(tiderun_pch_test)
        tiderun_strict_flags(tiderun_pch_test)
      endif()
      target_precompile_headers(${target} REUSE_FROM tiderun_pch_test)
    else()
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(GET source FILENAME name)
      if(name IN_LIST TIDERUN_PCH_SKIP)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()
