# The media client's screen capturer: frame socket, frame-message reader, JPEG decoding, video track.
kestrel_library(kestrel_rtc_capture
  SOURCES HttpResponseParser.cpp FrameMessageReader.cpp JpegDecoder.cpp ScreenFrameReader.cpp VideoTrack.cpp
          ScreenCapturer.cpp
  DEPS kestrel_foundation kestrel_coremedia kestrel_asio kestrel_http_parser PkgConfig::TURBOJPEG)
