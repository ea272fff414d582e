# Media time, pixel buffers and sample buffers.
kestrel_library(kestrel_coremedia
  SOURCES CMTime.cpp PixelBuffer.cpp SampleBuffer.cpp
  DEPS kestrel_foundation)
