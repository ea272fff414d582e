# Frames to the app: the socket connection, the frame message and the sample uploader.
kestrel_library(kestrel_broadcast_streaming
  SOURCES SocketConnection.cpp FrameGeometry.cpp FrameMessage.cpp SampleUploader.cpp
  DEPS kestrel_foundation_runloop kestrel_coremedia kestrel_coreimage)
