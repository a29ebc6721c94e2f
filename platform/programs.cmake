# The stand-in programs and the updater's bundle resources.
#
# UPDATER_RESOURCES_DIR (a global property and a cache variable) is the
# resources folder of the updater in the build tree,
# ${CMAKE_BINARY_DIR}/updater/Resources, i.e. "Resources" beside the updater
# executable, which is where the platform layer looks (BundleResources.h).
# It holds:
#   com.Tolmera.InstallHelper   the install helper (blessed from here)
#   InstallHelper-Info.plist    its Info.plist, whose bundle version is the
#                               helper's version
#   bin/hdiutil, bin/installer, bin/open, bin/umount   the stand-in tools
# Depend on the target `updater_resources` to have it filled; programs that
# are not beside it (tests) set TOLMERA_RESOURCES_DIR to this folder.
set(UPDATER_RESOURCES_DIR ${CMAKE_BINARY_DIR}/updater/Resources CACHE INTERNAL "The updater's bundle resources folder")
set_property(GLOBAL PROPERTY UPDATER_RESOURCES_DIR ${UPDATER_RESOURCES_DIR})

function(updater_standin name output_dir output_name)
  add_executable(${name} ${ARGN})
  updater_target_defaults(${name})
  target_link_libraries(${name} PRIVATE platform Boost::filesystem)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${output_dir}
    OUTPUT_NAME ${output_name})
endfunction()

updater_standin(standin_install_helper ${UPDATER_RESOURCES_DIR} com.Tolmera.InstallHelper
  ${CMAKE_CURRENT_SOURCE_DIR}/programs/InstallHelperMain.cpp)
updater_standin(standin_hdiutil ${UPDATER_RESOURCES_DIR}/bin hdiutil
  ${CMAKE_CURRENT_SOURCE_DIR}/programs/DiskImageToolMain.cpp)
updater_standin(standin_installer ${UPDATER_RESOURCES_DIR}/bin installer
  ${CMAKE_CURRENT_SOURCE_DIR}/programs/PackageInstallerMain.cpp)
updater_standin(standin_open ${UPDATER_RESOURCES_DIR}/bin open
  ${CMAKE_CURRENT_SOURCE_DIR}/programs/OpenerMain.cpp)
updater_standin(standin_umount ${UPDATER_RESOURCES_DIR}/bin umount
  ${CMAKE_CURRENT_SOURCE_DIR}/programs/UnmountMain.cpp)

add_custom_command(
  OUTPUT ${UPDATER_RESOURCES_DIR}/InstallHelper-Info.plist
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UPDATER_RESOURCES_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${CMAKE_CURRENT_SOURCE_DIR}/programs/InstallHelper-Info.plist
          ${UPDATER_RESOURCES_DIR}/InstallHelper-Info.plist
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/programs/InstallHelper-Info.plist)

add_custom_target(updater_resources ALL
  DEPENDS ${UPDATER_RESOURCES_DIR}/InstallHelper-Info.plist)
add_dependencies(updater_resources
  standin_install_helper standin_hdiutil standin_installer standin_open standin_umount)
