# The image context: box scaling (libyuv) and JPEG encoding (TurboJPEG).
kestrel_library(kestrel_coreimage
  SOURCES Image.cpp BoxScale.cpp Context.cpp
  DEPS kestrel_coremedia kestrel_yuv PkgConfig::TURBOJPEG)
# The area-weighting loops of the box scaler run per pixel of every screen frame: let GCC
# vectorise them at -O2 too (Clang already does).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/BoxScale.cpp TARGET_DIRECTORY kestrel_coreimage
  PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>")
