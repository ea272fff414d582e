# The media client's audio side: audio blocks, the audio-processing manager with its render path,
# WAV files (libsndfile) and the player that runs a file through the render path.
kestrel_library(kestrel_rtc_audio
  SOURCES AudioBuffer.cpp AudioProcessingManager.cpp WavFile.cpp RenderPlayer.cpp
  DEPS kestrel_foundation PkgConfig::SNDFILE)
