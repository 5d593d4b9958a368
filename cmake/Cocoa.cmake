# The Objective-C class, built against Foundation on macOS (with ARC) and against GNUstep Base
# elsewhere. KESTROVE_BUILD_COCOA is AUTO (build it when the machine can), ON (fail the
# configure step when it cannot) or OFF.
if(PROJECT_IS_TOP_LEVEL)
  set(kestrove_cocoa_default AUTO)
else()
  set(kestrove_cocoa_default OFF)
endif()
set(KESTROVE_BUILD_COCOA ${kestrove_cocoa_default} CACHE STRING "Build the Objective-C class KestroveWriter: AUTO, ON or OFF")
set_property(CACHE KESTROVE_BUILD_COCOA PROPERTY STRINGS AUTO ON OFF)

# Compiles SOURCE with COMPILER as Objective-C++ and sets OUT to TRUE when that works. Nothing
# is assumed from the compiler's name: a g++ without gobjc++ fails here, as it would later.
function(kestrove_try_objcxx compiler source flags out)
  set(dir "${PROJECT_BINARY_DIR}/CMakeFiles/KestroveCocoaProbe")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/probe.mm" "${source}")
  execute_process(COMMAND ${compiler} -x objective-c++ ${flags} -c "${dir}/probe.mm"
                          -o "${dir}/probe.o"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Sets KESTROVE_COCOA_MISSING to what the machine lacks, or to the empty string when the class
# can be built; on success CMAKE_OBJCXX_COMPILER names the compiler to use.
function(kestrove_detect_cocoa)
  set(missing "")
  if(APPLE)
    include(CheckLanguage)
    check_language(OBJCXX)
    if(NOT CMAKE_OBJCXX_COMPILER)
      set(missing "no Objective-C++ compiler")
    endif()
  else()
    # GNUstep Base is built for GCC's Objective-C runtime, so the compiler is GCC's (gobjc++),
    # by default the same driver as the C++ compiler.
    set(candidate "${CMAKE_OBJCXX_COMPILER}")
    if(NOT candidate AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set(candidate "${CMAKE_CXX_COMPILER}")
    endif()
    if(candidate)
      kestrove_try_objcxx("${candidate}"
        "@interface KestroveProbe\n@end\n@implementation KestroveProbe\n@end\nint main() { return 0; }\n"
        "" compiles)
    endif()
    if(NOT candidate OR NOT compiles)
      set(missing "no Objective-C++ compiler")
    else()
      find_program(GNUSTEP_CONFIG gnustep-config)
      set(base_found FALSE)
      if(GNUSTEP_CONFIG)
        execute_process(COMMAND ${GNUSTEP_CONFIG} --objc-flags OUTPUT_VARIABLE objc_flags
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        separate_arguments(objc_flags UNIX_COMMAND "${objc_flags}")
        kestrove_try_objcxx("${candidate}"
          "#import <Foundation/Foundation.h>\nint main() { return [NSObject class] != nil ? 0 : 1; }\n"
          "${objc_flags}" base_found)
      endif()
      if(NOT base_found)
        set(missing "no GNUstep Base")
      else()
        set(CMAKE_OBJCXX_COMPILER "${candidate}" CACHE FILEPATH "Objective-C++ compiler" FORCE)
      endif()
    endif()
  endif()
  set(KESTROVE_COCOA_MISSING "${missing}" PARENT_SCOPE)
endfunction()

set(KESTROVE_COCOA_ENABLED OFF)
if(KESTROVE_BUILD_COCOA STREQUAL "AUTO" OR KESTROVE_BUILD_COCOA)
  kestrove_detect_cocoa()
  if(KESTROVE_COCOA_MISSING STREQUAL "")
    set(KESTROVE_COCOA_ENABLED ON)
    message(STATUS "Objective-C class: on")
  elseif(KESTROVE_BUILD_COCOA STREQUAL "AUTO")
    message(STATUS "Objective-C class: off (${KESTROVE_COCOA_MISSING})")
  else()
    message(FATAL_ERROR "KESTROVE_BUILD_COCOA is ON, but the Objective-C class cannot be built "
      "here: ${KESTROVE_COCOA_MISSING}. Install gobjc++ and libgnustep-base-dev, or configure "
      "with -DKESTROVE_BUILD_COCOA=OFF.")
  endif()
else()
  message(STATUS "Objective-C class: off (KESTROVE_BUILD_COCOA=OFF)")
endif()

if(KESTROVE_COCOA_ENABLED)
  enable_language(OBJCXX)
  add_library(kestrove_cocoa SHARED ${PROJECT_SOURCE_DIR}/cocoa/KestroveWriter.mm)
  # Linked as C++ so that the library gets its soname like the main library.
  set_target_properties(kestrove_cocoa PROPERTIES LINKER_LANGUAGE CXX VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(kestrove_cocoa PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/cocoa>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/Kestrove>)
  target_link_libraries(kestrove_cocoa PUBLIC kestrove)
  if(APPLE)
    target_compile_options(kestrove_cocoa PRIVATE -fobjc-arc)
    target_link_libraries(kestrove_cocoa PRIVATE "-framework Foundation")
  else()
    execute_process(COMMAND ${GNUSTEP_CONFIG} --objc-flags OUTPUT_VARIABLE objc_flags
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${GNUSTEP_CONFIG} --base-libs OUTPUT_VARIABLE base_libs
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(objc_flags UNIX_COMMAND "${objc_flags}")
    separate_arguments(base_libs UNIX_COMMAND "${base_libs}")
    # Keep what defines the platform; our own warning and optimisation flags stay in force,
    # and GNUstep's headers count as system headers so that its warnings are not ours.
    set(gnustep_includes ${objc_flags})
    list(FILTER gnustep_includes INCLUDE REGEX "^-I")
    list(TRANSFORM gnustep_includes REPLACE "^-I" "")
    set(existing_includes "")
    foreach(dir IN LISTS gnustep_includes)
      if(IS_ABSOLUTE "${dir}" AND IS_DIRECTORY "${dir}")
        list(APPEND existing_includes "${dir}")
      endif()
    endforeach()
    list(FILTER objc_flags INCLUDE REGEX "^-(D|f)")
    # GNUstep's flags are this machine's: the library and the tests built here use them, but
    # the installed package does not hand them on (a consumer takes its own gnustep-config's).
    target_include_directories(kestrove_cocoa SYSTEM PUBLIC "$<BUILD_INTERFACE:${existing_includes}>")
    target_compile_options(kestrove_cocoa PUBLIC "$<BUILD_INTERFACE:${objc_flags}>")
    target_link_libraries(kestrove_cocoa PRIVATE ${base_libs} INTERFACE "$<BUILD_INTERFACE:${base_libs}>")
  endif()
  set_target_properties(kestrove_cocoa PROPERTIES INSTALL_RPATH "$ORIGIN")  # libkestrove beside it
  if(KESTROVE_INSTALL)
    install(TARGETS kestrove_cocoa EXPORT KestroveTargets
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/cocoa/KestroveWriter.h ${PROJECT_SOURCE_DIR}/cocoa/KestroveCompat.h
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Kestrove)
  endif()
endif()
