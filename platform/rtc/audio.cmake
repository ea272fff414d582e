# The media client's audio side: audio blocks, the audio-processing manager with its render path,
# WAV files (libsndfile) and the player that runs a file through the render path.
kestrel_library(kestrel_rtc_audio
  SOURCES AudioBuffer.cpp AudioProcessingManager.cpp BufferedWriter.cpp FreshName.cpp OutputFile.cpp
    PipeCopy.cpp Staging.cpp WavFile.cpp RenderPlayer.cpp WholeFile.cpp
  DEPS kestrel_foundation PkgConfig::SNDFILE)
# The sample conversions run over every sample of a played file: let GCC vectorise their loops at
# -O2 too (Clang already does).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/WavFile.cpp TARGET_DIRECTORY kestrel_rtc_audio
  PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-fvect-cost-model=dynamic>")
