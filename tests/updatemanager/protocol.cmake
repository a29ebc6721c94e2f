# Resources server protocol and OS support suites.
updater_add_test(protocol_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ResourceServerInfoTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OsSupportTest.cpp
  LIBS updatemanager testsupport)
