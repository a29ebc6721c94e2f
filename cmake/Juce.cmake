# JUCE's five GUI modules from Debian's module sources, built once as one
# static library that the application and its tests share.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)

set(JUCE_MODULES_DIR /usr/share/juce/modules CACHE PATH "Folder of the JUCE module sources")
if(NOT EXISTS ${JUCE_MODULES_DIR}/juce_core/juce_core.h)
  message(FATAL_ERROR "JUCE module sources not found in ${JUCE_MODULES_DIR} (apt-get install juce-modules-source-data)")
endif()

set(UPDATER_JUCE_MODULES juce_core juce_events juce_graphics juce_data_structures juce_gui_basics)

set(_juce_sources)
foreach(m ${UPDATER_JUCE_MODULES})
  list(APPEND _juce_sources ${JUCE_MODULES_DIR}/${m}/${m}.cpp)
endforeach()

add_library(juce_gui STATIC ${_juce_sources})
target_include_directories(juce_gui SYSTEM PUBLIC ${JUCE_MODULES_DIR})
target_compile_definitions(juce_gui PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=1
  JUCE_MODULE_AVAILABLE_juce_core=1
  JUCE_MODULE_AVAILABLE_juce_events=1
  JUCE_MODULE_AVAILABLE_juce_graphics=1
  JUCE_MODULE_AVAILABLE_juce_data_structures=1
  JUCE_MODULE_AVAILABLE_juce_gui_basics=1
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_USE_XSHM=1
  $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
  $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>
)
# Third-party sources: build them quietly and without our warning set.
target_compile_options(juce_gui PRIVATE -w)
target_link_libraries(juce_gui PUBLIC
  PkgConfig::FREETYPE PNG::PNG JPEG::JPEG ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt)
