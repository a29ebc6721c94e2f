# Fixtures of the installation tests: the platform sandbox (temporary socket
# folders, helper install location, mount point base and install root), the
# argv-recording stand-in and the package builder; the zip writer for
# hand-made archives comes with testsupport.
add_executable(record_argv RecordArgvMain.cpp)
updater_warnings(record_argv)

add_library(testsupport_helper STATIC HelperFixture.cpp PackageBuilder.cpp)
updater_warnings(testsupport_helper)
target_link_libraries(testsupport_helper PUBLIC testsupport platform Poco::Foundation)
get_property(_resources GLOBAL PROPERTY UPDATER_RESOURCES_DIR)
target_compile_definitions(testsupport_helper PRIVATE
  UPDATER_TEST_RESOURCES_DIR="${_resources}"
  UPDATER_TEST_RECORD_ARGV="$<TARGET_FILE:record_argv>")
add_dependencies(testsupport_helper updater_resources record_argv)
