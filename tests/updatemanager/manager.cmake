# The update manager's suites. They all use the fixed download folder
# "/tmp/Tolmera", so they hold its lock and never run at the same time as
# another suite that does.
updater_add_test(manager_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ManagerTestSupport.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/UpdateManagerTest.cpp
  LIBS updatemanager testsupport Poco::Foundation
  PROPERTIES RESOURCE_LOCK tmp_tolmera)

updater_add_test(manager_server_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ManagerTestSupport.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ManagerDownloadTest.cpp
  LIBS updatemanager testsupport_http Poco::Foundation
  PROPERTIES RESOURCE_LOCK tmp_tolmera)

updater_add_test(manager_end_to_end_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ManagerTestSupport.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ManagerEndToEndTest.cpp
  LIBS updatemanager testsupport_http testsupport_helper Poco::Foundation
  PROPERTIES RESOURCE_LOCK tmp_tolmera)
