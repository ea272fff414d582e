# The image context: box scaling (libyuv) and JPEG encoding (TurboJPEG).
kestrel_library(kestrel_coreimage
  SOURCES Image.cpp Context.cpp
  DEPS kestrel_coremedia kestrel_yuv PkgConfig::TURBOJPEG)
