# HTTP(S) transfers: session, JSON fetch, background downloader, TLS client
# set-up with its built-in CA bundle, and the text cipher.
set(TRANSFER_HTTP_SOURCES
  Cipher.cpp
  CaBundle.cpp
  HttpSession.cpp
  HttpText.cpp
  ResponseReader.cpp
  BackgroundDownloader.cpp
  SSLContextInitializer.cpp
)
