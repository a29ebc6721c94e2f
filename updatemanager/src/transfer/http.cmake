# HTTP(S) transfers: session (with its connection and the policy of the
# answers it accepts), JSON fetch, background downloader, TLS client set-up
# with its built-in CA bundle, and the text cipher.
set(TRANSFER_HTTP_SOURCES
  Cipher.cpp
  CaBundle.cpp
  HttpConnection.cpp
  HttpSession.cpp
  HttpSessionJson.cpp
  HeaderFields.cpp
  HttpText.cpp
  ResponseReader.cpp
  StatusPolicy.cpp
  BackgroundDownloader.cpp
  SSLContextInitializer.cpp
)
