# The running OS version layer (its Linux stand-in).
set(PLATFORM_OS_SOURCES OsVersionLinux.cpp)
