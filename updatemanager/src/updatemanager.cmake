# Resources server protocol, OS checks, scanner and version probes.
list(APPEND UPDATEMANAGER_SOURCES
  ResourceServerInfo.cpp
  OsSupport.cpp
  scanner/Macros.cpp
  scanner/VersionFinder.cpp
  scanner/Scanner.cpp
)
