# The Objective-C class, built when an Objective-C++ compiler and Foundation are found: on
# macOS with ARC against Foundation, elsewhere with GNUstep Base.
include(CheckLanguage)
if(NOT APPLE AND NOT CMAKE_OBJCXX_COMPILER AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GNUstep Base is built for GCC's Objective-C runtime: use the same compiler (gobjc++).
  set(CMAKE_OBJCXX_COMPILER ${CMAKE_CXX_COMPILER})
endif()
check_language(OBJCXX)
set(KESTROVE_COCOA_DEFAULT OFF)
if(CMAKE_OBJCXX_COMPILER)
  enable_language(OBJCXX)
  if(APPLE)
    set(KESTROVE_COCOA_DEFAULT ON)
  else()
    find_program(GNUSTEP_CONFIG gnustep-config)
    if(GNUSTEP_CONFIG AND CMAKE_OBJCXX_COMPILER_ID STREQUAL "GNU")
      set(KESTROVE_COCOA_DEFAULT ON)
    endif()
  endif()
endif()
option(KESTROVE_BUILD_COCOA "Build the Objective-C class KestroveWriter" ${KESTROVE_COCOA_DEFAULT})

if(KESTROVE_BUILD_COCOA)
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
    target_link_libraries(kestrove_cocoa PUBLIC "-framework Foundation")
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
    target_include_directories(kestrove_cocoa SYSTEM PUBLIC ${existing_includes})
    target_compile_options(kestrove_cocoa PUBLIC ${objc_flags})
    target_link_libraries(kestrove_cocoa PUBLIC ${base_libs})
  endif()
  install(TARGETS kestrove_cocoa EXPORT KestroveTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cocoa/KestroveWriter.h ${PROJECT_SOURCE_DIR}/cocoa/KestroveCompat.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Kestrove)
endif()
